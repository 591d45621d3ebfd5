// The Row Provider pipeline: filesrc → demultiplexer → (parser → pass-through
// | decode → encode) → video tee, the audio parsers → audio tee, a clock
// pacer that is the pipeline's one synchronised sink, and a queue and a
// shared-memory sink per tap (SRT, SFU and monitor, for video and audio).
#include <fmt/format.h>
#include <gst/pbutils/codec-utils.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "row_provider_internal.h"
#include "zentor/core/log.h"
#include "zentor/core/socket_files.h"
#include "zentor/encoding/encoders.h"
#include "zentor/encoding/settings.h"

namespace zentor::row_provider {

namespace {

using encoding::pipeline::ElementSpec;

// Builds a GStreamer pipeline that plays one media file at clock rate and offers its compressed
// streams on shared-memory sockets. The builder at the end creates the elements, chooses between
// passing the video through and re-encoding it, then adds the pacer, the audio branch and the
// taps. The demultiplexer's pads appear only while the pipeline runs, so a signal callback links
// them to queues it finds by name. Pad probes log the first data and write positions into the
// record's shared cells. Every step returns an error instead of throwing, and an early return
// drops the half-built record with its pipeline.
double secs(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// GStreamer hands out a copy of the name, which is freed here once the string has its own; a null
// name becomes an empty string.
std::string name_of(GstElement* e) {
  gchar* n = gst_element_get_name(e);
  std::string out = n ? n : "";
  g_free(n);
  return out;
}

// The serialised caps are a new allocation that the CharPtr releases; caps that cannot be written
// as text give an empty string.
std::string caps_text(GstCaps* caps) {
  gst::CharPtr t(gst_caps_to_string(caps));
  return t ? std::string(t.get()) : std::string();
}

// Creates a named (or default-named) element and adds it to the pipeline.
Result<GstElement*> add_new(GstElement* pipeline, const char* factory, const char* name, const std::string& error) {
  // A null name lets GStreamer pick a unique one. Names given here matter beyond the logs:
  // on_demux_pad looks up "video_queue_pre" and "audio_queue_pre" by them.
  GstElement* e = gst_element_factory_make(factory, name);
  if (e == nullptr) return Error(error);
  if (!gst_bin_add(GST_BIN(pipeline), e)) return Error(fmt::format("Failed to add {} to the pipeline", factory));
  // The new element's floating reference went to the pipeline, so the caller gets a borrowed
  // pointer that is valid as long as the pipeline holds the element. Nobody may unref it.
  return e;
}
Result<GstElement*> add_new(GstElement* pipeline, const char* factory, const char* name) {
  return add_new(pipeline, factory, name, fmt::format("Failed to create {}", factory));
}

// Adds an element the caller keeps a reference to: the pipeline takes one
// of its own.
Result<void> add_owned(GstElement* pipeline, GstElement* e) {
  // The pointer stays usable after the caller's own reference is gone, because the pipeline's
  // keeps the element alive. add_decode_encode relies on this: its smart pointers end with the
  // loop pass or the function, while the raw pointers go on in the chain.
  if (!gst_bin_add(GST_BIN(pipeline), e)) {
    return Error(fmt::format("Failed to add {} to the pipeline", name_of(e)));
  }
  return {};
}

// Links neighbours in order and stops at the first pair that fails, leaving the earlier links in
// place. A chain of none or one links nothing and succeeds. The elements must already be in the
// same pipeline, since GStreamer does not link across different parents.
Result<void> link_chain(const std::vector<GstElement*>& chain) {
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (!gst_element_link(chain[i - 1], chain[i])) {
      return Error(fmt::format("Failed to link {} to {}", name_of(chain[i - 1]), name_of(chain[i])));
    }
  }
  return {};
}

// ---- probes ----------------------------------------------------------------

struct ProbeData {
  std::string id;
  // Null unless the probe was added with cells. Of the probes here PacerRate and TrackLastPts read
  // it, and both are attached with the record's cells.
  RowCellsPtr cells;
  // Buffers seen by this one probe, so two taps with the same functor count separately. Atomic
  // because a probe runs on a streaming thread.
  std::atomic<int> count{0};
};

// A pad probe running the stateless functor F with its own ProbeData.
template <typename F>
void add_probe(GstPad* pad, GstPadProbeType type, std::string id, RowCellsPtr cells) {
  // The pad owns this object from here on: the destroy callback deletes it when the probe or the
  // pad goes away.
  auto* data = new ProbeData{std::move(id), std::move(cells)};
  gst_pad_add_probe(
      pad, type,
      [](GstPad* p, GstPadProbeInfo* info, gpointer d) -> GstPadProbeReturn {
        // A fresh F is made for each call, so a functor cannot remember anything itself; what must
        // last goes into ProbeData or the cells. The answer is always OK, so these probes never
        // drop data, though one may swap the event it was given.
        F{}(p, info, *static_cast<ProbeData*>(d));
        return GST_PAD_PROBE_OK;
      },
      data, [](gpointer d) { delete static_cast<ProbeData*>(d); });
}

// Gives the caps of a caps event and null for any other event. The caps are borrowed from the
// event: they must not be unreffed, and they end with it, so a caller that replaces the event has
// to copy them first.
GstCaps* caps_event(GstPadProbeInfo* info) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (ev == nullptr || GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return nullptr;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  return caps;
}

struct ParserCapsLog {
  void operator()(GstPad*, GstPadProbeInfo* info, ProbeData& d) const {
    if (GstCaps* caps = caps_event(info)) log::linef("[native-worker] [{}] Video caps from parser: {}", d.id, caps_text(caps));
  }
};

struct PacerCapsLog {
  void operator()(GstPad*, GstPadProbeInfo* info, ProbeData&) const {
    GstCaps* caps = caps_event(info);
    if (caps == nullptr) return;
    log::linef("[native-worker] \U0001F3AC FAKESINK CAPS: {}", caps_text(caps));
    int num = 0, den = 1;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    // The rate is optional in caps. Without a framerate field, or with a zero denominator, only
    // the caps line is logged and nothing is divided.
    if (s && gst_structure_get_fraction(s, "framerate", &num, &den) && den != 0) {
      log::linef("[native-worker] \U0001F3AC FAKESINK framerate: {}/{} ({:.3} fps)", num, den,
                 static_cast<double>(num) / den);
    }
  }
};

// Microseconds of the steady clock, which does not jump when the system time is set. The value
// means something only as a difference between two readings.
std::int64_t wall_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The pacer's buffers: the paced position, and a check that the file plays
// at the rate of the clock.
struct PacerRate {
  // Runs as a buffer enters the sink, before the sink waits for that buffer's time, so the
  // position can lead what the clock has reached by about a frame. The count goes up even for a
  // buffer without a PTS, which leaves the position as it was.
  void operator()(GstPad*, GstPadProbeInfo* info, ProbeData& d) const {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buf == nullptr) return;
    RowCells& c = *d.cells;
    const std::uint64_t n = c.paced_buffers.fetch_add(1) + 1;
    const GstClockTime pts = GST_BUFFER_PTS(buf);
    if (GST_CLOCK_TIME_IS_VALID(pts)) {
      std::uint64_t expected = kNoPts;
      // The exchange succeeds only while first_pts still holds kNoPts, so the media start and the
      // wall-clock start are taken from the same buffer and later buffers leave both alone.
      if (c.first_pts.compare_exchange_strong(expected, pts)) c.first_wall_us = wall_us();
      const std::uint64_t first = c.first_pts.load();
      // Relative to the first paced buffer: with a first PTS of 10 s, a buffer at 12.5 s gives 2.5
      // s. One at 9 s gives 0, where the unsigned subtraction would wrap to a huge number. The
      // state poller falls back on this value when the frame server reports no position.
      c.position_ns = pts > first ? pts - first : 0;
      c.last_paced_pts = pts;
    }
    auto opt_secs = [](GstClockTime t) { return GST_CLOCK_TIME_IS_VALID(t) ? fmt::format("{:.3}s", secs(t)) : "none"; };
    if (n <= 5) {
      log::linef("[native-worker] [{}] paced buffer #{}: pts={} dts={} duration={}", d.id, n, opt_secs(pts),
                 opt_secs(GST_BUFFER_DTS(buf)), opt_secs(GST_BUFFER_DURATION(buf)));
    }
    // One check per 60 buffers. At 25 fps buffer 60 lies 59 frames, 2.36 s, after the first; if
    // 2.36 s of real time went by as well, the ratio is 1. A pause counts as real time and lowers
    // it.
    if (n % 60 == 0 && GST_CLOCK_TIME_IS_VALID(pts) && c.first_pts.load() != kNoPts) {
      const double media = secs(pts - std::min<std::uint64_t>(pts, c.first_pts.load()));
      const double real = static_cast<double>(wall_us() - c.first_wall_us.load()) / 1e6;
      log::linef("[native-worker] [{}] RATE CHECK: {} buffers, media {:.3}s in {:.3}s real (ratio {:.3})", d.id, n,
                 media, real, real > 0 ? media / real : 0.0);
    }
  }
};

// The last buffer's position in the file: its PTS as stream time (an
// encoder may shift its output times by hours; a transport stream starts
// where its clock stood).
struct TrackLastPts {
  void operator()(GstPad* pad, GstPadProbeInfo* info, ProbeData& d) const {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buf == nullptr || !GST_BUFFER_PTS_IS_VALID(buf)) return;
    GstClockTime at = GST_BUFFER_PTS(buf);
    // The PTS alone is not a file position; the segment that applies to this pad says how to
    // convert it. With a segment starting at 3600 s that maps to stream time 0, a PTS of 3605 s
    // becomes 5 s.
    if (GstEvent* ev = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
      const GstSegment* seg = nullptr;
      gst_event_parse_segment(ev, &seg);
      if (seg != nullptr && seg->format == GST_FORMAT_TIME) {
        const GstClockTime stream = gst_segment_to_stream_time(seg, GST_FORMAT_TIME, at);
        // A PTS outside the segment has no stream time. The raw PTS is then kept, as it is when
        // there is no time segment at all.
        if (GST_CLOCK_TIME_IS_VALID(stream)) at = stream;
      }
      // The sticky event came with a reference of its own, and seg points into it, so it is
      // released only after the conversion.
      gst_event_unref(ev);
    }
    d.cells->last_pts_ns = at;
  }
};

