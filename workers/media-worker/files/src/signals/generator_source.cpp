// The pipeline of one generator stream: picture source (videotestsrc or the
// reference chart pushed by its own thread), timecode stamp and overlay,
// test tone, the two tees with their keep-alive branches, and the bus watch.
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>
#include <pthread.h>

#include <limits>

#include "generator_internal.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/log.h"
#include "zentor/core/tc_clock.h"
#include "zentor/encoding/pipeline.h"
#include "zentor/decklink/decklink_outputs.h"

namespace zentor::generator {

namespace {

using encoding::pipeline::ElementSpec;
using namespace std::chrono_literals;
namespace rs = reference_signal;

constexpr auto kNullLimit = 3s;

const char* range_text(const rs::ResolvedSignal& s) { return s.descriptor.full_range ? "full" : "limited"; }
const char* chroma_text(rs::Chroma c) {
  switch (c) {
    case rs::Chroma::C420: return "4:2:0";
    case rs::Chroma::C422: return "4:2:2";
    case rs::Chroma::C444: return "4:4:4";
  }
  return "?";
}

// Creates the element of `spec` inside `pipeline`.
Result<GstElement*> add(GstElement* pipeline, const ElementSpec& spec) {
  auto el = encoding::pipeline::create_element(spec);
  if (!el) return el.error();
  // The bin holds a reference once the add succeeds, so the returned raw pointer is borrowed and
  // valid while the element stays in the pipeline.
  GstElement* raw = el->get();
  if (!gst_bin_add(GST_BIN(pipeline), raw)) {
    return Error(fmt::format("failed to add {} to the generator pipeline", spec.name.value_or(spec.factory)));
  }
  return raw;
}

// Links neighbours in vector order, so the order in which elements were appended is the order of
// data flow. The error names the pair that failed; `what` only labels it.
Result<void> link_chain(const std::vector<GstElement*>& chain, const char* what) {
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (!gst_element_link(chain[i - 1], chain[i])) {
      return Error(fmt::format("failed to link the generator {} chain: {} -> {}", what, GST_ELEMENT_NAME(chain[i - 1]),
                               GST_ELEMENT_NAME(chain[i])));
    }
  }
  return ok();
}

// tee -> queue -> fakesink, so the tee always has one consumer.
Result<void> add_keepalive(GstElement* pipeline, GstElement* tee, const std::string& kind) {
  auto queue = add(pipeline, ElementSpec::new_("queue").with_name("gen-" + kind + "-ka-queue"));
  if (!queue) return queue.error();
  // With sync on, the sink consumes buffers at clock pace instead of as fast as they arrive. With
  // async off, it does not hold up the pipeline's state change while waiting for a first buffer.
  auto sink = add(pipeline, ElementSpec::new_("fakesink")
                                .with_name("gen-" + kind + "-ka-sink")
                                .with_bool("sync", true)
                                .with_bool("async", false));
  if (!sink) return sink.error();
  PadPtr tp(gst_element_request_pad_simple(tee, "src_%u"));
  if (!tp) return Error("Failed to request keepalive tee pad");
  PadPtr qs(gst_element_get_static_pad(*queue, "sink"));
  if (gst_pad_link(tp.get(), qs.get()) != GST_PAD_LINK_OK || !gst_element_link(*queue, *sink)) {
    return Error(fmt::format("failed to link the {} keep-alive branch", kind));
  }
  return ok();
}

// ---- Timecode from the application clock --------------------------------------

struct TcProbeConfig {
  guint fps_n;
  guint fps_d;
  // Whole frames per second, used to ask the application clock for components; fps_n and fps_d
  // keep the exact fraction for the metadata. For 30000/1001 this is 30.
  std::uint32_t rate;
};

// Replaces the timecode on each buffer with the application clock's time for the instant that
// buffer belongs to. Wherever no valid time can be had, the buffer passes on with whatever
// timecode it already carries; the probe never drops one.
GstPadProbeReturn timecode_meta_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  const auto& cfg = *static_cast<const TcProbeConfig*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf) return GST_PAD_PROBE_OK;
  std::optional<GstClockTime> pts;
  if (GST_BUFFER_PTS_IS_VALID(buf)) pts = GST_BUFFER_PTS(buf);
  // A buffer without a timestamp, or one whose timestamp cannot be mapped to an instant, is
  // stamped with the current time.
  const auto instant = tc_clock::pts_to_instant(pad, pts).value_or(std::chrono::steady_clock::now());
  tc_clock::TcComponents c;
  {
    // The clock's lock covers just the lookup. The components are copied out, so the metadata work
    // below does not hold up other users of the clock.
    auto clock = tc_clock::app_clock().lock();
    if (!clock->initialised()) return GST_PAD_PROBE_OK;
    c = clock->components_at(cfg.rate, instant);
  }
  if (!c.valid) return GST_PAD_PROBE_OK;
  GstVideoTimeCode tc;
  gst_video_time_code_init(&tc, cfg.fps_n, cfg.fps_d, nullptr, GST_VIDEO_TIME_CODE_FLAGS_NONE, c.hours, c.minutes,
                           c.seconds, c.frames, 0);
  if (gst_video_time_code_is_valid(&tc)) {
    // Making the buffer writable may replace it with a copy and give up the old reference. The
    // probe info must therefore point at the result, or the pad would go on with a buffer it no
    // longer owns.
    buf = gst_buffer_make_writable(buf);
    GST_PAD_PROBE_INFO_DATA(info) = buf;
    if (GstVideoTimeCodeMeta* meta = gst_buffer_get_video_time_code_meta(buf)) {
      // An existing stamp is rewritten in place, so the buffer does not end up with two timecodes.
      // Clearing first releases what the old value held before the init overwrites it.
      gst_video_time_code_clear(&meta->tc);
      gst_video_time_code_init(&meta->tc, cfg.fps_n, cfg.fps_d, nullptr, GST_VIDEO_TIME_CODE_FLAGS_NONE, c.hours,
                               c.minutes, c.seconds, c.frames, 0);
    } else {
      gst_buffer_add_video_time_code_meta(buf, &tc);
    }
  }
  gst_video_time_code_clear(&tc);
  return GST_PAD_PROBE_OK;
}

