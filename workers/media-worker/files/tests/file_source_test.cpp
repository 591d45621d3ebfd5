// File sources on real files made by ffmpeg: start and status, the decoded
// format on the tees, and the whole transport (play, pause, accurate and
// keyframe seeks, speed, in/out points with loop and hold, hold at the end,
// loop at the end, stop) for each kind of file, with the log lines that
// tell the host's engineers what happened.
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "../src/file_source_internal.h"
#include "media_fixtures.h"
#include "zentor/files/file_source.h"

using namespace zentor;
using namespace zentor::testing::media;
using file_source::mirror_state;

namespace {

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

double position(const std::string& id) {
  auto m = mirror_state(id);
  return m ? m->position : -1.0;
}
bool playing(const std::string& id) {
  auto m = mirror_state(id);
  return m && m->decode_playing;
}
bool held(const std::string& id) {
  auto h = file_source::take_handle(id);
  return h && h->cells->eos_hold.load();
}

// The caps on the video tee's sink pad.
std::string tee_caps(const std::string& id) {
  auto h = file_source::take_handle(id);
  if (!h) return "";
  gst::ElementPtr tee(gst_bin_get_by_name(GST_BIN(h->pipeline.get()), "file-video-tee"));
  gst::PadPtr pad(gst_element_get_static_pad(tee.get(), "sink"));
  gst::CapsPtr caps(gst_pad_get_current_caps(pad.get()));
  gst::CharPtr text(caps ? gst_caps_to_string(caps.get()) : nullptr);
  return text ? text.get() : "";
}

// The range of the colorimetry on the tee, 0 when there is none.
int tee_range(const std::string& id) {
  auto h = file_source::take_handle(id);
  gst::ElementPtr tee(gst_bin_get_by_name(GST_BIN(h->pipeline.get()), "file-video-tee"));
  gst::PadPtr pad(gst_element_get_static_pad(tee.get(), "sink"));
  gst::CapsPtr caps(gst_pad_get_current_caps(pad.get()));
  if (!caps) return 0;
  const char* c = gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "colorimetry");
  GstVideoColorimetry ci;
  return c && gst_video_colorimetry_from_string(&ci, c) ? static_cast<int>(ci.range) : 0;
}

// The rate of the segment the decode plays, 0 when the pipeline cannot say.
double segment_rate(const std::string& id) {
  auto h = file_source::take_handle(id);
  if (!h) return 0.0;
  GstQuery* q = gst_query_new_segment(GST_FORMAT_TIME);
  double rate = 0.0;
  if (gst_element_query(h->pipeline.get(), q)) gst_query_parse_segment(q, &rate, nullptr, nullptr, nullptr);
  gst_query_unref(q);
  return rate;
}

class FileKinds : public ::testing::TestWithParam<std::string> {};