struct AudioCapsLog {
  void operator()(GstPad*, GstPadProbeInfo* info, ProbeData& d) const {
    GstCaps* caps = caps_event(info);
    if (caps == nullptr) return;
    log::linef("[native-worker] [{}] \U0001F3B5 Audio caps from parser: {}", d.id, caps_text(caps));
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    int v = 0;
    if (gst_structure_get_int(s, "rate", &v)) log::linef("[native-worker] [{}]    Audio sample rate: {} Hz", d.id, v);
    if (gst_structure_get_int(s, "channels", &v)) log::linef("[native-worker] [{}]    Audio channels: {}", d.id, v);
    if (const char* f = gst_structure_get_string(s, "stream-format")) {
      log::linef("[native-worker] [{}]    Audio stream-format: {}", d.id, f);
    }
  }
};

// MP4 sample entries often say 2 channels for 5.1 AAC; the
// AudioSpecificConfig in "codec_data" holds the real layout. The ADTS
// headers are made from the caps, so the caps take the configuration's
// channel count and rate before the parser sees them.
struct AacCapsFromConfig {
  // Works on the caps event at the sink pad of the first AAC parser. Caps without codec_data, or
  // whose configuration agrees with what they say, pass through untouched.
  void operator()(GstPad*, GstPadProbeInfo* info, ProbeData& d) const {
    GstCaps* caps = caps_event(info);
    if (caps == nullptr || gst_caps_get_size(caps) == 0) return;
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const GValue* config = gst_structure_get_value(s, "codec_data");
    if (config == nullptr || !GST_VALUE_HOLDS_BUFFER(config)) return;
    GstMapInfo map;
    GstBuffer* buf = gst_value_get_buffer(config);
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
    const guint channels = gst_codec_utils_aac_get_channels(map.data, static_cast<guint>(map.size));
    const guint rate = gst_codec_utils_aac_get_sample_rate(map.data, static_cast<guint>(map.size));
    gst_buffer_unmap(buf, &map);
    int said_channels = 0, said_rate = 0;
    gst_structure_get_int(s, "channels", &said_channels);
    gst_structure_get_int(s, "rate", &said_rate);
    // The codec helpers return 0 for what they cannot read, and 0 never overrides the container.
    // Example: the caps say 2 channels at 48000 Hz and the configuration gives 6 at 48000, so only
    // the channel count is changed.
    const bool fix_channels = channels > 0 && static_cast<int>(channels) != said_channels;
    const bool fix_rate = rate > 0 && static_cast<int>(rate) != said_rate;
    if (!fix_channels && !fix_rate) return;
    // The event's caps may be shared with other holders, so the change goes into a copy.
    GstCaps* fixed = gst_caps_copy(caps);
    GstStructure* fs = gst_caps_get_structure(fixed, 0);
    if (fix_channels) gst_structure_set(fs, "channels", G_TYPE_INT, static_cast<int>(channels), nullptr);
    if (fix_rate) gst_structure_set(fs, "rate", G_TYPE_INT, static_cast<int>(rate), nullptr);
    log::linef("[native-worker] [{}] AAC caps follow codec_data: {} channels at {} Hz (container said {} at {} Hz)",
               d.id, channels > 0 ? channels : static_cast<guint>(said_channels), rate > 0 ? rate : static_cast<guint>(said_rate),
               said_channels, said_rate);
    // A probe replaces an event by dropping the reference it was handed and storing the new one in
    // info->data. After this line caps and s are dangling; the copy and the log line come first
    // for that reason. The new event keeps its own reference to the caps, so ours is released.
    gst_event_unref(GST_PAD_PROBE_INFO_EVENT(info));
    info->data = gst_event_new_caps(fixed);
    gst_caps_unref(fixed);
  }
};