// ---- The reference chart's push thread ----------------------------------------------

void push_frames(std::shared_ptr<ReferencePush::Control> ctl, ElementPtr appsrc,
                 std::shared_ptr<const rs::ReferenceSource> source, GstVideoInfo info, std::uint64_t duration_ns) {
  using Clock = std::chrono::steady_clock;
  // Every deadline is counted from this one origin, so the time spent rendering does not add up to
  // drift over many frames.
  const auto t0 = Clock::now();
  // Reads the flag under the mutex that stop_reference_push holds when it sets it.
  auto stopped = [&] {
    std::lock_guard lock(ctl->mu);
    return ctl->stop;
  };
  // An exception that left the thread function would end the whole process, so standard exceptions
  // are logged here and the stream ends instead.
  try {
    for (std::uint64_t n = 0; !stopped(); ++n) {
      rs::ReferenceFrame frame = rs::frame_at(*source, n);
      GstBuffer* buf = gst_buffer_new_allocate(nullptr, GST_VIDEO_INFO_SIZE(&info), nullptr);
      if (!buf) {
        log::linef("[native-worker] [GEN] reference frame allocation failed: {} bytes", GST_VIDEO_INFO_SIZE(&info));
        break;
      }
      // Dividing first tests for overflow without causing it. A product that would not fit is held
      // one below GST_CLOCK_TIME_NONE, since that value itself means "no timestamp". The max keeps
      // a zero duration from becoming a divisor.
      const std::uint64_t pts = n > std::numeric_limits<std::uint64_t>::max() / std::max<std::uint64_t>(duration_ns, 1)
                                    ? GST_CLOCK_TIME_NONE - 1
                                    : n * duration_ns;
      GST_BUFFER_PTS(buf) = pts;
      GST_BUFFER_DURATION(buf) = duration_ns;
      GstVideoFrame vf;
      if (!gst_video_frame_map(&vf, &info, buf, GST_MAP_WRITE)) {
        // Until the push, the buffer belongs to this thread, so each failure path has to release
        // it.
        gst_buffer_unref(buf);
        log::line("[native-worker] [GEN] reference frame pack failed: failed to map reference source buffer: "
                  "map refused");
        break;
      }
      auto packed = rs::pack_frame(frame, &vf);
      // The unmap comes before the result is examined, so both the failure path and the push
      // handle an unmapped buffer.
      gst_video_frame_unmap(&vf);
      if (!packed) {
        gst_buffer_unref(buf);
        log::line("[native-worker] [GEN] reference frame pack failed: " + packed.error().full_text());
        break;
      }
      // The push takes over the buffer whatever it returns, so there is no unref after a failed
      // one.
      GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc.get()), buf);
      if (flow != GST_FLOW_OK) {
        // A refused push while stopping is expected and stays out of the log.
        if (!stopped()) log::linef("[native-worker] [GEN] reference appsrc push stopped: {}", gst_flow_get_name(flow));
        break;
      }
      ctl->pushed.fetch_add(1, std::memory_order_relaxed);
      // Frame n is followed by a wait until t0 + (n + 1) durations. At 40 ms per frame, if frame 0
      // took 15 ms to render, the wait is about 25 ms. A deadline already past returns at once, so
      // a late thread catches up.
      const auto due = t0 + std::chrono::nanoseconds(duration_ns) * static_cast<std::int64_t>(n + 1);
      std::unique_lock lock(ctl->mu);
      // Waiting on the condition variable instead of sleeping lets a stop end the wait
      // immediately, even with very long frame durations.
      ctl->cv.wait_until(lock, due, [&] { return ctl->stop; });
    }
  } catch (const std::exception& e) {
    log::linef("[native-worker] [GEN] reference appsrc push thread panicked: {}", e.what());
  }
  // Reached however the loop ended, so downstream sees the end of the stream after a stop as well
  // as after a failure.
  gst_app_src_end_of_stream(GST_APP_SRC(appsrc.get()));
}