TEST_P(FileKinds, StartStatusAndTheWholeTransport) {
  const Fixture& f = fixture(GetParam());
  const std::string id = "src-" + f.name;
  StderrCopy err;

  auto started = file_source::start_file_source({{"sourceId", id}, {"filePath", f.file}});
  ASSERT_TRUE(started) << started.error().full_text();
  Json md = (*started)["metadata"];
  EXPECT_EQ((*started)["status"], "started");
  // The start waits a few seconds for the preroll and answers with where the
  // pipeline stands. A busy machine may not have prerolled by then: the
  // reply says so, and the status is read once the preroll is done. A
  // duration the start could not learn is said so in the log.
  if (md["durationSecs"] == 0.0) {
    EXPECT_TRUE(err.wait_for(id + " duration not yet available after preroll"));
  } else {
    EXPECT_NEAR(md["durationSecs"].get<double>(), f.duration, 0.1);
  }
  if (md["pipelineState"] != "Paused") {
    EXPECT_TRUE(wait_until(
        [&] {
          auto s = file_source::file_source_status(id);
          return s && (*s)["pipelineState"] == "Paused" && (*s)["width"] != 0;
        },
        60s));
    md = file_source::file_source_status(id).value_or(Json::object());
  }
  EXPECT_EQ(md["width"], f.width);
  EXPECT_EQ(md["height"], f.height);
  EXPECT_EQ(md["fpsNum"], 25);
  EXPECT_EQ(md["fpsDen"], 1);
  EXPECT_EQ(md["hasVideo"], true);
  EXPECT_EQ(md["hasAudio"], f.tone);
  EXPECT_EQ(md["pipelineState"], "Paused");
  EXPECT_EQ(md["decodePlaying"], false);
  EXPECT_EQ(md["consumerCount"], 0);
  if (!f.tone) {
    EXPECT_TRUE(err.wait_for(id + " no audio stream \u2014 audio keepalive removed"));
  }

  // What the tees carry: the decoded format kept at its depth, the coded
  // range, the field order.
  std::string caps = tee_caps(id);
  EXPECT_NE(caps.find("format=(string)" + f.raw_format + ","), std::string::npos) << caps;
  EXPECT_EQ(tee_range(id) == GST_VIDEO_COLOR_RANGE_0_255, f.full_range) << caps;
  EXPECT_EQ(caps.find("progressive") == std::string::npos, f.interlaced) << caps;

  // Play and pause. Waits follow the media's own position: a busy machine
  // decodes slowly, a stuck decode does not move at all.
  auto at = [&] { return position(id); };
  EXPECT_TRUE(file_source::mirror_playback_control(id, "play"));
  EXPECT_TRUE(playing(id));
  EXPECT_TRUE(wait_for_media([&] { return position(id) > 0.3; }, at, 2.0)) << position(id);
  EXPECT_TRUE(file_source::mirror_playback_control(id, "pause"));
  EXPECT_FALSE(playing(id));
  double paused_at = position(id);
  std::this_thread::sleep_for(300ms);
  EXPECT_NEAR(position(id), paused_at, 0.045);

  // Seeks: accurate lands on the frame; a keyframe seek on the keyframe before.
  EXPECT_TRUE(file_source::mirror_seek(id, 1.32));
  EXPECT_NEAR(position(id), 1.32, 0.041);
  {
    auto h = file_source::take_handle(id);
    ASSERT_TRUE(seek_accuracy::seek_with_flags(h->pipeline.get(), 1'500'000'000, 1.0,
                                               seek_accuracy::SeekFlagSet::FlushKeyUnit));
    file_source::wait_pipeline_settled(*h);
    double key = std::floor(1.5 / f.gop + 1e-9) * f.gop;
    EXPECT_NEAR(position(id), key, 0.041);
    auto used = seek_accuracy::seek_accurate_or_key_unit(h->pipeline.get(), 500'000'000, 0.0);
    ASSERT_TRUE(used);
    EXPECT_EQ(*used, seek_accuracy::SeekFlagSet::FlushAccurate);
    file_source::wait_pipeline_settled(*h);
    EXPECT_NEAR(position(id), 0.5, 0.041);
  }

  // Speed: twice as fast while playing. The decode's segment carries the
  // rate (two seconds of the file per second of the clock); how fast a
  // busy machine gets through it is not the transport's promise.
  EXPECT_TRUE(file_source::mirror_set_speed(id, 2.0));
  double from = position(id);
  EXPECT_TRUE(file_source::mirror_playback_control(id, "play"));
  EXPECT_TRUE(wait_for_media([&] { return position(id) > from + 0.2; }, at, 2.0)) << from << " " << position(id);
  EXPECT_EQ(segment_rate(id), 2.0);
  EXPECT_TRUE(err.wait_for(id + " set_speed \u2192 2x"));
  EXPECT_TRUE(file_source::mirror_set_speed(id, 0.0));  // 0 means 1.0
  EXPECT_TRUE(err.wait_for(id + " set_speed \u2192 1x"));
  EXPECT_EQ(segment_rate(id), 1.0);

  // In and out points with loop: the decode keeps turning inside them.
  EXPECT_TRUE(file_source::mirror_set_in_out(id, 0.4, 1.0));
  EXPECT_TRUE(err.wait_for(id + " in/out \u2192 Some(0.4)/Some(1)"));
  EXPECT_TRUE(file_source::mirror_set_loop(id, true));
  EXPECT_TRUE(file_source::mirror_seek(id, 0.7));
  // From 0.7 the out point is 0.3 s of media away.
  EXPECT_TRUE(wait_for_media([&] { return err.text().find(id + " out-point reached \u2014 looping to 0.4s @ 1x") !=
                                              std::string::npos; },
                             at, 2.0));
  EXPECT_TRUE(playing(id));
  EXPECT_TRUE(wait_for_media([&] { double p = position(id); return p >= 0.35 && p < 0.8; }, at, 2.0)) << position(id);

  // Without loop the decode holds at the out point; play there starts over
  // at the in point.
  EXPECT_TRUE(file_source::mirror_set_loop(id, false));
  EXPECT_TRUE(wait_for_media(
      [&] { return err.text().find(id + " out-point reached \u2014 holding (SRT freezing)") != std::string::npos; }, at,
      2.0));
  EXPECT_TRUE(wait_until([&] { return !playing(id) && held(id); }));
  EXPECT_NEAR(position(id), 1.0, 0.12);
  EXPECT_TRUE(file_source::mirror_playback_control(id, "play"));
  EXPECT_TRUE(err.wait_for(id + " post-EOS play seeks to 0.400s before Playing"));
  EXPECT_TRUE(playing(id));
  EXPECT_LT(position(id), 0.7);

  // The end of the file: held without loop; play from the end restarts.
  EXPECT_TRUE(file_source::mirror_set_in_out(id, std::nullopt, std::nullopt));
  EXPECT_TRUE(file_source::mirror_seek(id, f.duration - 0.3));
  EXPECT_TRUE(wait_for_media(
      [&] { return err.text().find(id + " EOS hold active (SRT bridge freezing)") != std::string::npos; }, at, 2.0));
  EXPECT_TRUE(err.wait_for(id + " EOS (decode reached end; holding)"));
  EXPECT_FALSE(playing(id));
  EXPECT_TRUE(held(id));
  EXPECT_TRUE(file_source::mirror_playback_control(id, "play"));
  EXPECT_TRUE(err.wait_for(id + " post-EOS play seeks to 0.000s before Playing"));
  EXPECT_TRUE(playing(id));
  EXPECT_LT(position(id), 0.5);

  // With loop the end restarts at the start.
  EXPECT_TRUE(file_source::mirror_set_loop(id, true));
  EXPECT_TRUE(file_source::mirror_seek(id, f.duration - 0.3));
  EXPECT_TRUE(wait_for_media(
      [&] { return err.text().find(id + " EOS \u2014 guarded loop restart") != std::string::npos; }, at, 2.0));
  EXPECT_TRUE(wait_for_media([&] { return playing(id) && position(id) < 0.6; }, at, 2.0)) << position(id);

  // Stop: paused at 0.
  EXPECT_TRUE(file_source::mirror_playback_control(id, "stop"));
  EXPECT_FALSE(playing(id));
  EXPECT_NEAR(position(id), 0.0, 0.041);
  EXPECT_FALSE(file_source::mirror_playback_control(id, "rewind"));

  auto stopped = file_source::stop_file_source({{"sourceId", id}});
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["status"], "stopped");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, FileKinds,
                         ::testing::Values("h264_bframes", "hevc_10bit", "prores", "odd_width", "no_audio",
                                           "full_range", "interlaced"),
                         [](const auto& info) { return info.param; });