struct FirstAudioBuffers {
  void operator()(GstPad*, GstPadProbeInfo* info, ProbeData& d) const {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    // fetch_add returns the old count: the first five buffers see 0 to 4 and are logged as #1 to
    // #5. A time of -1 in the log marks a missing one.
    if (buf == nullptr || d.count.fetch_add(1) >= 5) return;
    log::linef("[native-worker] [{}] audio buffer #{}: pts={:.3}s duration={:.3}s", d.id, d.count.load(),
               GST_BUFFER_PTS_IS_VALID(buf) ? secs(GST_BUFFER_PTS(buf)) : -1.0,
               GST_BUFFER_DURATION_IS_VALID(buf) ? secs(GST_BUFFER_DURATION(buf)) : -1.0);
  }
};

template <bool Video>
struct FirstTapBuffers {
  // Sits on the sink's own pad, behind the point where HeldGop drops video. The ten logged video
  // buffers therefore begin when a reader has connected, not when the file starts, while audio is
  // logged from its first buffer.
  void operator()(GstPad*, GstPadProbeInfo* info, ProbeData& d) const {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buf == nullptr || d.count.fetch_add(1) >= 10) return;
    log::linef("[native-worker] [{}] SRT {} tap buffer #{}: pts={:.3}s", d.id, Video ? "video" : "audio",
               d.count.load(), GST_BUFFER_PTS_IS_VALID(buf) ? secs(GST_BUFFER_PTS(buf)) : -1.0);
  }
};

template <typename F>
void probe_pad(GstElement* e, const char* pad, GstPadProbeType type, const std::string& id, RowCellsPtr cells = nullptr) {
  // An element without a static pad of that name gets no probe, and no error is raised.
  gst::PadPtr p(gst_element_get_static_pad(e, pad));
  if (p) add_probe<F>(p.get(), type, id, std::move(cells));
}

// ---- demultiplexer pads ----------------------------------------------------

void on_demux_pad(GstElement* demux, GstPad* pad, gpointer) {
  // Called by the demultiplexer while it is streaming, once per stream it finds. A pad without
  // caps yet, or of a kind other than video or audio, such as subtitles, is left unlinked.
  gst::CapsPtr caps(gst_pad_get_current_caps(pad));
  if (!caps || gst_caps_get_size(caps.get()) == 0) return;
  std::string_view kind = gst_structure_get_name(gst_caps_get_structure(caps.get(), 0));
  const bool video = kind.starts_with("video/");
  if (!video && !kind.starts_with("audio/")) return;
  gst::ElementPtr pipeline(GST_ELEMENT(gst_element_get_parent(demux)));
  if (!pipeline) return;
  // The lookup goes through the parent because the signal carries no user data. It works as long
  // as the demultiplexer and the queues sit directly in the same pipeline and the queues keep
  // these names.
  gst::ElementPtr queue(gst_bin_get_by_name(GST_BIN(pipeline.get()), video ? "video_queue_pre" : "audio_queue_pre"));
  if (!queue) return;  // no audio branch
  gst::PadPtr sink(gst_element_get_static_pad(queue.get(), "sink"));
  if (!sink || gst_pad_is_linked(sink.get())) return;  // only the first stream of a kind
  GstPadLinkReturn r = gst_pad_link(pad, sink.get());
  if (r == GST_PAD_LINK_OK) {
    log::line(video ? "[native-worker] \u2705 Video pad linked" : "[native-worker] \u2705 Audio pad linked");
  } else if (video) {
    log::linef("[native-worker] Failed to link video pad: {}", gst_pad_link_get_name(r));
  } else {
    log::linef("[native-worker] Failed to link audio pad: {}", gst_pad_link_get_name(r));
  }
}

// ---- containers ------------------------------------------------------------

// The demultiplexer of a container as type-finding names it; MP4 and
// QuickTime (and what type-finding cannot name) go to qtdemux.
const char* demuxer_for(std::string_view container) {
  if (container == "video/mpegts") return "tsdemux";
  if (container == "video/x-matroska" || container == "video/webm" || container == "audio/x-matroska" ||
      container == "audio/webm") {
    return "matroskademux";
  }
  return "qtdemux";
}

// ---- video -----------------------------------------------------------------

enum class CodecClass { H264, H265, Av1, Other };

// Compares exact lower-case names. A name that is not listed, such as "prores", becomes Other,
// which has no parser here and makes the builder re-encode to H.264.
CodecClass classify(const std::string& codec) {
  if (codec == "h264") return CodecClass::H264;
  if (codec == "hevc" || codec == "h265") return CodecClass::H265;
  if (codec == "av1") return CodecClass::Av1;
  return CodecClass::Other;
}

const char* parser_factory(CodecClass c) {
  switch (c) {
    case CodecClass::H264: return "h264parse";
    case CodecClass::H265: return "h265parse";
    case CodecClass::Av1: return "av1parse";
    default: return nullptr;
  }
}

// Byte-stream with whole access units, so each buffer is one complete picture that can be cut and
// forwarded without container data. The default row serves AV1: Other never gets here, as the
// builder decodes it.
const char* pass_through_caps(CodecClass c) {
  switch (c) {
    case CodecClass::H264: return "video/x-h264,stream-format=byte-stream,alignment=au";
    case CodecClass::H265: return "video/x-h265,stream-format=byte-stream,alignment=au";
    default: return "video/x-av1,stream-format=obu-stream,alignment=tu";
  }
}