// ---- Bus reader ----------------------------------------------------------------------

// Errors are logged; every other message is dropped.
lifecycle::Watch watch_bus(GstElement* pipeline, const std::string& id) {
  // The id is captured by value because the handler outlives this call.
  return lifecycle::watch_problems(pipeline, [id](const lifecycle::BusProblem& p) {
    if (!p.error) return;
    log::linef("[native-worker] \u274c [GEN] {} bus error from {}: {} (debug: {})", id, p.from, p.message, p.debug);
  });
}

// Sets the pipeline to NULL and releases the DeckLink cards inside it once
// there; waits at most kNullLimit for that.
void set_null_bounded(GstElement* pipeline, const std::string& id) {
  // The release callback is handed over with the stop instead of being called here, since a
  // pipeline that overruns the limit still has to give up its cards later.
  auto r = lifecycle::stop_pipeline(
      pipeline, {"generator", "[GEN]", kNullLimit,
                 [](GstElement* p) { output_consumer::release_decklink_outputs_in(p); }, nullptr});
  if (!r) {
    log::linef("[native-worker] \u26a0\ufe0f [GEN] {} pipeline did not reach NULL within {} ms; it is left to finish on "
               "its own",
               id, std::chrono::duration_cast<std::chrono::milliseconds>(kNullLimit).count());
  }
}

}  // namespace

// Destroying a std::thread that is still joinable ends the process, so the push thread is joined
// here for streams that were dropped without stop_stream. After stop_stream this finds nothing
// left to join.
GeneratorStream::~GeneratorStream() {
  if (push) stop_reference_push(*push);
}

// Works on a copy, leaving the stored description as it was requested. Only a JSON object can gain
// the extra key; any other value is returned unchanged.
Json GeneratorStream::realized_signal() const {
  Json out = signal_json;
  if (out.is_object()) out["maxFallNits"] = max_fall;
  return out;
}

// May be called repeatedly: later calls set the flag again and find no thread to join.
void stop_reference_push(ReferencePush& push) {
  {
    // Setting the flag under the mutex closes the gap between the waiter's test and its sleep;
    // without it the notify could fall in between and be lost until the next deadline.
    std::lock_guard lock(push.control->mu);
    push.control->stop = true;
  }
  push.control->cv.notify_all();
  // A thread cannot join itself, so a call from the push thread only raises the flag.
  if (push.thread.joinable() && push.thread.get_id() != std::this_thread::get_id()) push.thread.join();
}

// The order matters: the push thread is joined first so that nothing feeds the appsrc during
// shutdown, and the bus watch goes last so that errors raised while stopping are still logged.
void stop_stream(GeneratorStream& stream) {
  log::linef("[native-worker] [GEN] Stopping source {}", stream.id);
  if (stream.push) stop_reference_push(*stream.push);
  if (stream.pipeline) set_null_bounded(stream.pipeline.get(), stream.id);
  stream.bus_watch.reset();
}