// Starts a source and waits for its decode to stand prerolled.
bool start_paused(const std::string& id, const std::string& file) {
  if (!file_source::start_file_source({{"sourceId", id}, {"filePath", file}})) return false;
  return wait_until(
      [&] {
        auto s = file_source::file_source_status(id);
        return s && (*s)["pipelineState"] == "Paused";
      },
      60s);
}

// A seek whose picture is slow to come (a busy machine decoding its way to
// the target) lands on the target once the picture is there: it is not taken
// for a target past the end and sought again earlier, which showed the
// outputs the target's picture and then another.
TEST(FileSourceSeeks, SlowPictureIsWaitedForNotTakenForTheEnd) {
  const Fixture& f = fixture("h264_bframes");
  const std::string id = "slow-seek";
  StderrCopy err;
  ASSERT_TRUE(start_paused(id, f.file));
  // The first picture after the seek's flush is held 2.5 s on its way to
  // the tee.
  struct Hold {
    std::atomic<bool> armed{false}, flushed{false};
  };
  auto hold = std::make_shared<Hold>();
  {
    auto h = file_source::take_handle(id);
    ASSERT_TRUE(h);
    gst::ElementPtr conv(gst_bin_get_by_name(GST_BIN(h->pipeline.get()), "file-videoconvert-before-tee"));
    gst::PadPtr pad(gst_element_get_static_pad(conv.get(), "sink"));
    gst_pad_add_probe(
        pad.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        [](GstPad*, GstPadProbeInfo* info, gpointer d) {
          auto& hd = *static_cast<std::shared_ptr<Hold>*>(d)->get();
          if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            if (hd.flushed.exchange(false)) std::this_thread::sleep_for(2500ms);
          } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP && hd.armed.exchange(false)) {
            hd.flushed = true;
          }
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<Hold>(hold), [](gpointer d) { delete static_cast<std::shared_ptr<Hold>*>(d); });
  }
  hold->armed = true;
  EXPECT_TRUE(file_source::mirror_seek(id, 2.0));
  EXPECT_NEAR(position(id), 2.0, 0.041);
  EXPECT_TRUE(err.wait_for(id + " seek target=2.000s"));
  EXPECT_EQ(err.text().find(id + " nothing to show"), std::string::npos);
  EXPECT_TRUE(file_source::stop_file_source({{"sourceId", id}}));
}