// Whether the video is decoded and re-encoded, with the decision's log lines.
bool choose_decode(const std::string& mode, const std::string& codec, bool bframes) {
  // "always" also covers AV1, which then leaves as H.264. "auto" decodes only H.264 or H.265 with
  // B-frames. Any other mode string is handled, and logged, as "off".
  if (mode == "always") {
    log::linef("[native-worker] \U0001F3AC B-FRAME REMOVAL: Mode='always' - forcing decode/encode ({})", codec);
    return true;
  }
  if (mode == "auto") {
    if (!bframes) {
      log::line("[native-worker] \u2705 B-FRAME CHECK: Mode='auto' but file has NO B-frames - using pass-through");
      return false;
    }
    if (codec == "h264" || codec == "hevc" || codec == "h265") {
      log::linef("[native-worker] \U0001F3AC B-FRAME REMOVAL: Mode='auto', file has B-frames, and codec is {}", codec);
      return true;
    }
    log::linef(
        "[native-worker] \u26a0\ufe0f  B-FRAME HANDLING: Mode='auto', file has B-frames but codec is {} (only "
        "H.264/H.265 get decode/encode) - using pass-through",
        codec);
    log::line("[native-worker]    Note: This may cause jitter in transcoded streams");
    return false;
  }
  if (bframes) {
    log::line("[native-worker] \u2139\ufe0f  B-FRAME HANDLING: Mode='off' - using pass-through (file has B-frames, may "
              "cause jitter)");
  } else {
    log::line("[native-worker] \u2139\ufe0f  B-FRAME HANDLING: Mode='off' - using pass-through");
  }
  return false;
}

// A software decoder for a codec `encoding::create_video_decoder` does not
// know; none when there is none either.
std::optional<encoding::VideoDecoder> other_video_decoder(std::string_view codec) {
  struct Row {
    std::string_view codec;
    const char* element;
  };
  static constexpr Row kRows[] = {{"mpeg2video", "avdec_mpeg2video"}, {"mpeg1video", "avdec_mpeg2video"}};
  for (const auto& row : kRows) {
    if (row.codec != codec) continue;
    GstElement* e = gst_element_factory_make(row.element, nullptr);
    // Reached when the plugin is not installed. The caller then reports the shared decoder list's
    // error, as it does for a codec missing from this table.
    if (e == nullptr) return std::nullopt;
    log::linef("[native-worker] Created software decoder: codec={} element={}", codec, row.element);
    return encoding::VideoDecoder{row.element, gst::adopt_element(e), false};
  }
  return std::nullopt;
}

// Judges by the start of the factory name: "nvh264enc" and "vtenc_h264" count as hardware,
// "x264enc" does not. The answer feeds the decoder choice, so a hardware encoder with a new prefix
// has to be added here.
bool is_hardware_encoder(std::string_view name) {
  return name.starts_with("vtenc") || name.starts_with("nv") || name.starts_with("qsv") || name.starts_with("amf");
}

// decoder → [gldownload] → encoder elements → encode_capsfilter, added to
// the pipeline; returns them in link order.
Result<std::vector<GstElement*>> add_decode_encode(GstElement* pipeline, const std::string& codec, bool to_h265) {
  encoding::VideoEncoderConfig cfg;
  cfg.codec = to_h265 ? encoding::VideoCodec::H265 : encoding::VideoCodec::H264;
  cfg.settings = encoding::resolve_encoder_settings(encoding::EncodingProfile::FilePlayout, 8'000'000, nullptr);
  // The encoder is settled before the decoder, because create_video_decoder is told whether the
  // encoder is a hardware one.
  auto selected = to_h265 ? encoding::select_h265_encoder(cfg) : encoding::select_h264_encoder(cfg);
  if (!selected) return selected.error();
  const std::vector<ElementSpec> specs =
      to_h265 ? encoding::h265_encoder_elements(cfg) : encoding::h264_encoder_elements(cfg);
  std::string encoder_name = "unknown";
  // The encoder is the first element that is neither converter, filter nor parser. For
  // videoconvert, capsfilter, x264enc, h264parse that is "x264enc". A new kind of helper element
  // in front of the encoder would be taken for it unless it is listed here.
  for (const auto& s : specs) {
    if (s.factory != "videoconvert" && s.factory != "capsfilter" && s.factory != "h264parse" &&
        s.factory != "h265parse") {
      encoder_name = s.factory;
      break;
    }
  }
  const bool hw_encode = is_hardware_encoder(encoder_name);
  Result<encoding::VideoDecoder> decoder = encoding::create_video_decoder(codec, hw_encode);
  if (!decoder) {
    // Broadcast codecs the shared decoder list leaves out (MPEG-2 in a
    // transport stream) are decoded by their software decoder.
    auto other = other_video_decoder(codec);
    if (!other) return decoder.error();
    decoder = Result<encoding::VideoDecoder>(std::move(*other));
  }

  std::vector<GstElement*> chain;
  // Elements are only added here. The builder links them in one go, once the parser in front and
  // the tee behind are in the chain too.
  if (auto r = add_owned(pipeline, decoder->element.get()); !r) return r.error();
  chain.push_back(decoder->element.get());
  if (decoder->element_name == "vtdec") {
    log::linef("[native-worker] GPU decode path: vtdec \u2192 gldownload \u2192 {} (policy: hw_encode={} \u2192 hw_decode={})",
               encoder_name, hw_encode, decoder->is_hardware);
    // A missing gldownload is not fatal: the chain goes on without it and linking or caps
    // negotiation decides whether that works.
    if (auto gl = add_new(pipeline, "gldownload", "gpu_decode_bridge")) {
      chain.push_back(*gl);
      log::line("[native-worker] Inserted gldownload bridge (GPU\u2192CPU) after vtdec");
    } else {
      log::linef("[native-worker] WARNING: gldownload creation failed ({}), vtdec output may not negotiate",
                 gl.error().message);
    }
  }
  for (const auto& spec : specs) {
    auto el = encoding::pipeline::create_element(spec);
    if (!el) return Error(fmt::format("Failed to build element '{}': {}", spec.factory, el.error().full_text()));
    if (auto r = add_owned(pipeline, el->get()); !r) return r.error();
    chain.push_back(el->get());
  }
  auto caps = add_new(pipeline, "capsfilter", "encode_capsfilter");
  if (!caps) return caps.error();
  // The same caps as pass_through_caps gives for these codecs, so the taps carry one format
  // whether or not the video was re-encoded.
  set_caps(*caps, to_h265 ? "video/x-h265,stream-format=byte-stream,alignment=au"
                          : "video/x-h264,stream-format=byte-stream,alignment=au");
  chain.push_back(*caps);
  return chain;
}

