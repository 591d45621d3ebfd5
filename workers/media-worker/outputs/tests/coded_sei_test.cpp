// Timecode and HDR10 SEI stages: the bytes they write, and real x264enc /
// x265enc streams read back by GStreamer's own parsers.
#include <gst/app/gstappsink.h>
#include <gst/codecparsers/gsth264parser.h>
#include <gst/codecparsers/gsth265parser.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zentor/core/tc_clock.h"
#include "zentor/gst_owners.h"
#include "zentor/hdr10_sei.h"
#include "zentor/timecode_sei.h"
#include "log_capture.h"

namespace ts = zentor::timecode_sei;
namespace hs = zentor::hdr10_sei;
namespace hi = zentor::header_inject;
using hi::Bytes;
using hi::Codec;

namespace {

Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

// An access unit of the given NAL units, each after a 4-byte start code.
Bytes access_unit(std::initializer_list<Bytes> nals) {
  Bytes out;
  for (const auto& n : nals) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), n.begin(), n.end());
  }
  return out;
}

struct Encoded {
  std::vector<std::string> timecodes;  // from the parser's time-code meta
  std::vector<Bytes> units;            // the parsed access units
};

// A live source (pictures arrive with the pipeline clock running, as from
// an input) ! <encoder> ! byte-stream AUs ! identity hdr ! identity tc !
// <parser> ! appsink
// `setup` installs the stages on the two identities.
template <typename Setup>
Encoded run_encoder(const std::string& encoder, const std::string& caps, const std::string& parser, Setup setup) {
  gst_init(nullptr, nullptr);
  std::string desc =
      "videotestsrc is-live=true num-buffers=12 ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! " + encoder +
      " ! " + caps + ",stream-format=byte-stream,alignment=au ! identity name=hdr ! identity name=tc ! " + parser +
      " ! appsink name=sink sync=false";
  GError* err = nullptr;
  GstElement* pipeline = gst_parse_launch(desc.c_str(), &err);
  EXPECT_TRUE(pipeline) << (err ? err->message : "");
  Encoded out;
  if (!pipeline) return out;
  GstElement* hdr = gst_bin_get_by_name(GST_BIN(pipeline), "hdr");
  GstElement* tc = gst_bin_get_by_name(GST_BIN(pipeline), "tc");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  setup(hdr, tc);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 60 * GST_SECOND)) {
    GstBuffer* b = gst_sample_get_buffer(s);
    if (GstVideoTimeCodeMeta* m = gst_buffer_get_video_time_code_meta(b)) {
      gchar* text = gst_video_time_code_to_string(&m->tc);
      out.timecodes.emplace_back(text);
      g_free(text);
    } else {
      out.timecodes.emplace_back("none");
    }
    GstMapInfo map;
    gst_buffer_map(b, &map, GST_MAP_READ);
    out.units.emplace_back(map.data, map.data + map.size);
    gst_buffer_unmap(b, &map);
    gst_sample_unref(s);
  }
  GstMessage* msg = gst_bus_pop_filtered(GST_ELEMENT_BUS(pipeline), GST_MESSAGE_ERROR);
  EXPECT_EQ(msg, nullptr) << "pipeline error";
  if (msg) gst_message_unref(msg);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  for (GstElement* e : {hdr, tc, sink, pipeline}) gst_object_unref(e);
  return out;
}

zentor::fps_state::SharedFpsState fps30() {
  auto s = zentor::fps_state::FpsState::new_shared(std::nullopt, std::nullopt);
  s->lock()->set_override(30, 1);
  return s;
}

void inject_headers(GstElement* hdr, Codec codec) {
  hi::install_header_probe(hdr, codec, [] { return hi::FrameRate{30, 1}; });
}