// A seek after which the decode runs into the end of the file without a
// picture (a transport stream's demultiplexer, still at work on the old
// position when the seek came, throws away every picture up to where it had
// got to) is made once more and lands on its target, not on an earlier
// position taken for the last picture of the file; a seek that never brings
// a picture is reported as such, not as landed.
TEST(FileSourceSeeks, SeekThatEndsTheFileWithoutAPictureIsMadeAgain) {
  const Fixture& f = fixture("h264_bframes");
  struct Case {
    const char* name;
    bool every_seek;  // every seek loses its pictures, not only the first
    // The segment of the seek is held back with its pictures, as a decoder
    // that made no picture of what it was given does: only the end passes.
    bool segment_too;
  } cases[] = {{"once", false, false}, {"always", true, false}, {"segment held back", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("lost-") + c.name;
    StderrCopy err;
    ASSERT_TRUE(start_paused(id, f.file));
    // From the flush of a seek, no picture reaches the tee until the end of
    // the file has passed.
    struct Loss {
      std::atomic<bool> armed{false}, dropping{false};
      bool every_seek = false, segment_too = false;
    };
    auto loss = std::make_shared<Loss>();
    loss->every_seek = c.every_seek;
    loss->segment_too = c.segment_too;
    {
      auto h = file_source::take_handle(id);
      ASSERT_TRUE(h);
      gst::ElementPtr conv(gst_bin_get_by_name(GST_BIN(h->pipeline.get()), "file-videoconvert-before-tee"));
      gst::PadPtr pad(gst_element_get_static_pad(conv.get(), "sink"));
      gst_pad_add_probe(
          pad.get(),
          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH |
                                       GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
          [](GstPad*, GstPadProbeInfo* info, gpointer d) {
            auto& l = *static_cast<std::shared_ptr<Loss>*>(d)->get();
            if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
              return l.dropping.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
            }
            const GstEventType type = GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info));
            if (type == GST_EVENT_FLUSH_STOP && (l.every_seek ? l.armed.load() : l.armed.exchange(false))) {
              l.dropping = true;
            } else if (type == GST_EVENT_EOS) {
              l.dropping = false;
            } else if (type == GST_EVENT_SEGMENT && l.segment_too && l.dropping.load()) {
              return GST_PAD_PROBE_DROP;
            }
            return GST_PAD_PROBE_OK;
          },
          new std::shared_ptr<Loss>(loss), [](gpointer d) { delete static_cast<std::shared_ptr<Loss>*>(d); });
    }
    loss->armed = true;
    const auto out = file_source::mirror_seek_outcome(id, 2.0);
    loss->armed = false;
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->sought);
    EXPECT_TRUE(err.wait_for(id + " seek to 2.000s reached the end of the file without a picture"));
    if (c.every_seek) {
      EXPECT_FALSE(out->landed) << *out->landed;
      EXPECT_FALSE(out->on_target);
    } else {
      ASSERT_TRUE(out->landed);
      EXPECT_NEAR(*out->landed, 2.0, 0.041);
      EXPECT_TRUE(out->on_target);
      EXPECT_NEAR(position(id), 2.0, 0.041);
      EXPECT_EQ(err.text().find(id + " nothing to show"), std::string::npos);
    }
    EXPECT_TRUE(file_source::stop_file_source({{"sourceId", id}}));
  }
}