// ---- audio -----------------------------------------------------------------

// The audio codecs a tap carries: their parsers' factories.
std::optional<std::vector<const char*>> audio_parsers(const std::string& codec) {
  // No value means the taps cannot carry the codec. For AAC add_audio_branch builds the three
  // elements itself, since they need names, caps and a probe; for the others it takes the single
  // factory from here.
  if (codec == "opus") return std::vector<const char*>{"opusparse"};
  if (codec == "mp3" || codec == "mp2") return std::vector<const char*>{"mpegaudioparse"};
  if (codec == "aac") return std::vector<const char*>{"aacparse", "capsfilter", "aacparse"};
  return std::nullopt;
}

// audio_queue_pre → parser(s) → audio_tee; the tee, or nothing when the file
// gets no audio branch.
Result<GstElement*> add_audio_branch(GstElement* pipeline, const std::string& id, const std::string& codec) {
  auto parsers = audio_parsers(codec);
  if (!parsers) {
    // A codec the taps cannot carry (PCM in a ProRes file, for example) would
    // stop the demultiplexer, and with it the video, at the first buffer.
    log::linef("[native-worker] No audio branch: the {} audio of {} cannot be carried by the taps", codec, id);
    // A success holding a null tee: the builder then goes on without audio instead of failing the
    // whole provider.
    return static_cast<GstElement*>(nullptr);
  }
  auto queue = add_new(pipeline, "queue", "audio_queue_pre");
  if (!queue) return queue.error();
  // Zero lifts each of the queue's limits. Audio can run ahead of the video, and a full audio
  // queue would block the demultiplexer, which would then stop feeding the video that the audio is
  // waiting for.
  g_object_set(*queue, "max-size-buffers", 0u, "max-size-time", G_GUINT64_CONSTANT(0), "max-size-bytes", 0u, nullptr);
  std::vector<GstElement*> chain{*queue};
  if (codec == "aac") {
    auto p1 = add_new(pipeline, "aacparse", "aacparse");
    if (!p1) return p1.error();
    // Must sit on the first parser's sink pad: further down the ADTS headers would already be made
    // from the container's channel count.
    probe_pad<AacCapsFromConfig>(*p1, "sink", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, id);
    auto adts = add_new(pipeline, "capsfilter", "capsfilter_adts");
    if (!adts) return adts.error();
    // Forces the first parser to turn raw AAC frames into ADTS, which carries the configuration in
    // every frame, so a reader can join at any point.
    set_caps(*adts, "audio/mpeg,mpegversion=4,stream-format=adts");
    auto p2 = add_new(pipeline, "aacparse", "aacparse_adts");
    if (!p2) return p2.error();
    // Makes the second parser really parse the ADTS frames rather than forward them unexamined.
    g_object_set(*p2, "disable-passthrough", TRUE, nullptr);
    chain.insert(chain.end(), {*p1, *adts, *p2});
  } else {
    const char* factory = parsers->front();
    auto p = add_new(pipeline, factory, factory);
    if (!p) return p.error();
    chain.push_back(*p);
  }
  // Taken before the tee is appended, so that the log probes go on the last parser's source pad.
  GstElement* last_parser = chain.back();
  auto tee = add_new(pipeline, "tee", "audio_tee");
  if (!tee) return tee.error();
  // A tee without a linked branch then discards its data instead of returning an error that would
  // stop the stream.
  g_object_set(*tee, "allow-not-linked", TRUE, nullptr);
  chain.push_back(*tee);
  if (auto r = link_chain(chain); !r) return r.error();
  if (codec == "aac") {
    log::line("[native-worker] Audio pipeline: queue \u2192 aacparse \u2192 capsfilter(ADTS) \u2192 aacparse(convert) "
              "\u2192 tee");
  } else {
    log::linef("[native-worker] Audio pipeline: queue \u2192 {} \u2192 tee", parsers->front());
  }
  probe_pad<AudioCapsLog>(last_parser, "src", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, id);
  probe_pad<FirstAudioBuffers>(last_parser, "src", GST_PAD_PROBE_TYPE_BUFFER, id);
  return *tee;
}

// ---- taps ------------------------------------------------------------------

struct TapSpec {
  const char* kind;  // element name prefix
  const char* suffix;
  const char* pad_error;
  const char* label;
};
// The order is tied to the path arrays in attach_shm_taps: entry i here fills path i there, and
// entry 0 is the tap that gets the buffer log. Reorder both together.
constexpr TapSpec kVideoTaps[] = {
    {"video_srt", "_srt_video", "Failed to request SRT video tee pad", "SRT video"},
    {"video_sfu", "_sfu_video", "Failed to request SFU video tee pad", "SFU video"},
    {"video_monitor", "_monitor_video", "Failed to request Monitor video tee pad", "MONITOR video"},
};
constexpr TapSpec kAudioTaps[] = {
    {"audio_srt", "_srt_audio", "Failed to request SRT audio tee pad", "SRT audio"},
    {"audio_sfu", "_sfu_audio", "Failed to request SFU audio tee pad", "SFU audio"},
    {"audio_monitor", "_monitor_audio", "Failed to request Monitor audio tee pad", "MONITOR audio"},
};
constexpr std::string_view kSuffixes[] = {"_srt_video", "_sfu_video", "_srt_audio",
                                          "_sfu_audio", "_monitor_video", "_monitor_audio"};