// Takes the time-code metas off the buffers leaving `stage`, so that what
// the parser reports comes from the SEI alone.
void drop_timecode_metas_after(GstElement* stage) {
  zentor::gst::PadPtr out(gst_element_get_static_pad(stage, "src"));
  gst_pad_add_probe(
      out.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer) {
        GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_PAD_PROBE_INFO_DATA(info) = buf;
        while (GstVideoTimeCodeMeta* m = gst_buffer_get_video_time_code_meta(buf)) {
          gst_buffer_remove_meta(buf, &m->meta);
        }
        return GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
}

const std::string kX264 = "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=6";
const std::string kX265 = "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=6";

}  // namespace

TEST(TimecodeSei, Numbers) {
  struct {
    std::uint32_t num, den, n;
  } rates[] = {{30000, 1001, 30}, {25, 1, 25}, {60, 0, 60}, {240, 1, 120}, {0, 1, 1}, {24000, 1001, 24}};
  for (auto r : rates) EXPECT_EQ(ts::nominal_rate(r.num, r.den), r.n) << r.num << "/" << r.den;

  EXPECT_EQ(ts::timecode_text(ts::internal_timecode(30, 30)), "00:00:01:00");
  EXPECT_EQ(ts::timecode_text(ts::internal_timecode(90, 30)), "00:00:03:00");
  EXPECT_EQ(ts::timecode_text(ts::internal_timecode(25ull * 3600 * 24 + 25 * 61 + 3, 25)), "00:01:01:03");
  auto rtc = ts::rtc_timecode(50);
  EXPECT_LT(rtc.frames, 50);
  EXPECT_LT(rtc.hours, 24u);
}