// What passes the probe at a tee's input after a seek: each segment's
// start and each picture's time.
struct TeeInput {
  std::vector<GstClockTime> segment_starts, pictures;
};

// A seek made again at once (a landing corrected from the keyframe before
// the target) while the segment of the first one is still on its way to a
// tee: the second seek's own segment, which starts at that keyframe, is
// still clipped to the target, so the stream does not wait out the time
// from the keyframe to the target (in the pictures' sinks, or in the
// sound's, which then stayed silent and out of step for that long).
TEST(FileSourceSeeks, SegmentOfTheSeekBeforeIsNotTakenForTheNext) {
  constexpr GstClockTime kFrame = 40 * GST_MSECOND, kKey = 4 * GST_SECOND, kTarget = 4828 * GST_MSECOND;
  for (const bool video : {true, false}) {
    SCOPED_TRACE(video ? "pictures" : "sound");
    auto cells = std::make_shared<file_source::SourceCells>();
    TeeInput seen;
    gst::PadPtr src(GST_PAD(gst_object_ref_sink(gst_pad_new("src", GST_PAD_SRC))));
    gst::PadPtr sink(GST_PAD(gst_object_ref_sink(gst_pad_new("sink", GST_PAD_SINK))));
    gst_pad_set_chain_function_full(
        sink.get(),
        +[](GstPad* pad, GstObject*, GstBuffer* b) -> GstFlowReturn {
          static_cast<TeeInput*>(pad->chaindata)->pictures.push_back(GST_BUFFER_PTS(b));
          gst_buffer_unref(b);
          return GST_FLOW_OK;
        },
        &seen, nullptr);
    gst_pad_set_event_function_full(
        sink.get(),
        +[](GstPad* pad, GstObject*, GstEvent* ev) -> gboolean {
          if (GST_EVENT_TYPE(ev) == GST_EVENT_SEGMENT) {
            const GstSegment* seg = nullptr;
            gst_event_parse_segment(ev, &seg);
            static_cast<TeeInput*>(pad->eventdata)->segment_starts.push_back(seg->start);
          }
          gst_event_unref(ev);
          return TRUE;
        },
        &seen, nullptr);
    ASSERT_TRUE(gst_pad_set_active(src.get(), TRUE) && gst_pad_set_active(sink.get(), TRUE));
    ASSERT_EQ(gst_pad_link(src.get(), sink.get()), GST_PAD_LINK_OK);
    file_source::install_seek_landing_probe(src.get(), cells, video);
    auto segment_at = [](GstClockTime start) {
      GstSegment seg;
      gst_segment_init(&seg, GST_FORMAT_TIME);
      seg.start = seg.time = seg.position = start;
      return gst_event_new_segment(&seg);
    };
    auto picture = [&](GstClockTime pts) {
      GstBuffer* b = gst_buffer_new();
      GST_BUFFER_PTS(b) = pts;
      GST_BUFFER_DURATION(b) = kFrame;
      gst_pad_push(src.get(), b);
    };
    auto send_seek = [&] {
      cells->seek_target = kTarget;
      cells->seek_serial.fetch_add(1);
    };
    auto flush = [&] {
      gst_pad_push_event(src.get(), gst_event_new_flush_start());
      gst_pad_push_event(src.get(), gst_event_new_flush_stop(TRUE));
    };
    gst_pad_push_event(src.get(), gst_event_new_stream_start("s"));
    gst_pad_push_event(src.get(), segment_at(0));
    picture(0);

    // The accurate seek flushes; its segment (at the target) is still on its
    // way when the seek is made again from the keyframe before.
    send_seek();
    flush();
    send_seek();
    gst_pad_push_event(src.get(), segment_at(kTarget));
    picture(kTarget);  // (a decoder clips the picture to the segment)
    flush();
    seen = {};
    gst_pad_push_event(src.get(), segment_at(kKey));
    for (GstClockTime t = kKey; t <= 4880 * GST_MSECOND; t += kFrame) picture(t);

    ASSERT_EQ(seen.segment_starts.size(), 1u);
    EXPECT_EQ(seen.segment_starts[0], kTarget) << "the second seek's segment was left at the keyframe";
    ASSERT_FALSE(seen.pictures.empty());
    EXPECT_EQ(seen.pictures.front(), 4800 * GST_MSECOND);  // the one the target falls in
    if (video) {  // the second seek landed where its own first picture is
      EXPECT_EQ(cells->landed_serial.load(), 2u);
      EXPECT_EQ(cells->landed_stream_time.load(), 4800 * GST_MSECOND);
    }
    gst_pad_set_active(src.get(), FALSE);
    gst_pad_set_active(sink.get(), FALSE);
  }
}