// The host attaches its readers when the add has answered, after the taps
// started; a reader can only decode from a key frame, and a long GOP may
// not bring the next one for many seconds. So while no reader is connected
// a video tap keeps what it got since the last key frame instead of
// writing it, and the first reader that connects gets that first, then the
// live buffers. Only a bounded GOP is kept; a longer one waits for the
// next key frame.
class HeldGop {
 public:
  // Connects the two reader signals and a buffer probe on the queue's output to one shared object.
  // Each callback owns a heap copy of the shared pointer, so the object lives until the last of
  // them is destroyed. The sink pad is stored before anything is connected, since on_buffer pushes
  // into it.
  static void attach(GstElement* queue, GstElement* sink) {
    auto held = std::make_shared<HeldGop>();
    gst::PadPtr src(gst_element_get_static_pad(queue, "src"));
    held->sink_pad_.reset(gst_element_get_static_pad(sink, "sink"));
    if (!src || !held->sink_pad_) return;
    for (const char* signal : {"client-connected", "client-disconnected"}) {
      const bool connected = std::string_view(signal) == "client-connected";
      g_signal_connect_data(sink, signal,
                            connected ? G_CALLBACK(+[](GstElement*, gint, gpointer d) { (*static_cast<Ref*>(d))->on_reader(1); })
                                      : G_CALLBACK(+[](GstElement*, gint, gpointer d) { (*static_cast<Ref*>(d))->on_reader(-1); }),
                            new Ref(held), [](gpointer d, GClosure*) { delete static_cast<Ref*>(d); },
                            static_cast<GConnectFlags>(0));
    }
    // Only buffers are intercepted. Caps and segment events still reach the sink while buffers are
    // dropped, so it is ready for the held buffers when they are pushed.
    gst_pad_add_probe(
        src.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer d) { return (*static_cast<Ref*>(d))->on_buffer(info); },
        new Ref(held), [](gpointer d) { delete static_cast<Ref*>(d); });
  }
  ~HeldGop() { clear(); }

 private:
  using Ref = std::shared_ptr<HeldGop>;
  static constexpr std::size_t kMaxBytes = 20'000'000;  // below the video tap's 30 MB memory area
  // Whichever limit is met first ends the holding. At 30 fps, 900 buffers are 30 s of video.
  static constexpr std::size_t kMaxBuffers = 900;

  void on_reader(int change) {
    std::lock_guard lock(mu_);
    // Kept from going below zero, so a surplus disconnect cannot cancel out the next connect.
    readers_ = std::max(0, readers_ + change);
  }

  // Runs on the queue's streaming thread. Without a reader the buffer is held or discarded and the
  // sink gets nothing. With one, the held buffers go to the sink first and the current buffer
  // follows through the normal path, which keeps decoding order.
  GstPadProbeReturn on_buffer(GstPadProbeInfo* info) {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    std::vector<GstBuffer*> first;
    {
      std::lock_guard lock(mu_);
      if (readers_ == 0) {
        // Nobody would get it: kept for the first reader instead.
        if (!GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT)) clear();
        // A delta frame is worth keeping only behind the key frame it builds on. After an overrun
        // or a reader's departure the list is empty, so delta frames are discarded until the next
        // key frame starts a new one.
        const bool starts_at_key = !held_.empty() || !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
        if (starts_at_key && held_.size() < kMaxBuffers && bytes_ + gst_buffer_get_size(buf) <= kMaxBytes) {
          // Returning DROP makes GStreamer release the probe's buffer, so the list needs a
          // reference of its own. The data is not copied.
          held_.push_back(gst_buffer_ref(buf));
          bytes_ += gst_buffer_get_size(buf);
        } else {
          // A GOP with a gap cannot be decoded, so an overrun discards all of it. With a key frame
          // every 1000 frames, frame 901 finds 900 held, empties the list, and frames 902 to 1000
          // are dropped too.
          clear();
        }
        return GST_PAD_PROBE_DROP;
      }
      // Taken out under the lock and pushed after it is released: the push can take as long as the
      // sink needs, and on_reader must still be able to count meanwhile. While a reader stays
      // connected the list is empty, so later buffers pass straight on.
      first.swap(held_);
      bytes_ = 0;
    }
    std::size_t i = 0;
    // gst_pad_chain takes over the buffer's reference even when it fails. The index has already
    // moved on by then, so the loop below releases just the buffers that were never pushed.
    while (i < first.size() && gst_pad_chain(sink_pad_.get(), first[i++]) == GST_FLOW_OK) {
    }
    for (; i < first.size(); ++i) gst_buffer_unref(first[i]);  // the tap stopped: dropped with it
    return GST_PAD_PROBE_OK;
  }

  // Does not lock: on_buffer calls it with mu_ held, and the destructor runs when no callback is
  // left to compete.
  void clear() {
    for (GstBuffer* b : held_) gst_buffer_unref(b);
    held_.clear();
    bytes_ = 0;
  }

  // Guards readers_, held_ and bytes_, which the signal callbacks and the streaming thread share.
  std::mutex mu_;
  int readers_ = 0;
  // Empty, or a key frame followed by its delta frames without a gap. Each entry owns one buffer
  // reference, and bytes_ is the sum of their sizes.
  std::vector<GstBuffer*> held_;
  std::size_t bytes_ = 0;
  gst::PadPtr sink_pad_;
};

Result<GstElement*> add_tap(GstElement* pipeline, GstElement* tee, const TapSpec& t, const std::string& path,
                            bool video) {
  const std::string qname = std::string(t.kind) + "_queue";
  const std::string sname = std::string(t.kind) + "_shmsink";
  auto queue = add_new(pipeline, "queue", qname.c_str());
  if (!queue) return queue.error();
  g_object_set(*queue, "max-size-buffers", 10u, nullptr);
  auto sink = add_new(pipeline, "shmsink", sname.c_str());
  if (!sink) return sink.error();
  // Owner-only: the socket and the memory area it hands out. Video is paced
  // by the clock pacer on its tee; audio, which the demultiplexer hands out
  // as far ahead as the video path buffers (a second and more when the
  // video is re-encoded), is held to the clock here.
  g_object_set(*sink, "socket-path", path.c_str(), "wait-for-connection", FALSE, "sync", video ? FALSE : TRUE,
               "async", FALSE, "max-lateness", G_GINT64_CONSTANT(500000000), "shm-size", video ? 30000000u : 10000000u,
               "perms", 0600u, nullptr);
  if (auto r = link_chain({*queue, *sink}); !r) return r.error();
  if (video) HeldGop::attach(*queue, *sink);
  // Done last, when queue and sink are already joined. The tee keeps the requested pad; tee_pad
  // gives back only the reference that the request returned.
  GstPad* tp = gst_element_request_pad_simple(tee, "src_%u");
  if (tp == nullptr) return Error(t.pad_error);
  gst::PadPtr tee_pad(tp);
  gst::PadPtr qsink(gst_element_get_static_pad(*queue, "sink"));
  if (gst_pad_link(tp, qsink.get()) != GST_PAD_LINK_OK) return Error(t.pad_error);
  log::linef("[native-worker] \u2705 {} tap created: {}", t.label, path);
  return *sink;
}