// Builds the complete graph before starting it: elements, links, tee branches, bus watch, PLAYING,
// and only then the push thread. On success the returned stream is already running; on an error
// the partly built stream is dropped.
Result<std::unique_ptr<GeneratorStream>> create_generator_source(const StreamParams& sp, const std::string& tc_start) {
  const rs::ResolvedSignal& sig = sp.resolved;
  if (auto v = rs::validate_resolved_signal(sig); !v) return v.error();
  const std::uint32_t tc_fps = sp.tc_fps();
  const std::int32_t offset = parse_start_timecode(tc_start, tc_fps);
  const double gain = sp.gain();
  // The narrowing relies on the range of 2 to 16384 that read_stream_params enforces.
  const auto width = static_cast<std::uint32_t>(sp.width), height = static_cast<std::uint32_t>(sp.height);
  // Both terms end up at least 1 and within the signed 32 bits that caps fractions use, which also
  // makes them usable as divisors below.
  const auto fps_n = static_cast<std::int32_t>(std::clamp<std::int64_t>(sp.fps_num, 1, INT32_MAX));
  const auto fps_d = static_cast<std::int32_t>(std::clamp<std::int64_t>(sp.fps_den, 1, INT32_MAX));
  const auto legacy = legacy_pattern(sp.pattern);

  log::linef("[native-worker] \U0001f680 [GEN] Creating generator pipeline {} {}x{}@{}/{} burnTC={} tcOffset={} "
             "tcFps={} vol={} transfer={} matrix={} range={} precision={} chroma={}",
             sp.stream_id, width, height, sp.fps_num, sp.fps_den, sp.burn_in, offset, tc_fps, gain,
             sig.transfer_code(), sig.matrix_code(), range_text(sig), sig.precision, chroma_text(sig.chroma));

  auto stream = std::make_unique<GeneratorStream>();
  stream->id = sp.stream_id;
  stream->pattern = sp.pattern;
  stream->signal = sig;
  stream->signal_json = sp.signal;
  stream->tc_offset = offset;
  stream->tc_rate = tc_fps;
  stream->fps_num = sp.fps_num;
  stream->fps_den = sp.fps_den;
  stream->bt2111 = sp.bt2111;
  stream->pq = sig.is_pq();
  stream->hdr = sig.is_pq() || sig.is_hlg();
  stream->global_tc = sp.global_tc;
  {
    // For a legacy pattern the light level is computed on a fixed 64 by 36 raster, so it does not
    // depend on the stream's size; a chart uses its real dimensions.
    auto fall = legacy ? rs::realise_max_fall(sig, sp.bt2111, 64, 36) : rs::realise_max_fall(sig, sp.bt2111, width, height);
    if (!fall) return fall.error();
    stream->max_fall = *fall;
  }

  auto caps_text = rs::source_caps(sig, width, height, fps_n, fps_d);
  if (!caps_text) return caps_text.error();
  stream->pipeline = encoding::adopt_element(gst_pipeline_new(("gen_src_" + sp.stream_id).c_str()));
  GstElement* pipeline = stream->pipeline.get();
  {
    GstClock* clock = gst_system_clock_obtain();
    // Fixes the system clock for the pipeline, which would otherwise choose among the clocks its
    // elements offer. The pipeline takes its own reference, so the local one is released.
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    gst_object_unref(clock);
  }

  // Video source.
  std::vector<GstElement*> video;
  // Stays null for a legacy pattern; the end of the function uses this to decide whether a push
  // thread is needed.
  std::shared_ptr<const rs::ReferenceSource> reference;
  GstVideoInfo info;
  if (legacy) {
    auto src = add(pipeline, ElementSpec::new_("videotestsrc")
                                 .with_name("gen-legacy-src")
                                 .with_str("pattern", *legacy)
                                 .with_bool("is-live", true));
    if (!src) return src.error();
    video.push_back(*src);
  } else {
    encoding::CapsPtr caps(gst_caps_from_string(caps_text->c_str()));
    if (!caps) return Error("failed to parse parametric generator caps");
    if (!gst_video_info_from_caps(&info, caps.get())) return Error("parametric generator caps do not form valid VideoInfo");
    const gchar* want_format = gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "format");
    // push_frames sizes and maps its buffers from `info`, while downstream reads them by the caps.
    // If the two disagreed, the pixels would be laid out differently from what the caps announce.
    if (GST_VIDEO_INFO_WIDTH(&info) != static_cast<gint>(width) ||
        GST_VIDEO_INFO_HEIGHT(&info) != static_cast<gint>(height) || !want_format ||
        std::string_view(gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info))) != want_format) {
      return Error(fmt::format("GStreamer VideoInfo changed the requested reference source format: {}", *caps_text));
    }
    // push_frames sets the timestamps, hence do-timestamp off. A max-bytes of 0 lifts the byte
    // limit, leaving four buffers as the bound; when that is reached the leaky queue drops its
    // oldest buffer, so a slow pipeline does not block the push thread.
    auto src = add(pipeline, ElementSpec::new_("appsrc")
                                 .with_name("gen-reference-src")
                                 .with_string("caps", *caps_text)
                                 .with_bool("is-live", true)
                                 .with_str("format", "time")
                                 .with_uint("max-bytes", 0)
                                 .with_str("stream-type", "stream")
                                 .with_bool("do-timestamp", false)
                                 .with_uint("max-buffers", 4)
                                 .with_str("leaky-type", "downstream"));
    if (!src) return src.error();
    video.push_back(*src);
    auto prepared = rs::prepare_reference_source(sig, sp.bt2111, width, height);
    if (!prepared) return prepared.error();
    // Shared and const because the push thread keeps its own hold on the source while it renders.
    reference = std::make_shared<const rs::ReferenceSource>(std::move(*prepared));
    stream->push = std::make_unique<ReferencePush>();
    stream->push->appsrc = ref_element(*src);
  }

  // Appends each new element to `video`, so the order of the calls below is the order link_chain
  // connects them in.
  auto step = [&](const ElementSpec& spec) -> Result<GstElement*> {
    auto e = add(pipeline, spec);
    if (e) video.push_back(*e);
    return e;
  };