TEST(FileSourceCommands, StartReuseReplaceAndRefusals) {
  const auto& a = fixture("h264_bframes");
  const auto& b = fixture("prores");
  struct Bad {
    Json params;
    std::string error;
  } bad[] = {
      {{{"filePath", a.file}}, "Missing sourceId"},
      {{{"sourceId", 7}, {"filePath", a.file}}, "Missing sourceId"},
      {{{"sourceId", "x"}}, "Missing filePath"},
      {{{"sourceId", "x"}, {"filePath", "/nonexistent/clip.mp4"}}, "File not found: /nonexistent/clip.mp4"},
  };
  for (const auto& k : bad) {
    auto r = file_source::start_file_source(k.params);
    ASSERT_FALSE(r) << k.params.dump();
    EXPECT_EQ(r.error().message, k.error);
  }
  EXPECT_EQ(file_source::mirror_state("x"), std::nullopt);

  auto first = file_source::start_file_source({{"sourceId", "reuse"}, {"filePath", a.file}, {"loopEnabled", true}});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["metadata"]["loopEnabled"], true);
  // The same file again: nothing is built, only the loop flag follows (a
  // string is not a boolean).
  auto again = file_source::start_file_source({{"sourceId", "reuse"}, {"filePath", a.file}, {"loopEnabled", "true"}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["status"], "exists");
  EXPECT_EQ((*again)["metadata"]["loopEnabled"], false);
  auto h1 = file_source::take_handle("reuse");

  // Another file without consumers replaces the pipeline.
  auto other = file_source::start_file_source({{"sourceId", "reuse"}, {"filePath", b.file}});
  ASSERT_TRUE(other);
  EXPECT_EQ((*other)["status"], "started");
  auto h2 = file_source::take_handle("reuse");
  EXPECT_NE(h1->pipeline.get(), h2->pipeline.get());
  GstState s = GST_STATE_VOID_PENDING;
  gst_element_get_state(h1->pipeline.get(), &s, nullptr, 0);
  EXPECT_EQ(s, GST_STATE_NULL);
  EXPECT_EQ(mirror_state("reuse")->file_path, b.file);

  EXPECT_EQ((*file_source::stop_file_source({{"sourceId", "reuse"}}))["status"], "stopped");
  EXPECT_EQ((*file_source::stop_file_source({{"sourceId", "reuse"}}))["status"], "not-found");
  EXPECT_FALSE(file_source::mirror_seek("reuse", 1.0));
  EXPECT_FALSE(file_source::mirror_set_speed("reuse", 2.0));
  EXPECT_FALSE(file_source::mirror_set_in_out("reuse", 1.0, 2.0));
  EXPECT_FALSE(file_source::mirror_set_loop("reuse", true));
  EXPECT_FALSE(file_source::mirror_set_keep_pitch("reuse", true));
  EXPECT_FALSE(file_source::mirror_playback_control("reuse", "play"));
}

}  // namespace