Result<TapPaths> attach_shm_taps(GstElement* pipeline, GstElement* video_tee, GstElement* audio_tee,
                                 const std::string& id) {
  // A socket something still listens on belongs to a running provider of
  // the same consumer id (another process, or one here still stopping):
  // its sink removes whatever file is at that path when it stops, so the
  // path can be neither cleared nor taken. Files nothing listens on are
  // left over from a provider that did not stop.
  for (auto s : kSuffixes) {
    // All six paths are checked before the first sink is created, the audio ones even for a file
    // without audio, so a clash is reported before a socket of this provider exists.
    const std::string path = socket_path(id, s);
    if (!main::remove_stale_socket(path)) {
      return Error(fmt::format(
          "Shared-memory socket {} is in use: another Row Provider with consumer id {} is running on this machine",
          path, id));
    }
  }
  log::linef("[native-worker] Cleaned up any zombie socket files for {}", id);
  TapPaths paths;
  std::string* video_paths[] = {&paths.video_srt, &paths.video_sfu, &paths.video_monitor};
  for (int i = 0; i < 3; ++i) {
    *video_paths[i] = socket_path(id, kVideoTaps[i].suffix);
    auto sink = add_tap(pipeline, video_tee, kVideoTaps[i], *video_paths[i], true);
    if (!sink) return sink.error();
    if (i == 0) probe_pad<FirstTapBuffers<true>>(*sink, "sink", GST_PAD_PROBE_TYPE_BUFFER, id);
  }
  if (audio_tee != nullptr) {
    std::optional<std::string>* audio_paths[] = {&paths.audio_srt, &paths.audio_sfu, &paths.audio_monitor};
    for (int i = 0; i < 3; ++i) {
      *audio_paths[i] = socket_path(id, kAudioTaps[i].suffix);
      // The path was set on the line above, so the inner dereference is valid. For a file without
      // an audio branch the three optionals stay empty, which tells the record's users that there
      // is no audio tap.
      auto sink = add_tap(pipeline, audio_tee, kAudioTaps[i], **audio_paths[i], false);
      if (!sink) return sink.error();
      if (i == 0) probe_pad<FirstTapBuffers<false>>(*sink, "sink", GST_PAD_PROBE_TYPE_BUFFER, id);
    }
  }
  log::linef("[native-worker] \u2705 Row Provider pipeline created with TRIPLE taps (SRT + SFU + Monitor): {}", id);
  log::linef("[native-worker]    SRT video: {}", paths.video_srt);
  log::linef("[native-worker]    SFU video: {}", paths.video_sfu);
  log::linef("[native-worker]    MONITOR video: {}", paths.video_monitor);
  if (paths.audio_srt) {
    log::linef("[native-worker]    SRT audio: {}", *paths.audio_srt);
    log::linef("[native-worker]    SFU audio: {}", *paths.audio_sfu);
  }
  return paths;
}

}  // namespace

Result<void> check_consumer_id(const std::string& id) {
  // "/tmp/row_" + id + "_monitor_video" must leave the last byte of a socket
  // address free: the shared-memory sink does not terminate a longer name.
  bool ok = !id.empty() && id.size() <= 83 && id.front() != '.';
  // Explicit ranges, so the result does not depend on the locale, and the bytes of a non-ASCII
  // letter are refused. A slash is refused as well, which keeps the socket a single file name
  // directly under /tmp.
  for (char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == ':';
    ok = ok && plain;
  }
  if (ok) return {};
  return Error(
      "Invalid consumerId: it names the shared-memory sockets, so it must be 1 to 83 letters, digits, '-', '_', '.' "
      "or ':' and must not begin with '.'");
}

// Id "cam1" with "_srt_video" gives /tmp/row_cam1_srt_video. The stale-socket check and the taps
// both take their paths from here and so agree. The id is expected to have passed
// check_consumer_id.
std::string socket_path(const std::string& id, std::string_view suffix) {
  return "/tmp/row_" + id + std::string(suffix);
}