TEST(TimecodeSei, FollowerAdvancesOneFramePerFrameAndFollowsTheClock) {
  constexpr std::int64_t kDay = 86400 * 25;
  struct Case {
    const char* what;
    std::vector<std::int64_t> readings;  // the clock at each picture's instant
    std::vector<std::int64_t> steps;     // frames since the previous picture
    std::vector<std::int64_t> expect;
  } cases[] = {
      {"readings on a frame boundary flicker by one", {100, 102, 102, 103, 105, 105, 106}, {1, 1, 1, 1, 1, 1, 1},
       {100, 101, 102, 103, 104, 105, 106}},
      {"a picture lost upstream", {100, 101, 103, 104}, {1, 1, 2, 1}, {100, 101, 103, 104}},
      {"the clock was set", {100, 101, 900, 901}, {1, 1, 1, 1}, {100, 101, 900, 901}},
      {"a clock two frames ahead is followed once the lead persists",
       {100, 101, 104, 105, 106, 107}, {1, 1, 1, 1, 1, 1}, {100, 101, 102, 103, 106, 107}},
      // Three readings a frame ahead are a clock crossing a frame boundary,
      // not a lead yet; a second of them is.
      {"a clock one frame ahead for a few pictures", {100, 101, 103, 104, 105, 105, 106}, std::vector<std::int64_t>(7, 1),
       {}},
      {"time went backwards", {100, 101, 50, 51}, {1, 1, 0, 1}, {100, 101, 50, 51}},
      {"midnight", {kDay - 2, kDay - 1, kDay, kDay + 1}, {1, 1, 1, 1}, {kDay - 2, kDay - 1, 0, 1}},
      // A rate stage fills a gap left by dropped pictures with the nearest
      // ones, each bringing its own timecode along.
      {"pictures repeated to fill a gap",
       {122, 122, 122, 122, 122, 122, 122, 135, 135, 135, 135, 135, 135, 135, 136},
       std::vector<std::int64_t>(15, 1), {}},
      {"a repeat longer than a second", std::vector<std::int64_t>(40, 100), std::vector<std::int64_t>(40, 1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ts::FrameCountFollower f;
    std::vector<std::int64_t> got;
    for (std::size_t i = 0; i < c.readings.size(); ++i) got.push_back(f.next(c.readings[i], c.steps[i], kDay, 25));
    std::vector<std::int64_t> expect = c.expect;
    if (expect.empty()) {  // one frame per frame from the first reading
      for (std::size_t i = 0; i < c.readings.size(); ++i) expect.push_back(c.readings[0] + static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(got, expect);
  }
  {
    SCOPED_TRACE("a clock one frame ahead for a second is followed, once");
    ts::FrameCountFollower f;
    std::vector<std::int64_t> got, expect;
    for (std::int64_t i = 0; i < 40; ++i) {
      got.push_back(f.next(i < 2 ? 100 + i : 101 + i, 1, kDay, 25));
      expect.push_back(i < 26 ? 100 + i : 101 + i);
    }
    EXPECT_EQ(got, expect);
  }
  for (std::int64_t count : {std::int64_t{0}, std::int64_t{24}, std::int64_t{25 * 3661 + 7}, kDay - 1}) {
    EXPECT_EQ(ts::count_of_timecode(ts::timecode_of_count(count, 25), 25), count);
  }
  EXPECT_EQ(ts::timecode_text(ts::timecode_of_count(kDay + 26, 25)), "00:00:01:01");
}

TEST(TimecodeSei, Payloads) {
  ts::Timecode tc{1, 2, 3, 59};
  // pic_struct 0, clock timestamp 1, ct_type 0, nuit 1, counting 0, full 1,
  // n_frames 59, s 3, m 2, h 1, time_offset 0 (24 bits), then 1 and zeros.
  EXPECT_EQ(ts::h264_picture_timing_payload(tc), hex({0x09, 0x04, 0x3B, 0x0C, 0x20, 0x80, 0x00, 0x00, 0x40}));
  EXPECT_EQ(ts::h265_picture_timing_payload(), hex({0x00}));
  // num_clock_ts 1, flags, n_frames 59 (9 bits), s, m, h, time_offset_length 0.
  EXPECT_EQ(ts::time_code_payload(tc), hex({0x70, 0x41, 0xD8, 0x61, 0x04, 0x10}));
  // Frames beyond the fields are clamped: 255 for H.264, 511 for the time code.
  ts::Timecode big{0, 0, 0, 600};
  EXPECT_EQ(ts::h264_picture_timing_payload(big)[2], 0xFF);
  Bytes code = ts::time_code_payload(big);
  EXPECT_EQ(code[1] & 0x0F, 0x0F);
  EXPECT_EQ(code[2] & 0xF8, 0xF8);

  // Type, size, payload with emulation prevention, trailing bits.
  EXPECT_EQ(ts::sei_nal(Codec::H264, 5, hex({0x00, 0x00, 0x02, 0x11})),
            hex({0, 0, 0, 1, 0x06, 0x05, 0x04, 0x00, 0x00, 0x03, 0x02, 0x11, 0x80}));
  Bytes long_payload(300, 0x11);
  Bytes nal = ts::sei_nal(Codec::H265, 136, long_payload);
  EXPECT_EQ(Bytes(nal.begin(), nal.begin() + 9), hex({0, 0, 0, 1, 0x4E, 0x01, 0x88, 0xFF, 45}));
}

TEST(TimecodeSei, InsertsBeforeTheFirstSlice) {
  ts::Timecode tc{0, 0, 1, 2};
  Bytes sps = {0x67, 0x42}, pps = {0x68, 0xCE}, sei = {0x06, 0x05}, idr = {0x65, 0x88, 0x84};
  EXPECT_FALSE(ts::insert_tc_sei(Codec::H264, access_unit({sps, pps, sei}), tc));
  auto out = ts::insert_tc_sei(Codec::H264, access_unit({sps, pps, idr, {0x41, 0x9A}}), tc);
  ASSERT_TRUE(out);
  // H.264 defines no time-code SEI (payload 136): the picture timing alone.
  Bytes expect = access_unit({sps, pps});
  Bytes timing = ts::sei_nal(Codec::H264, 1, ts::h264_picture_timing_payload(tc));
  expect.insert(expect.end(), timing.begin(), timing.end());
  Bytes rest = access_unit({idr, {0x41, 0x9A}});
  expect.insert(expect.end(), rest.begin(), rest.end());
  EXPECT_EQ(*out, expect);

  // H.265: VPS / SPS / PPS (types 32-34) pass, the first slice takes it.
  Bytes h265 = access_unit({{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}, {0x26, 0x01, 0xAF}});
  auto h = ts::insert_tc_sei(Codec::H265, h265, tc);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->size(), h265.size() + ts::sei_nal(Codec::H265, 1, {0}).size() +
                           ts::sei_nal(Codec::H265, 136, ts::time_code_payload(tc)).size());
  EXPECT_FALSE(ts::insert_tc_sei(Codec::H265, access_unit({{0x40, 0x01}, {0x4E, 0x01, 0x05}}), tc));
}

TEST(TimecodeSei, ParsersReadTheInternalCount) {
  struct Case {
    std::string encoder, caps, parser;
    Codec codec;
  } cases[] = {{kX264, "video/x-h264", "h264parse", Codec::H264}, {kX265, "video/x-h265", "h265parse", Codec::H265}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parser);
    auto last = std::make_shared<zentor::Guarded<std::optional<std::string>>>();
    auto enc = run_encoder(c.encoder, c.caps, c.parser, [&](GstElement* hdr, GstElement* tc) {
      inject_headers(hdr, c.codec);
      ts::install_tc_sei_probe(tc, c.codec, zentor::encoding::TcStamperSource::Internal, fps30(), last, 90);
    });
    ASSERT_EQ(enc.timecodes.size(), 12u);
    for (std::size_t i = 0; i < enc.timecodes.size(); ++i) {
      EXPECT_EQ(enc.timecodes[i], ts::timecode_text(ts::internal_timecode(90 + i, 30))) << i;
    }
    EXPECT_EQ(*last->lock(), "00:00:03:11");
  }
}

TEST(TimecodeSei, AppSourceFollowsTheApplicationClock) {
  gst_init(nullptr, nullptr);
  namespace tcc = zentor::tc_clock;
  ASSERT_TRUE(tcc::app_clock().lock()->seed_freerun("10:00:00:00", 30.0).ok());
  auto frames_of = [](const std::string& text) {
    auto f = tcc::parse_timecode(text, tcc::TimecodeRate{30, false});
    return f.ok() ? f.value() : -1;
  };
  auto clock_frames = [&] {
    auto c = tcc::app_clock().lock()->components_now(30);
    return frames_of(ts::timecode_text({c.hours, c.minutes, c.seconds, static_cast<std::uint16_t>(c.frames)}));
  };

  testing::internal::CaptureStderr();
  std::int64_t before = clock_frames();
  auto enc = run_encoder(kX264, "video/x-h264", "h264parse", [](GstElement* hdr, GstElement* tc) {
    inject_headers(hdr, Codec::H264);
    ts::install_tc_sei_probe(tc, Codec::H264, zentor::encoding::TcStamperSource::App, fps30(), nullptr, std::nullopt);
  });
  std::int64_t after = clock_frames();
  std::string log = captured_log();

  // Each picture reads the clock at its own running time: the first one
  // where the clock stood when the stream started, then exactly one frame
  // per frame (the encoder hands them over at its own pace, all at once).
  ASSERT_EQ(enc.timecodes.size(), 12u);
  const std::int64_t first = frames_of(enc.timecodes.front());
  EXPECT_GE(first, before) << enc.timecodes.front();
  EXPECT_LE(first, after) << enc.timecodes.front();
  for (std::size_t i = 0; i < enc.timecodes.size(); ++i) {
    EXPECT_EQ(frames_of(enc.timecodes[i]), first + static_cast<std::int64_t>(i)) << enc.timecodes[i];
  }
  EXPECT_NE(log.find("[native-worker] [TC] frame has no timecode meta; SEI read the app clock instead (1 misses)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("(2 misses)"), std::string::npos);
}

// Pictures carrying their own timecode, some repeated as a rate stage
// repeats them to fill the gap of pictures dropped upstream: every picture
// still advances the count by one.
TEST(TimecodeSei, AppSourceGivesARepeatedPictureTheNextCount) {
  gst_init(nullptr, nullptr);
  struct Stamp {
    std::vector<int> frames{0, 0, 0, 0, 4, 4, 6, 7, 8, 8, 10, 11};  // 10:00:01:xx of each picture
    std::size_t next = 0;
  };
  Stamp stamp;
  auto enc = run_encoder(kX264, "video/x-h264", "h264parse", [&](GstElement* hdr, GstElement* tc) {
    inject_headers(hdr, Codec::H264);
    zentor::gst::PadPtr in(gst_element_get_static_pad(hdr, "sink"));
    gst_pad_add_probe(
        in.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) {
          auto* st = static_cast<Stamp*>(d);
          GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
          GST_PAD_PROBE_INFO_DATA(info) = buf;
          const int f = st->frames[std::min(st->next++, st->frames.size() - 1)];
          gst_buffer_add_video_time_code_meta_full(buf, 30, 1, nullptr, GST_VIDEO_TIME_CODE_FLAGS_NONE, 10, 0, 1,
                                                   static_cast<guint>(f), 0);
          return GST_PAD_PROBE_OK;
        },
        &stamp, nullptr);
    ts::install_tc_sei_probe(tc, Codec::H264, zentor::encoding::TcStamperSource::App, fps30(), nullptr, std::nullopt);
    drop_timecode_metas_after(tc);
  });
  ASSERT_EQ(enc.timecodes.size(), 12u);
  for (std::size_t i = 0; i < enc.timecodes.size(); ++i) {
    EXPECT_EQ(enc.timecodes[i], fmt::format("10:00:01:{:02}", i)) << "picture " << i;
  }
}

// An output joining a running source: its rate stage may repeat the first
// picture back to the start of the output's own time, so the first pictures
// carry the application clock's timecode of a later instant. The count
// starts from the clock there and never falls back.
TEST(TimecodeSei, AppSourceStartsFromTheClockWhenTheFirstPictureIsRepeatedEarly) {
  gst_init(nullptr, nullptr);
  namespace tcc = zentor::tc_clock;
  ASSERT_TRUE(tcc::app_clock().lock()->seed_freerun("10:00:00:00", 30.0).ok());
  struct Stamp {
    std::vector<std::string> clock;  // the clock at each picture's instant
  };
  Stamp stamp;
  auto enc = run_encoder(kX264, "video/x-h264", "h264parse", [&](GstElement* hdr, GstElement* tc) {
    inject_headers(hdr, Codec::H264);
    zentor::gst::PadPtr in(gst_element_get_static_pad(hdr, "sink"));
    gst_pad_add_probe(
        in.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo* info, gpointer d) {
          auto* st = static_cast<Stamp*>(d);
          GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
          GST_PAD_PROBE_INFO_DATA(info) = buf;
          auto instant = tcc::pts_to_instant(pad, GST_BUFFER_PTS(buf)).value_or(std::chrono::steady_clock::now());
          const auto i = static_cast<int>(st->clock.size());
          auto c = tcc::app_clock().lock()->components_at(30, instant);
          st->clock.push_back(ts::timecode_text({c.hours, c.minutes, c.seconds, static_cast<std::uint16_t>(c.frames)}));
          // The first four pictures are the fifth one, repeated early.
          const std::int64_t count =
              ts::count_of_timecode({c.hours, c.minutes, c.seconds, static_cast<std::uint16_t>(c.frames)}, 30) +
              std::max(0, 4 - i);
          const ts::Timecode shown = ts::timecode_of_count(count, 30);
          gst_buffer_add_video_time_code_meta_full(buf, 30, 1, nullptr, GST_VIDEO_TIME_CODE_FLAGS_NONE, shown.hours,
                                                   shown.minutes, shown.seconds, shown.frames, 0);
          return GST_PAD_PROBE_OK;
        },
        &stamp, nullptr);
    ts::install_tc_sei_probe(tc, Codec::H264, zentor::encoding::TcStamperSource::App, fps30(), nullptr, std::nullopt);
    drop_timecode_metas_after(tc);
  });
  ASSERT_EQ(enc.timecodes.size(), 12u);
  ASSERT_EQ(stamp.clock.size(), 12u);
  EXPECT_EQ(enc.timecodes, stamp.clock);
}

namespace {

struct Hdr10Found {
  int random_access = 0;     // IRAP access units
  int with_mastering = 0;    // access units carrying payload 137
  int with_light_level = 0;  // access units carrying payload 144
  std::vector<GstH265MasteringDisplayColourVolume> mastering;
  std::vector<GstH265ContentLightLevel> light;
};

Hdr10Found read_hdr10(const std::vector<Bytes>& units) {
  Hdr10Found out;
  GstH265Parser* parser = gst_h265_parser_new();
  for (const Bytes& au : units) {
    bool irap = false, md = false, cll = false;
    guint offset = 0;
    GstH265NalUnit nalu;
    for (bool more = true; more;) {
      // The last NAL unit of the buffer has no end marker.
      auto res = gst_h265_parser_identify_nalu(parser, au.data(), offset, au.size(), &nalu);
      if (res != GST_H265_PARSER_OK && res != GST_H265_PARSER_NO_NAL_END) break;
      more = res == GST_H265_PARSER_OK;
      offset = nalu.offset + nalu.size;
      if (nalu.type >= 16 && nalu.type <= 21) irap = true;
      if (nalu.type == GST_H265_NAL_VPS || nalu.type == GST_H265_NAL_SPS || nalu.type == GST_H265_NAL_PPS) {
        gst_h265_parser_parse_nal(parser, &nalu);
      }
      if (nalu.type == GST_H265_NAL_PREFIX_SEI || nalu.type == GST_H265_NAL_SUFFIX_SEI) {
        GArray* messages = nullptr;
        if (gst_h265_parser_parse_sei(parser, &nalu, &messages) == GST_H265_PARSER_OK && messages) {
          for (guint i = 0; i < messages->len; ++i) {
            auto& m = g_array_index(messages, GstH265SEIMessage, i);
            if (m.payloadType == GST_H265_SEI_MASTERING_DISPLAY_COLOUR_VOLUME) {
              md = true;
              out.mastering.push_back(m.payload.mastering_display_colour_volume);
            }
            if (m.payloadType == GST_H265_SEI_CONTENT_LIGHT_LEVEL) {
              cll = true;
              out.light.push_back(m.payload.content_light_level);
            }
          }
        }
        if (messages) g_array_free(messages, TRUE);
      }
    }
    out.random_access += irap;
    out.with_mastering += md;
    out.with_light_level += cll;
  }
  gst_h265_parser_free(parser);
  return out;
}

}  // namespace

TEST(Hdr10Sei, InsertsIntoRandomAccessUnitsOnly) {
  hs::Hdr10Metadata md{13250, 34500, 7500, 3000, 34000, 16000, 15635, 16450, 10000000, 1, 1000, 400};
  Bytes idr = access_unit({{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}, {0x26, 0x01, 0xAF}});
  auto out = hs::insert_hdr10_sei(idr, md);
  ASSERT_TRUE(out);
  Bytes sei(out->begin() + 18, out->end() - 7);  // after VPS/SPS/PPS, before the slice
  EXPECT_EQ(Bytes(sei.begin(), sei.begin() + 8), hex({0, 0, 0, 1, 0x4E, 0x01, 137, 24}));
  EXPECT_EQ(Bytes(sei.end() - 7, sei.end()), hex({144, 4, 0x03, 0xE8, 0x01, 0x90, 0x80}));

  EXPECT_FALSE(hs::insert_hdr10_sei(access_unit({{0x02, 0x01, 0xAF}}), md));  // trailing picture
  // An encoder's own mastering display, in a suffix SEI after the slice.
  EXPECT_FALSE(hs::insert_hdr10_sei(access_unit({{0x26, 0x01, 0xAF}, {0x50, 0x01, 137, 1, 0, 0x80}}), md));
  // Other SEI messages do not count.
  EXPECT_TRUE(hs::insert_hdr10_sei(access_unit({{0x4E, 0x01, 5, 1, 0, 0x80}, {0x28, 0x01, 0xAF}}), md));
}

TEST(Hdr10Sei, X265StreamCarriesTheMetadata) {
  hs::Hdr10Metadata md{13250, 34500, 7500, 3000, 34000, 16000, 15635, 16450, 10000000, 1, 1000, 400};
  auto enc = run_encoder(kX265, "video/x-h265", "h265parse", [&](GstElement*, GstElement* tc) {
    hs::install_sei_probe(tc, md);
  });
  ASSERT_EQ(enc.units.size(), 12u);
  auto found = read_hdr10(enc.units);
  EXPECT_GE(found.random_access, 2);
  EXPECT_EQ(found.with_mastering, found.random_access);
  EXPECT_EQ(found.with_light_level, found.random_access);
  ASSERT_FALSE(found.mastering.empty());
  const auto& m = found.mastering.front();
  EXPECT_EQ(m.display_primaries_x[0], 13250);  // green first
  EXPECT_EQ(m.display_primaries_y[0], 34500);
  EXPECT_EQ(m.display_primaries_x[2], 34000);
  EXPECT_EQ(m.white_point_x, 15635);
  EXPECT_EQ(m.max_display_mastering_luminance, 10000000u);
  EXPECT_EQ(m.min_display_mastering_luminance, 1u);
  EXPECT_EQ(found.light.front().max_content_light_level, 1000);
  EXPECT_EQ(found.light.front().max_pic_average_light_level, 400);

  // An encoder that writes them itself keeps its own, once per unit.
  auto own = run_encoder(kX265 + " option-string=\"master-display=G(1,2)B(3,4)R(5,6)WP(7,8)L(9,10):max-cll=11,12\"",
                         "video/x-h265", "h265parse",
                         [&](GstElement*, GstElement* tc) { hs::install_sei_probe(tc, md); });
  auto own_found = read_hdr10(own.units);
  EXPECT_GE(own_found.with_mastering, 1);
  for (const auto& mm : own_found.mastering) EXPECT_EQ(mm.display_primaries_x[0], 1);
}

// An independent reader: ffmpeg's decoders export the SEI timecode.
TEST(TimecodeSei, FfprobeReadsTheTimecode) {
  if (access("/usr/bin/ffprobe", X_OK) != 0) GTEST_SKIP() << "no ffprobe";
  struct Case {
    std::string encoder, caps, parser, ext;
    Codec codec;
  } cases[] = {{kX264, "video/x-h264", "h264parse", "h264", Codec::H264},
               {kX265, "video/x-h265", "h265parse", "hevc", Codec::H265}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parser);
    auto enc = run_encoder(c.encoder, c.caps, c.parser, [&](GstElement* hdr, GstElement* tc) {
      inject_headers(hdr, c.codec);
      ts::install_tc_sei_probe(tc, c.codec, zentor::encoding::TcStamperSource::Internal, fps30(), nullptr, 90);
    });
    std::string path = "/tmp/zentor-tc-" + std::to_string(getpid()) + "." + c.ext;
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    for (const auto& u : enc.units) fwrite(u.data(), 1, u.size(), f);
    fclose(f);
    std::string cmd = "ffprobe -v error -show_frames -show_entries frame_side_data " + path + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      pclose(p);
    }
    unlink(path.c_str());
    // The SMPTE timecode side data of each frame, in order.
    std::vector<std::string> read;
    for (auto pos = out.find("[TIMECODE]\nvalue="); pos != std::string::npos;
         pos = out.find("[TIMECODE]\nvalue=", pos + 1)) {
      read.push_back(out.substr(pos + 17, 11));
    }
    ASSERT_EQ(read.size(), enc.units.size()) << out.substr(0, 2000);
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i], ts::timecode_text(ts::internal_timecode(90 + i, 30))) << i;
    }
  }
}