// A source that leaves the table without its stop (one the start could not
// keep, or one still there when the process ends) takes its pipeline through
// the bounded stop to NULL. Released while PAUSED, its elements went to NULL
// from the decode down: the decoder's pad waited for the decode's thread,
// which stood at the full keep-alive queue of a sink waiting for its preroll,
// and whoever dropped the source hung for good. Each case leaves the decode
// standing somewhere else: prerolled, past the end, at the end of the
// pictures with sound still to come, and the other way round.
TEST(FileSourceStop, SourceDroppedWithoutItsStopLeavesItsPipelineInNull) {
  // A clip whose pictures and sound differ in length.
  auto uneven = [](const std::string& name, int video_s, int audio_s) {
    const auto path = work_dir() / (name + ".mp4");
    run("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=" + std::to_string(video_s) +
        " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + std::to_string(audio_s) +
        " -c:v libx264 -preset veryfast -g 25 -pix_fmt yuv420p -c:a aac '" + path.string() + "' 2>&1");
    EXPECT_TRUE(std::filesystem::exists(path)) << "ffmpeg did not make " << path;
    return path.string();
  };
  struct Case {
    const char* name;
    std::string file;
    std::optional<GstClockTime> seek;  // a flushing seek of the paused decode first
  } cases[] = {
      {"prerolled", fixture("h264_bframes").file, std::nullopt},
      {"sought past the end", fixture("h264_bframes").file, 10 * GST_SECOND},
      {"pictures ended, sound goes on", uneven("sound-longer", 1, 4), 2 * GST_SECOND},
      {"sound ended, pictures go on", uneven("pictures-longer", 4, 1), 2 * GST_SECOND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("dropped-") + c.name;
    ASSERT_TRUE(start_paused(id, c.file));
    // The state the pipeline is released in, seen as it goes.
    struct Release {
      std::atomic<bool> gone{false};
      std::atomic<GstState> state{GST_STATE_VOID_PENDING};
    };
    auto release = std::make_shared<Release>();
    {
      auto h = file_source::take_handle(id);
      ASSERT_TRUE(h);
      GstElement* p = h->pipeline.get();
      if (c.seek) {
        ASSERT_TRUE(gst_element_seek_simple(p, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, static_cast<gint64>(*c.seek)));
        EXPECT_EQ(gst_element_get_state(p, nullptr, nullptr, 10 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);
      }
      g_object_weak_ref(
          G_OBJECT(p),
          +[](gpointer data, GObject* was) {
            auto& r = *static_cast<Release*>(data);
            r.state = GST_STATE(GST_ELEMENT(was));
            r.gone = true;
          },
          release.get());
    }
    file_source::SourcePtr taken;
    {
      auto& reg = file_source::registry();
      std::lock_guard lock(reg.mu);
      taken = reg.take_locked(id);
    }
    ASSERT_TRUE(taken);
    // Dropped on a thread of its own, which before never came back.
    std::atomic<bool> dropped{false};
    std::thread dropper([&] {
      taken.reset();
      dropped = true;
    });
    if (!wait_until([&] { return dropped.load() && release->gone.load(); }, 20s)) {
      ADD_FAILURE() << "the source's pipeline was not released within 20 s (dropped: " << dropped.load() << ")";
      // A thread stuck in the release stays stuck: the process cannot end
      // in order.
      std::fflush(stdout);
      std::_Exit(1);
    }
    dropper.join();
    EXPECT_EQ(release->state.load(), GST_STATE_NULL);
  }
}