Result<std::unique_ptr<RowProvider>> build_row_provider_pipeline(const BuildInput& in) {
  const media_probe::MediaProbeInfo& probe = *in.probe;
  auto rp = std::make_unique<RowProvider>();
  rp->id = in.consumer_id;
  rp->file_path = in.file_path;
  rp->generation = in.generation;
  rp->duration = probe.duration;
  // Frame steps move by one frame of this file; 24 fps when the probe could
  // not tell.
  if (probe.fps > 0.0) rp->frame_rate = probe.fps;
  rp->video_codec = probe.codec;

  // The record owns the pipeline from this point, so each error return below releases the elements
  // added so far.
  rp->pipeline = gst::adopt_element(gst_pipeline_new(("row_provider_" + in.consumer_id).c_str()));
  GstElement* pipeline = rp->pipeline.get();
  const std::string& id = in.consumer_id;

  auto src = add_new(pipeline, "filesrc", nullptr, "Failed to create filesrc");
  if (!src) return src.error();
  g_object_set(*src, "location", in.file_path.c_str(), nullptr);
  const char* demux_factory = demuxer_for(in.container);
  auto demux = add_new(pipeline, demux_factory, nullptr,
                       fmt::format("Failed to create {} - ensure GStreamer plugins are available", demux_factory));
  if (!demux) return demux.error();
  // Only this link can be made now. The demultiplexer has no source pads until it has read the
  // file's header, so the queues after it are linked by on_demux_pad.
  if (auto r = link_chain({*src, *demux}); !r) return r.error();
  auto vqueue = add_new(pipeline, "queue", "video_queue_pre");
  if (!vqueue) return vqueue.error();
  // A short queue on purpose of flow control: when five buffers wait, the demultiplexer blocks,
  // which also limits how far the audio can run ahead.
  g_object_set(*vqueue, "max-size-buffers", 5u, nullptr);

  const CodecClass cls = classify(probe.codec);
  const bool streamable = cls != CodecClass::Other;
  if (!streamable) {
    log::linef("[native-worker] \U0001F3AC CODEC TRANSCODING: {} requires decode \u2192 encode for streaming",
               probe.codec);
  }
  GstElement* parser = nullptr;
  if (const char* pf = parser_factory(cls)) {
    auto p = add_new(pipeline, pf, pf);
    if (!p) return p.error();
    parser = *p;
    // -1 repeats the parameter sets with every key frame, so a reader that joins late can start
    // decoding at any of them. av1parse has no such property.
    if (cls != CodecClass::Av1) g_object_set(parser, "config-interval", -1, nullptr);
  }
  auto vtee = add_new(pipeline, "tee", "video_tee");
  if (!vtee) return vtee.error();
  g_object_set(*vtee, "allow-not-linked", TRUE, nullptr);

  // Any answer but a definite No counts as B-frames, so in "auto" mode an H.264 or H.265 file the
  // probe was unsure about is re-encoded.
  const bool bframes = probe.has_bframes != media_probe::BFrames::No;
  // The codec is tested first: for one that cannot be streamed the mode is not consulted, and even
  // "off" leads to decoding.
  const bool decode = !streamable || choose_decode(in.bframe_mode, probe.codec, bframes);
  std::vector<GstElement*> chain{*vqueue};
  if (!decode) {
    if (parser == nullptr) return Error("pass-through requires a parser for streamable codecs");
    auto caps = add_new(pipeline, "capsfilter", "video_capsfilter");
    if (!caps) return caps.error();
    set_caps(*caps, pass_through_caps(cls));
    chain.insert(chain.end(), {parser, *caps, *vtee});
    log::linef("[native-worker] Video pipeline: filesrc \u2192 {} \u2192 queue \u2192 {} \u2192 capsfilter \u2192 tee "
               "(pass-through)",
               demux_factory, name_of(parser));
  } else {
    log::line("[native-worker]    Adding decode \u2192 encode (bframes=0) pipeline");
    if (!streamable) {
      log::linef("[native-worker] \U0001F3AC TRANSCODE: Codec '{}' is not directly streamable \u2014 will decode and "
                 "re-encode to H.264",
                 probe.codec);
    }
    if (streamable) {
      if (parser == nullptr) return Error("streamable codec must have a parser");
      // Takes back the -1 set above: here the parser feeds the decoder next to it, not readers
      // that join late.
      if (cls != CodecClass::Av1) g_object_set(parser, "config-interval", 0, nullptr);
      chain.push_back(parser);
    }
    // H.265 stays H.265; H.264, AV1 and the codecs without a parser come out as H.264.
    auto coder = add_decode_encode(pipeline, probe.codec, cls == CodecClass::H265);
    if (!coder) return coder.error();
    chain.insert(chain.end(), coder->begin(), coder->end());
    chain.push_back(*vtee);
    std::string names;
    // Skips the first and last entries, the queue and the tee, because the log text names those
    // itself.
    for (std::size_t i = 1; i + 1 < chain.size(); ++i) names += name_of(chain[i]) + " \u2192 ";
    log::linef("[native-worker] Video pipeline: filesrc \u2192 {} \u2192 queue \u2192 {}tee (decode \u2192 encode)",
               demux_factory, names);
    rp->transcodes = true;
  }
  if (auto r = link_chain(chain); !r) return r.error();
  if (parser != nullptr) probe_pad<ParserCapsLog>(parser, "src", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, id);

  // The clock pacer: the one synchronised sink, so the whole pipeline runs
  // at the rate of the clock.
  {
    GstPad* tp = gst_element_request_pad_simple(*vtee, "src_%u");
    if (tp == nullptr) return Error("Failed to request pacer tee pad");
    gst::PadPtr tee_pad(tp);
    auto q = add_new(pipeline, "queue", "pacer_queue");
    if (!q) return q.error();
    // Two buffers of slack. When they are full the tee blocks, and that back-pressure holds the
    // video taps, which do not sync themselves, to the clock's rate.
    g_object_set(*q, "max-size-buffers", 2u, nullptr);
    auto sink = add_new(pipeline, "fakesink", "pacer_sink");
    if (!sink) return sink.error();
    // With async on, this is the sink that prerolls. With qos off it sends no lateness reports
    // upstream, so a decoder or encoder is not asked to skip frames when the machine is slow.
    g_object_set(*sink, "sync", TRUE, "async", TRUE, "qos", FALSE, "can-activate-pull", FALSE, nullptr);
    if (auto r = link_chain({*q, *sink}); !r) return r.error();
    gst::PadPtr qsink(gst_element_get_static_pad(*q, "sink"));
    if (gst_pad_link(tp, qsink.get()) != GST_PAD_LINK_OK) return Error("Failed to link pacer tee pad");
    log::line("[native-worker] \u2705 Clock pacer branch created (fakesink sync=true)");
    probe_pad<PacerCapsLog>(*sink, "sink", GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, id);
    // These two probes get the record's cells, which they write; the caps log above needs none.
    probe_pad<PacerRate>(*sink, "sink", GST_PAD_PROBE_TYPE_BUFFER, id, rp->cells);
    probe_pad<TrackLastPts>(*sink, "sink", GST_PAD_PROBE_TYPE_BUFFER, id, rp->cells);
  }

  GstElement* atee = nullptr;
  // Only the variable's presence counts: "0" or an empty value disables audio too.
  const bool audio_disabled = std::getenv("ZENTOR_DISABLE_AUDIO") != nullptr;
  if (audio_disabled) {
    log::line("[native-worker] \u26a0\ufe0f  AUDIO DISABLED via ZENTOR_DISABLE_AUDIO env var (diagnostic mode)");
  }
  if (!audio_disabled && in.has_shmsink && probe.audio) {
    auto tee = add_audio_branch(pipeline, id, probe.audio->codec);
    if (!tee) return tee.error();
    atee = *tee;
    // Set only when a branch was really built, so a file whose audio the taps cannot carry is
    // recorded as having no audio codec.
    if (atee != nullptr) rp->audio_codec = probe.audio->codec;
  }
  if (atee == nullptr) log::line("[native-worker] No audio branch (no audio track, no shm taps, or disabled)");

  if (in.has_shmsink) {
    auto taps = attach_shm_taps(pipeline, *vtee, atee, id);
    if (!taps) return taps.error();
    rp->taps = std::move(*taps);
  } else {
    log::linef("[native-worker] No shmsink: Row Provider {} runs without taps", id);
  }

  // Connected before the pipeline is handed back. Nothing here starts it, so no pad can appear
  // before the callback is in place.
  g_signal_connect(*demux, "pad-added", G_CALLBACK(on_demux_pad), nullptr);
  gst::BusPtr bus(gst_element_get_bus(pipeline));
  if (!bus) return Error("Pipeline has no bus");
  return rp;
}

}  // namespace zentor::row_provider