#define GEN_STEP(spec)                   \
  if (auto r = step(spec); !r) return r.error();

  // The same caps stand at both ends of the chain. The converters between them let the stamper and
  // overlay work in another format, and the final filter brings the picture back to the requested
  // one before the tee.
  GEN_STEP(ElementSpec::new_("capsfilter").with_name("gen-src-caps").with_string("caps", *caps_text));
  GEN_STEP(ElementSpec::new_("videoconvert").with_name("gen-pre-convert").with_uint("n-threads", 4));
  // The offset is the frame count from parse_start_timecode, so the counter starts at the
  // requested time.
  auto stamper = step(ElementSpec::new_("timecodestamper")
                          .with_name("gen-tcstamp")
                          .with_str("source", "internal")
                          .with_str("set", "always")
                          .with_int("timecode-offset", offset)
                          .with_bool("drop-frame", false));
  if (!stamper) return stamper.error();
  if (sp.burn_in) {
    // The grey is repeated in red, green and blue below an opaque alpha byte: 200 (0xc8) gives
    // 0xffc8c8c8.
    const std::uint32_t g = overlay_grey(sig);
    GEN_STEP(ElementSpec::new_("timeoverlay")
                 .with_name("gen-tc-overlay")
                 .with_str("time-mode", "time-code")
                 .with_str("valignment", "center")
                 .with_str("halignment", "center")
                 .with_str("font-desc", "Monospace 36")
                 .with_uint("color", 0xff000000u | (g << 16) | (g << 8) | g));
  }
  // The probe sits on the stamper's output, ahead of the overlay, so the burnt-in text shows the
  // application clock and not the stamper's own count.
  if (sp.global_tc) {
    PadPtr src_pad(gst_element_get_static_pad(*stamper, "src"));
    if (!src_pad) {
      log::line("[native-worker] [GEN] global-TC overlay probe: timecodestamper has no src pad");
    } else {
      // The probe owns this configuration; its destroy callback deletes it when the probe is
      // removed, which may be long after this function returned.
      auto* cfg = new TcProbeConfig{static_cast<guint>(fps_n), static_cast<guint>(fps_d),
                                    static_cast<std::uint32_t>(std::max<long>(
                                        std::lround(static_cast<double>(fps_n) / static_cast<double>(fps_d)), 1))};
      gst_pad_add_probe(src_pad.get(), GST_PAD_PROBE_TYPE_BUFFER, timecode_meta_probe, cfg,
                        [](gpointer d) { delete static_cast<TcProbeConfig*>(d); });
    }
  }
  GEN_STEP(ElementSpec::new_("videoconvert").with_name("gen-post-convert").with_uint("n-threads", 4));
  GEN_STEP(ElementSpec::new_("capsfilter").with_name("gen-reference-format").with_string("caps", *caps_text));
  // Allows the tee to run with no branch linked, where it would otherwise stop the stream with a
  // not-linked error.
  auto vtee = step(ElementSpec::new_("tee").with_name("gen-video-tee").with_bool("allow-not-linked", true));
  if (!vtee) return vtee.error();
#undef GEN_STEP

  // Audio.
  std::vector<GstElement*> audio;
  // The position in this array matters: the first element is later kept as the tone and the last
  // as the audio tee. Volume stops at 1, so a level of +6 dB, a gain of about 2, plays at full
  // scale.
  const ElementSpec audio_specs[] = {
      ElementSpec::new_("audiotestsrc")
          .with_name("gen-audio-src")
          .with_string("wave", sp.audio_wave)
          .with_double("freq", 1000.0)
          .with_bool("is-live", true)
          .with_double("volume", std::min(gain, 1.0)),
      ElementSpec::new_("audioconvert").with_name("gen-audioconvert"),
      ElementSpec::new_("audioresample").with_name("gen-audioresample"),
      ElementSpec::new_("audiorate").with_name("gen-audiorate"),
      ElementSpec::new_("capsfilter").with_name("gen-audio-caps").with_str("caps", "audio/x-raw,rate=48000,channels=2"),
      ElementSpec::new_("tee").with_name("gen-audio-tee").with_bool("allow-not-linked", true),
  };
  for (const auto& spec : audio_specs) {
    auto e = add(pipeline, spec);
    if (!e) return e.error();
    audio.push_back(*e);
  }
  // Linking waits until all elements are in the pipeline, because GStreamer links elements only
  // under a common parent.
  if (auto r = link_chain(video, "video"); !r) return r.error();
  if (auto r = link_chain(audio, "audio"); !r) return r.error();
  stream->video_tee = ref_element(*vtee);
  stream->audio_tee = ref_element(audio.back());
  stream->tone = ref_element(audio.front());
  if (auto r = add_keepalive(pipeline, *vtee, "video"); !r) return r.error();
  if (auto r = add_keepalive(pipeline, audio.back(), "audio"); !r) return r.error();

  // Attached before the start so that errors raised while going to PLAYING are logged too.
  stream->bus_watch = watch_bus(pipeline, sp.stream_id);
  if (!stream->bus_watch) return Error("pipeline has no bus");
  // Only an outright failure is refused here. A live pipeline normally reports that it has no
  // preroll, and a change still in progress also counts as started; later errors arrive on the
  // bus.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // Elements must be back in NULL before their last reference goes, so a partly started pipeline
    // is stopped before the stream is dropped.
    set_null_bounded(pipeline, sp.stream_id);
    stream->bus_watch.reset();
    return Error(fmt::format("generator {} pipeline refused PLAYING (state change failure)", sp.stream_id));
  }
  if (reference) {
    // The appsrc accepts buffers once it has started, which the state change
    // above did.
    const std::uint64_t duration = static_cast<std::uint64_t>(fps_d) * 1000000000ULL / static_cast<std::uint64_t>(fps_n);
    try {
      // The thread holds its own references to the control block, the appsrc and the source
      // instead of pointing into the stream object.
      stream->push->thread = std::thread([ctl = stream->push->control, src = ref_element(stream->push->appsrc.get()),
                                          reference, info, duration]() mutable {
        pthread_setname_np(pthread_self(), "gen-ref-push");
        push_frames(std::move(ctl), std::move(src), std::move(reference), info, duration);
      });
    } catch (const std::system_error&) {
      set_null_bounded(pipeline, sp.stream_id);
      stream->bus_watch.reset();
      return Error("failed to spawn reference appsrc push thread");
    }
  }
  log::linef("[native-worker] [GEN] {} pipeline \u2192 PLAYING", sp.stream_id);
  return stream;
}

}  // namespace zentor::generator
