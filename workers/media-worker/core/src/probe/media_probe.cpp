// The media-file probe: GStreamer's discoverer for the streams and their caps,
// a short parse of the coded video for B-frames and the real frame rate, and
// the colour description turned into names and H.273 code points.
#include "zentor/core/media_probe.h"

#include <gst/app/gstappsink.h>
#include <gst/pbutils/pbutils.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <numeric>

#include "gst_pads.h"
#include "preview/jpeg.h"
#include "zentor/core/log.h"
#include "zentor/gst_owners.h"

namespace zentor::media_probe {

namespace {

// Guards g_reader, which can be replaced while a probe runs on another thread.
std::mutex g_reader_mu;
CodecDataRangeReader g_reader;

struct DiscovererInfoUnref {
  void operator()(GstDiscovererInfo* i) const {
    if (i) gst_discoverer_info_unref(i);
  }
};
// Frees the list together with its references to the stream infos, so a stream pointer taken from
// the list is valid only while the list lives.
struct StreamListFree {
  void operator()(GList* l) const { gst_discoverer_stream_info_list_free(l); }
};

// A field that is missing or is not a string gives nothing.
std::optional<std::string> structure_string(const GstStructure* s, const char* field) {
  const char* v = gst_structure_get_string(s, field);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Accepts digits only: "9" gives 9 and "bt709" gives nothing. Nine digits at most keep the largest
// value, 999999999, within 32 bits, so stoul cannot throw.
std::optional<std::uint32_t> decimal_code(const std::optional<std::string>& name) {
  if (!name || name->empty() || name->size() > 9) return std::nullopt;
  for (char c : *name) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::stoul(*name));
}

const char* result_name(GstDiscovererResult r) {
  switch (r) {
    case GST_DISCOVERER_URI_INVALID: return "UriInvalid";
    case GST_DISCOVERER_ERROR: return "Error";
    case GST_DISCOVERER_TIMEOUT: return "Timeout";
    case GST_DISCOVERER_BUSY: return "Busy";
    case GST_DISCOVERER_MISSING_PLUGINS: return "MissingPlugins";
    case GST_DISCOVERER_OK: break;
  }
  return "Ok";
}

// ---- B-frame and rate scan --------------------------------------------------

struct Scan {
  // Coded samples per second, measured from decode timestamps; unset when the scan did not see two
  // different ones.
  std::optional<double> rate;
  BFrames bframes = BFrames::Undetermined;
};

// Reads up to 120 coded samples, without decoding them, and stops after two seconds. They arrive
// in decode order, so timestamps that show reordering mean B-frames. A failure here is no error
// for the probe: it returns the defaults, and the caller goes on with the rate in the caps.
Scan scan_bframes_and_rate(const std::string& path) {
  Scan out;
  GError* raw_err = nullptr;
  gst::ElementPtr pipe = gst::adopt_element(gst_parse_launch("filesrc name=src ! parsebin name=pb", &raw_err));
  gst::ErrorPtr err(raw_err);
  if (!pipe || err) {
    // gst_parse_launch can return a pipeline and an error together, and an element has to be in
    // the NULL state before its last reference is dropped.
    if (pipe) gst_element_set_state(pipe.get(), GST_STATE_NULL);
    return out;
  }
  gst::ElementPtr src(gst_bin_get_by_name(GST_BIN(pipe.get()), "src"));
  gst::ElementPtr pb(gst_bin_get_by_name(GST_BIN(pipe.get()), "pb"));
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (!src || !pb || sink == nullptr) return out;
  g_object_set(src.get(), "location", path.c_str(), nullptr);
  // Without sync the samples come as fast as they are parsed, not at playback speed. The limit of
  // 8 makes the parser wait for this loop instead of filling memory with the file.
  g_object_set(sink, "sync", FALSE, "max-buffers", 8u, nullptr);
  gst_bin_add(GST_BIN(pipe.get()), sink);
  // parsebin creates its output pads only once it knows the streams, so the link to the sink has
  // to wait for this signal.
  g_signal_connect(pb.get(), "pad-added", G_CALLBACK(gst::link_video_pad), sink);

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(2);
  if (gst_element_set_state(pipe.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipe.get(), GST_STATE_NULL);
    return out;
  }

  std::optional<BFrames> decided;
  std::optional<std::uint64_t> max_pts;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> first_dts, last_dts;  // (index, dts)
  std::uint64_t seen = 0;
  bool complete = false;  // ended at 120 samples or end of stream
  while (true) {
    if (seen >= 120) {
      complete = true;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), static_cast<GstClockTime>(left));
    if (sample == nullptr) {
      // No sample means either the end of the stream or the deadline; only the end lets the scan
      // conclude that there are no B-frames.
      if (gst_app_sink_is_eos(GST_APP_SINK(sink))) complete = true;
      break;
    }
    GstBuffer* buf = gst_sample_get_buffer(sample);
    // A sample without a presentation time ends the scan as incomplete, so an undecided result
    // stays Undetermined.
    if (buf == nullptr || !GST_BUFFER_PTS_IS_VALID(buf)) {
      gst_sample_unref(sample);
      break;
    }
    // Samples without a decode time are counted too, so the index distance used for the rate stays
    // right across such gaps.
    const std::uint64_t index = seen++;
    const std::uint64_t pts = GST_BUFFER_PTS(buf);
    const bool has_dts = GST_BUFFER_DTS_IS_VALID(buf);
    if (!decided) {
      // Two signs of reordering: a sample decoded before it is shown, or one shown earlier than a
      // sample already seen. Presentation times of 0, 120 and 40 ms give Yes at the third sample,
      // even without decode times.
      if (has_dts && GST_BUFFER_DTS(buf) < pts) {
        decided = BFrames::Yes;
      } else if (max_pts && pts < *max_pts) {
        decided = BFrames::Yes;
      }
    }
    if (!max_pts || pts > *max_pts) max_pts = pts;
    if (has_dts) {
      if (!first_dts) first_dts = {index, GST_BUFFER_DTS(buf)};
      last_dts = {index, GST_BUFFER_DTS(buf)};
    }
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipe.get(), GST_STATE_NULL);

  // Yes needs a single sign and holds even if the scan stopped early. No needs a complete scan
  // with at least one sample.
  if (decided) {
    out.bframes = *decided;
  } else if (seen > 0 && complete) {
    out.bframes = BFrames::No;
  }
  // Both differences must be positive, which rules out a division by zero and a wrapped unsigned
  // subtraction. Example: index 0 at 0 ns and index 119 at 4,760,000,000 ns give 119 / 4.76 = 25
  // frames per second.
  if (first_dts && last_dts && last_dts->second > first_dts->second && last_dts->first > first_dts->first) {
    const double span = static_cast<double>(last_dts->second - first_dts->second) / 1e9;
    out.rate = static_cast<double>(last_dts->first - first_dts->first) / span;
  }
  return out;
}

// ---- container check --------------------------------------------------------

// decodebin, inside the discoverer, drops the error of an element it is still
// plugging. A demuxer that reads in pull mode starts reading while it is
// plugged, and on a file it cannot use (an MP4 cut before its index, which
// comes at the end; a Matroska file cut inside its header) it can give up
// inside that window: the error is lost and the discoverer waits out its
// whole time-out. So the container is opened first by the demuxer decodebin
// would plug, in a pipeline of our own whose bus sees every error. Only a
// demuxer that gives up before it finds a single stream decides here; every
// other outcome leaves the answer to the discoverer.

constexpr auto kContainerCheckLimit = std::chrono::seconds(2);

// An application message named `name` from `element`, with `caps` when given.
void post_mark(GstElement* element, const char* name, GstCaps* caps) {
  GstStructure* s = gst_structure_new_empty(name);
  // The structure takes its own reference to the caps, so the caller keeps the one it has.
  if (caps != nullptr) gst_structure_set(s, "caps", GST_TYPE_CAPS, caps, nullptr);
  gst_element_post_message(element, gst_message_new_application(GST_OBJECT(element), s));
}

// The first application or error message on `bus` before `deadline`.
gst::MessagePtr next_mark_or_error(GstBus* bus, std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  // Returning here keeps the remaining time positive; a negative count cast to the unsigned
  // GstClockTime would become a huge wait.
  if (now >= deadline) return nullptr;
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
  // Messages of other types that arrive before the match are discarded by this call.
  return gst::MessagePtr(gst_bus_timed_pop_filtered(
      bus, static_cast<GstClockTime>(left), static_cast<GstMessageType>(GST_MESSAGE_APPLICATION | GST_MESSAGE_ERROR)));
}

// Runs `pipe` to PAUSED and returns the first mark or error it posts before
// `deadline` (nothing when it refuses to pause); it is stopped again after.
gst::MessagePtr pause_for_mark(GstElement* pipe, std::chrono::steady_clock::time_point deadline) {
  gst::MessagePtr msg;
  gst::BusPtr bus(gst_element_get_bus(pipe));
  if (bus && gst_element_set_state(pipe, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE) {
    msg = next_mark_or_error(bus.get(), deadline);
  }
  // Stops the streaming threads before the caller drops its elements. The message is already off
  // the bus and owned by `msg`, so it outlives the stop.
  gst_element_set_state(pipe, GST_STATE_NULL);
  return msg;
}

// The container type of the file, as decodebin's type finder sees it.
gst::CapsPtr container_type(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  GError* raw_err = nullptr;
  gst::ElementPtr pipe = gst::adopt_element(gst_parse_launch("filesrc name=src ! typefind name=tf", &raw_err));
  gst::ErrorPtr err(raw_err);
  if (!pipe || err) return nullptr;
  gst::ElementPtr src(gst_bin_get_by_name(GST_BIN(pipe.get()), "src"));
  gst::ElementPtr tf(gst_bin_get_by_name(GST_BIN(pipe.get()), "tf"));
  if (!src || !tf) return nullptr;
  g_object_set(src.get(), "location", path.c_str(), nullptr);
  // The signal is raised on a streaming thread; posting the caps as a message hands them to the
  // thread that waits on the bus.
  g_signal_connect(tf.get(), "have-type", G_CALLBACK(+[](GstElement* self, guint, GstCaps* caps, gpointer) {
                     post_mark(self, "container-type", caps);
                   }),
                   nullptr);
  gst::MessagePtr msg = pause_for_mark(pipe.get(), deadline);
  // A time-out or an error gives no type, and demuxer_refusal then leaves the file to the
  // discoverer.
  if (!msg || GST_MESSAGE_TYPE(msg.get()) != GST_MESSAGE_APPLICATION) return nullptr;
  GstCaps* caps = nullptr;
  // gst_structure_get hands out a new reference, which the returned CapsPtr takes over.
  gst_structure_get(gst_message_get_structure(msg.get()), "caps", GST_TYPE_CAPS, &caps, nullptr);
  return gst::CapsPtr(caps);
}

// The element decodebin plugs first for `type`, when that is a demuxer.
gst::ElementPtr demuxer_for(const GstCaps* type) {
  // Sorted by rank, highest first, and the filter keeps that order, so the head of `fit` is the
  // best candidate. For fixed caps a factory must accept the type as a whole, not merely overlap
  // with it.
  GList* all = gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODABLE, GST_RANK_MARGINAL);
  all = g_list_sort(all, gst_plugin_feature_rank_compare_func);
  GList* fit = gst_element_factory_list_filter(all, type, GST_PAD_SINK, gst_caps_is_fixed(type));
  gst::ElementPtr demux;
  if (fit != nullptr) {
    auto* first = GST_ELEMENT_FACTORY(fit->data);
    // Only the head is looked at. When a parser or decoder ranks first, nothing is returned, even
    // if a demuxer comes further down the list.
    if (gst_element_factory_list_is_type(first, GST_ELEMENT_FACTORY_TYPE_DEMUXER)) {
      demux = gst::adopt_element(gst_element_factory_create(first, nullptr));
    }
  }
  gst_plugin_feature_list_free(fit);
  gst_plugin_feature_list_free(all);
  return demux;
}

// The demuxer's error when it gives up on the file before finding a stream.
std::optional<std::string> demuxer_refusal(const std::string& path) {
  // One deadline covers both finding the type and running the demuxer, so the two together wait
  // two seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + kContainerCheckLimit;
  gst::CapsPtr type = container_type(path, deadline);
  if (!type) return std::nullopt;
  gst::ElementPtr demux = demuxer_for(type.get());
  if (!demux) return std::nullopt;
  gst::ElementPtr pipe = gst::adopt_element(gst_pipeline_new(nullptr));
  GstElement* src = gst_element_factory_make("filesrc", nullptr);
  if (src == nullptr) return std::nullopt;
  g_object_set(src, "location", path.c_str(), nullptr);
  // The bin takes over the new `src`, while `demux` also keeps a reference of its own.
  gst_bin_add_many(GST_BIN(pipe.get()), src, demux.get(), nullptr);
  if (!gst_element_link(src, demux.get())) return std::nullopt;
  // The first message on the bus decides. A pad or no-more-pads posts a mark, and once that is
  // ahead of an error the demuxer is taken to have accepted the file, even if it fails later.
  g_signal_connect(demux.get(), "pad-added", G_CALLBACK(+[](GstElement* self, GstPad*, gpointer) {
                     post_mark(self, "container-streams", nullptr);
                   }),
                   nullptr);
  g_signal_connect(demux.get(), "no-more-pads",
                   G_CALLBACK(+[](GstElement* self, gpointer) { post_mark(self, "container-streams", nullptr); }),
                   nullptr);
  gst::MessagePtr msg = pause_for_mark(pipe.get(), deadline);
  // A time-out and a mark both end here, leaving the answer to the discoverer.
  if (!msg || GST_MESSAGE_TYPE(msg.get()) != GST_MESSAGE_ERROR) return std::nullopt;
  GError* raw = nullptr;
  gst_message_parse_error(msg.get(), &raw, nullptr);
  gst::ErrorPtr e(raw);
  // An error without text still returns a value: the caller tells a refusal by the optional being
  // set, not by its text.
  return std::string(e && e->message ? e->message : "");
}

// ---- preview frame ----------------------------------------------------------

constexpr int kStillJpegQuality = 85;

// Waits on the bus until `deadline` for ASYNC_DONE (nothing) or an error.
std::optional<Error> wait_async_done(GstBus* bus, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Error("Preview timed out");
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    gst::MessagePtr msg(gst_bus_timed_pop_filtered(
        bus, static_cast<GstClockTime>(left), static_cast<GstMessageType>(GST_MESSAGE_ASYNC_DONE | GST_MESSAGE_ERROR)));
    // An empty pop means the time ran out, so it gets the same answer as a deadline that had
    // already passed.
    if (!msg) return Error("Preview timed out");
    if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ASYNC_DONE) return std::nullopt;
    GError* raw = nullptr;
    gst_message_parse_error(msg.get(), &raw, nullptr);
    gst::ErrorPtr e(raw);
    return Error(fmt::format("Preview decode failed: {}", e ? e->message : "unknown error"));
  }
}

// Decodes to a paused pipeline, seeks, takes the one frame the sink holds, then converts and
// encodes it. Each element goes into `pipe` as soon as it is made, so an early return leaks none
// of them, and the caller stops the pipeline whatever the result.
Result<std::vector<std::uint8_t>> extract_in(GstElement* pipe, const std::string& uri, std::int32_t width,
                                             std::int32_t height, double position) {
  GstElement* decode = gst_element_factory_make("uridecodebin", nullptr);
  if (decode == nullptr) return Error("uridecodebin: element not available");
  gst_bin_add(GST_BIN(pipe), decode);
  GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
  if (convert == nullptr) return Error("videoconvert: element not available");
  gst_bin_add(GST_BIN(pipe), convert);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  if (sink == nullptr) return Error("appsink: element not available");
  gst_bin_add(GST_BIN(pipe), sink);
  g_object_set(decode, "uri", uri.c_str(), nullptr);
  // Any raw format will do at the sink, since the conversion to RGB and the scaling happen on the
  // single frame taken out at the end.
  gst::CapsPtr raw_caps(gst_caps_new_empty_simple("video/x-raw"));
  g_object_set(sink, "caps", raw_caps.get(), "sync", FALSE, nullptr);
  if (!gst_element_link(convert, sink)) return Error("link videoconvert to appsink failed");
  gst::PadPtr convert_sink(gst_element_get_static_pad(convert, "sink"));
  if (!convert_sink) return Error("videoconvert has no sink pad");
  g_signal_connect(decode, "pad-added", G_CALLBACK(gst::link_video_pad), convert);

  // The eight seconds are shared by the first preroll, the seek, the pull and the conversion; a
  // slow start leaves less for the rest.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  gst::BusPtr bus(gst_element_get_bus(pipe));
  if (!bus) return Error("Pipeline has no bus");
  if (gst_element_set_state(pipe, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
    // The cause of a refused state change is already on the bus, so it is popped without waiting.
    gst::MessagePtr msg(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    GError* raw = nullptr;
    if (msg) gst_message_parse_error(msg.get(), &raw, nullptr);
    gst::ErrorPtr e(raw);
    return Error(fmt::format("Preview decode failed: {}", e ? e->message : "the pipeline refused to pause"));
  }
  // A seek needs a prerolled pipeline. Taking this ASYNC_DONE off the bus also ensures that the
  // wait after the seek does not mistake it for the seek's own.
  if (auto e = wait_async_done(bus.get(), deadline)) return *e;
  // Seconds to nanoseconds, with negative positions moved to the start: 1.5 becomes 1,500,000,000
  // and -2 becomes 0.
  const auto target = static_cast<gint64>(std::max(position, 0.0) * 1e9);
  // FLUSH throws away the first prerolled frame and makes the pipeline preroll again at the
  // target. ACCURATE asks for the exact position, where a key-frame seek could land well before
  // it.
  if (!gst_element_seek_simple(pipe, GST_FORMAT_TIME,
                               static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), target)) {
    return Error("Preview seek failed");
  }
  if (auto e = wait_async_done(bus.get(), deadline)) return *e;

  // Gives 0 after the deadline, because a negative difference would turn into a huge unsigned
  // time-out.
  auto left = [&] {
    auto now = std::chrono::steady_clock::now();
    return now >= deadline ? GstClockTime{0}
                           : static_cast<GstClockTime>(
                                 std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count());
  };
  // The pipeline stays paused, and a paused appsink offers its frame only as preroll; pulling a
  // normal sample would need it to be playing.
  GstSample* sample = gst_app_sink_try_pull_preroll(GST_APP_SINK(sink), left());
  if (sample == nullptr) return Error("No preview frame");
  // Converted to RGB first and encoded here: an encoder fed the decoder's
  // limited-range Y'CbCr as is writes it into a JPEG that every viewer reads
  // as full range, and the still comes out washed out.
  gst::CapsPtr rgb_caps(gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "RGB", nullptr));
  // A size of zero or less is left out of the caps, so the conversion chooses that dimension.
  if (width > 0) gst_caps_set_simple(rgb_caps.get(), "width", G_TYPE_INT, width, nullptr);
  if (height > 0) gst_caps_set_simple(rgb_caps.get(), "height", G_TYPE_INT, height, nullptr);
  GError* raw_err = nullptr;
  GstSample* rgb = gst_video_convert_sample(sample, rgb_caps.get(), left(), &raw_err);
  gst_sample_unref(sample);
  gst::ErrorPtr err(raw_err);
  if (rgb == nullptr) {
    return Error(fmt::format("Preview conversion failed: {}", err ? err->message : "no result"));
  }
  std::optional<std::vector<std::uint8_t>> jpeg;
  // The pixels are mapped only during the callback, so they are encoded inside it. If the frame
  // cannot be mapped, `jpeg` stays unset and the check below reports it.
  frame_server::with_rgb_frame(rgb, [&](const std::uint8_t* data, std::size_t size, std::uint32_t w, std::uint32_t h,
                                        std::size_t stride, std::optional<std::uint64_t>) {
    jpeg = frame_server::encode_rgb_jpeg(data, size, w, h, stride, kStillJpegQuality);
  });
  gst_sample_unref(rgb);
  if (!jpeg || jpeg->empty()) return Error("Empty JPEG");
  return std::move(*jpeg);
}

// The colour description of an MPEG-1/2 video's sequence display extension
// (in the parser's codec data): H.273 primaries, transfer and matrix.
struct MpegColour {
  std::uint8_t primaries = 0, transfer = 0, matrix = 0;
};
// Searches the codec data byte by byte and returns the first matching extension; nothing when the
// field is missing, is no buffer or has no match.
std::optional<MpegColour> mpeg_sequence_display_colour(const GstStructure* s) {
  const GValue* v = gst_structure_get_value(s, "codec_data");
  if (!v || !GST_VALUE_HOLDS_BUFFER(v)) return std::nullopt;
  GstMapInfo map;
  GstBuffer* buf = gst_value_get_buffer(v);
  if (!buf || !gst_buffer_map(buf, &map, GST_MAP_READ)) return std::nullopt;
  std::optional<MpegColour> out;
  // The test keeps d[7] inside the buffer. Adding 7 to `i`, instead of subtracting it from the
  // unsigned size, keeps a buffer shorter than 8 bytes from wrapping: 0 + 7 < 5 is false and the
  // loop ends.
  for (gsize i = 0; i + 7 < map.size && !out; ++i) {
    const guint8* d = map.data + i;
    // extension_start_code, then extension id 2 (sequence display) with
    // colour_description set.
    if (d[0] != 0 || d[1] != 0 || d[2] != 1 || d[3] != 0xb5 || (d[4] >> 4) != 2 || !(d[4] & 1)) continue;
    // With a fifth byte of 0x25, the upper half is 2 and the lowest bit is set, so the next three
    // bytes are the colour codes.
    out = MpegColour{d[5], d[6], d[7]};
  }
  gst_buffer_unmap(buf, &map);
  return out;
}

}  // namespace

// Replaces the reader for later probes; an empty one turns the step off. A probe that has already
// copied the old reader still uses it.
void set_codec_data_range_reader(CodecDataRangeReader reader) {
  std::lock_guard lock(g_reader_mu);
  g_reader = std::move(reader);
}

// GLib converts absolute paths only, so a relative path ends in the error below. Characters with a
// meaning in URIs are escaped, which is why the path is not simply put after a scheme.
Result<std::string> path_to_file_uri(const std::string& path) {
  GError* raw = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &raw);
  gst::ErrorPtr err(raw);
  if (uri == nullptr) return Error("Invalid file path");
  gst::CharPtr owned(uri);
  return std::string(uri);
}

// Maps the name of a caps structure to a short codec name. Types without an entry lose their
// "video/x-" or "audio/x-" prefix, so "audio/x-flac" becomes "flac", and a name with neither
// prefix is returned whole.
std::string codec_short_name(const GstStructure* s) {
  std::string_view name = gst_structure_get_name(s);
  int version = 0;
  if (name == "video/x-h264") return "h264";
  if (name == "video/x-h265") return "hevc";
  if (name == "video/x-av1") return "av1";
  if (name == "video/x-prores") return "prores";
  if (name == "video/x-dnxhd") return "dnxhd";
  if (name == "video/x-vp8") return "vp8";
  if (name == "video/x-vp9") return "vp9";
  if (name == "video/mpeg") {
    // A missing version leaves 0, which falls through to mpeg2video.
    gst_structure_get_int(s, "mpegversion", &version);
    if (version == 1) return "mpeg1video";
    if (version == 4) return "mpeg4";
    return "mpeg2video";
  }
  if (name == "audio/x-opus") return "opus";
  if (name == "audio/mpeg") {
    gst_structure_get_int(s, "mpegversion", &version);
    // A missing version also counts as AAC here. For version 1 the layer decides, and a missing
    // layer keeps the preset 3, giving "mp3".
    if (version != 1) return "aac";
    int layer = 3;
    gst_structure_get_int(s, "layer", &layer);
    return layer == 1 ? "mp1" : layer == 2 ? "mp2" : "mp3";
  }
  if (name == "image/jpeg") return "mjpeg";
  if (name == "audio/x-raw") return "pcm";
  if (name.starts_with("video/x-")) name.remove_prefix(8);
  if (name.starts_with("audio/x-")) name.remove_prefix(8);
  return std::string(name);
}

// Some values have a name but no code, which leaves the code null in the result. An unknown value
// gives neither, so that the separate caps fields read later in probe_media_file can still supply
// both.
ColourName transfer_name(GstVideoTransferFunction t) {
  switch (t) {
    case GST_VIDEO_TRANSFER_GAMMA10: return {"linear", std::nullopt};
    case GST_VIDEO_TRANSFER_GAMMA22: return {"gamma22", std::nullopt};
    case GST_VIDEO_TRANSFER_BT709: return {"bt709", 1};
    case GST_VIDEO_TRANSFER_SMPTE240M: return {"smpte240m", std::nullopt};
    case GST_VIDEO_TRANSFER_SRGB: return {"iec61966-2-1", std::nullopt};
    case GST_VIDEO_TRANSFER_GAMMA28: return {"gamma28", std::nullopt};
    case GST_VIDEO_TRANSFER_LOG100: return {"log100", std::nullopt};
    case GST_VIDEO_TRANSFER_LOG316: return {"log316", std::nullopt};
    case GST_VIDEO_TRANSFER_BT2020_12: return {"bt2020-12", 15};
    case GST_VIDEO_TRANSFER_BT2020_10: return {"bt2020-10", 14};
    case GST_VIDEO_TRANSFER_SMPTE2084: return {"smpte2084", 16};
    case GST_VIDEO_TRANSFER_ARIB_STD_B67: return {"arib-std-b67", 18};
    case GST_VIDEO_TRANSFER_BT601: return {"smpte170m", 6};
    default: return {};
  }
}

ColourName primaries_name(GstVideoColorPrimaries p) {
  switch (p) {
    case GST_VIDEO_COLOR_PRIMARIES_BT709: return {"bt709", 1};
    case GST_VIDEO_COLOR_PRIMARIES_BT470M: return {"bt470m", 4};
    case GST_VIDEO_COLOR_PRIMARIES_BT470BG: return {"bt470bg", 5};
    case GST_VIDEO_COLOR_PRIMARIES_SMPTE170M: return {"smpte170m", 6};
    case GST_VIDEO_COLOR_PRIMARIES_SMPTE240M: return {"smpte240m", std::nullopt};
    case GST_VIDEO_COLOR_PRIMARIES_FILM: return {"film", std::nullopt};
    case GST_VIDEO_COLOR_PRIMARIES_BT2020: return {"bt2020", 9};
    case GST_VIDEO_COLOR_PRIMARIES_SMPTERP431: return {"smpte431", 11};
    case GST_VIDEO_COLOR_PRIMARIES_SMPTEEG432: return {"smpte432", 12};
    case GST_VIDEO_COLOR_PRIMARIES_EBU3213: return {"jedec-p22", std::nullopt};
    default: return {};
  }
}

ColourName matrix_name(GstVideoColorMatrix m) {
  switch (m) {
    // Code 0 is a real value, not a missing one; pix_fmt_name uses it to recognise RGB.
    case GST_VIDEO_COLOR_MATRIX_RGB: return {"gbr", 0};
    case GST_VIDEO_COLOR_MATRIX_FCC: return {"fcc", std::nullopt};
    case GST_VIDEO_COLOR_MATRIX_BT709: return {"bt709", 1};
    case GST_VIDEO_COLOR_MATRIX_BT601: return {"smpte170m", 6};
    case GST_VIDEO_COLOR_MATRIX_SMPTE240M: return {"smpte240m", std::nullopt};
    case GST_VIDEO_COLOR_MATRIX_BT2020: return {"bt2020nc", 9};
    default: return {};
  }
}

// The codes 1 for limited and 2 for full must match those probe_media_file writes when the codec
// data reader answers.
ColourName range_name(GstVideoColorRange r) {
  switch (r) {
    case GST_VIDEO_COLOR_RANGE_0_255: return {"full", 2};
    case GST_VIDEO_COLOR_RANGE_16_235: return {"limited", 1};
    default: return {};
  }
}

// Builds the pixel format name from depth, chroma and the colour fields of `colour`, which must be
// filled in before the call. 8-bit 4:2:0 gives "yuv420p", or "yuvj420p" in full range, and 10-bit
// gives "yuv420p10le". An unlisted depth or chroma gives nothing.
std::optional<std::string> pix_fmt_name(std::optional<std::uint8_t> bit_depth, const std::optional<std::string>& chroma,
                                        const MediaProbeInfo& colour) {
  if (!bit_depth || !chroma) return std::nullopt;
  const int depth = *bit_depth;
  if (depth != 8 && depth != 10 && depth != 12 && depth != 16) return std::nullopt;
  std::string c;
  if (*chroma == "4:2:0") {
    c = "420";
  } else if (*chroma == "4:2:2") {
    c = "422";
  } else if (*chroma == "4:4:4") {
    c = "444";
  } else {
    return std::nullopt;
  }
  // An unset code does not equal 0, so video with an unknown matrix is treated as YUV.
  const bool rgb = colour.color_space_code == 0u || colour.color_space == "gbr";
  if (rgb) {
    if (c != "444") return std::nullopt;
    return depth == 8 ? std::string("gbrp") : fmt::format("gbrp{}le", depth);
  }
  if (depth == 8) return fmt::format("{}{}p", colour.color_range == "full" ? "yuvj" : "yuv", c);
  return fmt::format("yuv{}p{}le", c, depth);
}

// Prefers a whole rate or a multiple of 1000/1001 within 0.05 % of `x`. For 23.976, 24/1 is off by
// 0.024, above the 0.012 allowed, while round(23.976 x 1.001) = 24 gives 24000/1001, which fits.
// The caller must pass a positive rate.
fps_state::Rational fps_to_fraction(double x) {
  auto fits = [x](double n, double d) { return n > 0 && std::abs(x - n / d) <= x * 0.0005; };
  std::optional<std::pair<double, double>> best;
  const std::pair<double, double> candidates[] = {{std::round(x), 1.0},
                                                 {std::round(x * 1.001) * 1000.0, 1001.0}};
  for (const auto& [n, d] : candidates) {
    if (!fits(n, d)) continue;
    if (!best || std::abs(x - n / d) < std::abs(x - best->first / best->second)) best = {n, d};
  }
  if (!best) {
    // No common rate fits, so every denominator up to 1001 is tried. The strict comparison keeps
    // the smallest on a tie: 12.5 starts from 13/1 and ends at 25/2. The lower limit of 1 keeps a
    // very slow rate from getting a numerator of 0.
    best = {std::max(std::round(x), 1.0), 1.0};
    for (int d = 1; d <= 1001; ++d) {
      const double n = std::max(std::round(x * d), 1.0);
      if (std::abs(x - n / d) < std::abs(x - best->first / best->second)) best = {n, static_cast<double>(d)};
    }
  }
  auto n = static_cast<std::uint64_t>(best->first);
  auto d = static_cast<std::uint64_t>(best->second);
  // Needed because a 1001 fraction can be reducible: 76.923 gives 77000/1001, and dividing both by
  // 77 leaves 1000/13.
  const std::uint64_t g = std::gcd(n, d);
  if (g > 1) {
    n /= g;
    d /= g;
  }
  return {static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(d)};
}

// Weighs the rate in the caps against the scanned one and returns a fraction with its source, plus
// the rate as a double. The size of the disagreement decides which is believed.
RateChoice choose_frame_rate(std::int32_t num, std::int32_t den, std::optional<double> scanned) {
  using fps_state::FrameRateSource;
  auto from_scan = [](double s) {
    auto f = fps_to_fraction(s);
    return RateChoice{{static_cast<std::int32_t>(f.num), static_cast<std::int32_t>(f.den), FrameRateSource::Scan}, s};
  };
  // An unusable fraction in the caps, such as 0/1, leaves the scan to decide, and 24 when there is
  // no scan either.
  if (num < 1 || den < 1) {
    if (scanned) return from_scan(*scanned);
    return {{24, 1, FrameRateSource::Fallback}, 24.0};
  }
  const double r = static_cast<double>(num) / static_cast<double>(den);
  if (!scanned) return {{num, den, FrameRateSource::Caps}, r};
  const double s = *scanned;
  // Within 0.05 % the two agree: the caps keep their exact fraction, while the measured value is
  // reported as fps.
  if (std::abs(s - r) <= r * 0.0005) return {{num, den, FrameRateSource::Caps}, s};
  // A small but real difference goes to the scan: caps of 24/1 with a scan of 23.976 differ by
  // 0.024, between 0.012 and 0.24, and become 24000/1001. From 1 % up the caps stand, so 25/1 with
  // a scan of 50 stays 25.
  if (std::abs(s - r) < r * 0.01) return from_scan(s);
  return {{num, den, FrameRateSource::Caps}, r};
}

namespace {

using InfoPtr = std::unique_ptr<GstDiscovererInfo, DiscovererInfoUnref>;

// The discoverer's reading of a file that exists.
Result<InfoPtr> discover(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw; a directory or an unreadable path is answered as not
  // found as well.
  if (!std::filesystem::is_regular_file(path, ec)) return Error(fmt::format("File not found: {}", path));
  auto uri = path_to_file_uri(path);
  if (!uri) return uri.error();

  GError* raw_err = nullptr;
  GstDiscoverer* disc_raw = gst_discoverer_new(10 * GST_SECOND, &raw_err);
  gst::ErrorPtr err(raw_err);
  if (disc_raw == nullptr) return Error("Failed to create Discoverer");
  std::unique_ptr<GstDiscoverer, gst::ObjectUnref> disc(disc_raw);
  // `err` already owns any earlier error, and GLib expects the pointer to be null when it is
  // passed in again.
  raw_err = nullptr;
  // The cause goes after the reply text (and into the log), so the host can
  // tell a cut file from a missing plug-in.
  auto failed = [&](std::string text, std::string_view cause) {
    if (!cause.empty()) text += fmt::format(": {}", cause);
    log::linef("[media-probe] {}: {}", path, text);
    return Error(std::move(text));
  };
  // Runs before the discoverer, so a file the demuxer gives up on is answered without waiting out
  // the discoverer's ten seconds. It gets the same "Error" result name, with the demuxer's text as
  // the cause.
  if (auto refusal = demuxer_refusal(path)) {
    return failed(fmt::format("Failed to probe file: {}", result_name(GST_DISCOVERER_ERROR)), *refusal);
  }
  InfoPtr info(gst_discoverer_discover_uri(disc.get(), uri.value().c_str(), &raw_err));
  err.reset(raw_err);
  // A view into the message owned by `err`, so `err` must not be reset before the last call to
  // failed().
  const std::string_view cause = err && err->message ? err->message : "";
  if (!info) return failed("Failed to probe file", cause);
  const GstDiscovererResult res = gst_discoverer_info_get_result(info.get());
  if (res != GST_DISCOVERER_OK) return failed(fmt::format("Failed to probe file: {}", result_name(res)), cause);
  return info;
}

// The length of the file, 0 when unknown. The discoverer reads the file
// from its ends (a transport stream's last clock reference, not a guess from
// the bytes read so far), so every command that reports a length takes it
// from here.
std::uint64_t duration_of(const GstDiscovererInfo* info) {
  const GstClockTime dur = gst_discoverer_info_get_duration(const_cast<GstDiscovererInfo*>(info));
  return GST_CLOCK_TIME_IS_VALID(dur) ? dur : 0;
}

}  // namespace

// Returns nanoseconds, with 0 for an unknown length, whereas probe_media_file reports the same
// length in seconds.
Result<std::uint64_t> probe_duration(const std::string& path) {
  auto info = discover(path);
  if (!info) return info.error();
  return duration_of(info.value().get());
}

// Reads the first video and the first audio stream. Colour is settled in layers: the colorimetry
// string, the MPEG-1/2 codec data, the codec data range reader, then the separate caps fields for
// what is still missing. The pixel format depends on that result and comes after it.
Result<MediaProbeInfo> probe_media_file(const std::string& path) {
  auto discovered = discover(path);
  if (!discovered) return discovered.error();
  InfoPtr info = std::move(discovered.value());

  std::unique_ptr<GList, StreamListFree> videos(gst_discoverer_info_get_video_streams(info.get()));
  if (!videos) return Error("No video stream found");
  // Borrowed from `videos`, which has to outlive every use of `vinfo` down to the end of the
  // function.
  auto* vinfo = static_cast<GstDiscovererVideoInfo*>(videos->data);
  gst::CapsPtr caps(gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(vinfo)));
  if (!caps) return Error("Video stream has no caps");
  if (gst_caps_get_size(caps.get()) == 0) return Error("Video stream has empty caps");
  // Points into `caps` and is not a copy, so `caps` must be kept until the last field is read.
  const GstStructure* s = gst_caps_get_structure(caps.get(), 0);

  MediaProbeInfo out;
  out.codec = codec_short_name(s);

  std::optional<std::uint8_t> prores_depth;
  std::optional<std::string> prores_chroma;
  // For ProRes the variant implies depth and chroma. These are only defaults: a depth or chroma
  // stated in the caps wins below, and an unlisted variant sets neither.
  if (std::string_view(gst_structure_get_name(s)) == "video/x-prores") {
    if (auto variant = structure_string(s, "variant")) {
      if (*variant == "proxy" || *variant == "lt" || *variant == "standard" || *variant == "hq") {
        prores_depth = 10;
        prores_chroma = "4:2:2";
      } else if (*variant == "4444" || *variant == "4444xq") {
        prores_depth = 12;
        prores_chroma = "4:4:4";
      }
    }
  }
  guint luma = 0;
  if (gst_structure_get_uint(s, "bit-depth-luma", &luma)) {
    // A depth that does not fit in 8 bits is dropped and the field stays unset, without falling
    // back to the ProRes value.
    if (luma < 256) out.bit_depth = static_cast<std::uint8_t>(luma);
  } else {
    out.bit_depth = prores_depth;
  }
  std::optional<std::string> chroma = structure_string(s, "chroma-format");
  if (!chroma) chroma = prores_chroma;
  // Formats with one depth whose parsers do not say it.
  const bool mpeg12 = out.codec == "mpeg1video" || out.codec == "mpeg2video";
  if (mpeg12 || out.codec == "vp8") {
    if (!out.bit_depth) out.bit_depth = 8;
    if (!chroma) chroma = structure_string(s, "profile") == "4:2:2" ? "4:2:2" : "4:2:0";
  }

  // Overwrites all six fields, clearing those whose value is unknown, so it has to run before the
  // steps that only fill gaps.
  auto set_colour = [&](GstVideoTransferFunction tf, GstVideoColorPrimaries pr, GstVideoColorMatrix mx) {
    auto t = transfer_name(tf);
    auto p = primaries_name(pr);
    auto m = matrix_name(mx);
    out.color_transfer = t.name;
    out.color_transfer_code = t.code;
    out.color_primaries = p.name;
    out.color_primaries_code = p.code;
    out.color_space = m.name;
    out.color_space_code = m.code;
  };
  if (auto text = structure_string(s, "colorimetry")) {
    GstVideoColorimetry c;
    if (gst_video_colorimetry_from_string(&c, text->c_str())) {
      set_colour(c.transfer, c.primaries, c.matrix);
      auto r = range_name(c.range);
      out.color_range = r.name;
      out.color_range_code = r.code;
    }
  }
  // MPEG-1/2 parsers leave the colour of the sequence display extension out
  // of their caps.
  if (mpeg12 && !out.color_primaries && !out.color_transfer && !out.color_space) {
    // Reached only when none of the three names is known, so colour from the caps and from the
    // extension is never mixed.
    if (auto c = mpeg_sequence_display_colour(s)) {
      set_colour(gst_video_transfer_function_from_iso(c->transfer), gst_video_color_primaries_from_iso(c->primaries),
                 gst_video_color_matrix_from_iso(c->matrix));
    }
  }
  {
    CodecDataRangeReader reader;
    {
      std::lock_guard lock(g_reader_mu);
      // Copied under the lock and called outside it, so a slow reader does not hold up
      // set_codec_data_range_reader.
      reader = g_reader;
    }
    if (reader) {
      if (auto full = reader(caps.get())) {
        // This answer replaces the range found in the colorimetry string; without an answer the
        // earlier value stays.
        out.color_range = *full ? "full" : "limited";
        out.color_range_code = *full ? 2u : 1u;
      }
    }
  }
  // Fills only what is missing. A field holding "9" sets the name to "9" and the code to 9, while
  // a name such as "linear" leaves the code unset.
  auto fill = [&](std::optional<std::string>& name, std::optional<std::uint32_t>& code, const char* field) {
    if (!name) name = structure_string(s, field);
    if (!code) code = decimal_code(name);
  };
  fill(out.color_transfer, out.color_transfer_code, "color-transfer");
  fill(out.color_primaries, out.color_primaries_code, "color-primaries");
  fill(out.color_space, out.color_space_code, "color-matrix");
  fill(out.color_range, out.color_range_code, "color-range");

  out.pix_fmt = pix_fmt_name(out.bit_depth, chroma, out);
  // Opens the file again in a pipeline of its own, which can add up to two seconds to the probe.
  const Scan scan = scan_bframes_and_rate(path);
  out.has_bframes = scan.bframes;
  auto rate = choose_frame_rate(static_cast<std::int32_t>(gst_discoverer_video_info_get_framerate_num(vinfo)),
                                static_cast<std::int32_t>(gst_discoverer_video_info_get_framerate_denom(vinfo)),
                                scan.rate);
  out.frame_rate = rate.info;
  out.fps = rate.fps;
  // Only codecs that can carry B-frames keep what the scan found.
  if (out.codec != "h264" && out.codec != "hevc" && !mpeg12 && out.codec != "mpeg4") out.has_bframes = BFrames::No;

  std::unique_ptr<GList, StreamListFree> audios(gst_discoverer_info_get_audio_streams(info.get()));
  if (audios) {
    auto* ainfo = static_cast<GstDiscovererAudioInfo*>(audios->data);
    AudioProbeInfo a;
    // Stands when the audio stream has no usable caps to name its codec.
    a.codec = "aac";
    gst::CapsPtr acaps(gst_discoverer_stream_info_get_caps(GST_DISCOVERER_STREAM_INFO(ainfo)));
    if (acaps && gst_caps_get_size(acaps.get()) > 0) a.codec = codec_short_name(gst_caps_get_structure(acaps.get(), 0));
    a.sample_rate = gst_discoverer_audio_info_get_sample_rate(ainfo);
    a.channels = gst_discoverer_audio_info_get_channels(ainfo);
    out.audio = std::move(a);
  }

  out.duration = static_cast<double>(duration_of(info.get())) / 1e9;
  out.width = gst_discoverer_video_info_get_width(vinfo);
  out.height = gst_discoverer_video_info_get_height(vinfo);
  out.interlace = gst_discoverer_video_info_is_interlaced(vinfo) ? "interleaved" : "progressive";
  out.colorimetry = structure_string(s, "colorimetry");
  out.mastering_display = structure_string(s, "mastering-display-info");
  out.content_light_level = structure_string(s, "content-light-level");
  return out;
}

Result<std::vector<std::uint8_t>> extract_preview_frame(const std::string& path, std::int32_t width,
                                                        std::int32_t height, double position) {
  auto uri = path_to_file_uri(path);
  if (!uri) return uri.error();
  gst::ElementPtr pipe = gst::adopt_element(gst_pipeline_new(nullptr));
  if (!pipe) return Error("Failed to create preview pipeline");
  // The result owns its bytes, so the pipeline can be stopped right after, on success and failure
  // alike. extract_in relies on this stop and does none itself.
  auto r = extract_in(pipe.get(), uri.value(), width, height, position);
  gst_element_set_state(pipe.get(), GST_STATE_NULL);
  return r;
}

Result<MediaProbeInfo> run_probe_with_watchdog(const std::string& path) {
  // The path is captured by value, so the work does not depend on the caller's string.
  return run_with_watchdog<MediaProbeInfo>("Probe", kProbeTimeout, [path] { return probe_media_file(path); });
}

Result<std::uint64_t> run_duration_probe_with_watchdog(const std::string& path) {
  return run_with_watchdog<std::uint64_t>("Probe", kProbeTimeout, [path] { return probe_duration(path); });
}

Result<std::vector<std::uint8_t>> run_preview_with_watchdog(const std::string& path, std::int32_t width,
                                                            std::int32_t height, double position) {
  return run_with_watchdog<std::vector<std::uint8_t>>(
      "Preview", kPreviewTimeout, [=] { return extract_preview_frame(path, width, height, position); });
}

namespace {
// Writes a missing value as null, so its key stays in the object.
template <typename T>
nlohmann::json opt(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace

nlohmann::json video_json(const MediaProbeInfo& i) {
  nlohmann::json v = nlohmann::json::object();
  v["bit_depth"] = i.bit_depth ? nlohmann::json(static_cast<unsigned>(*i.bit_depth)) : nlohmann::json(nullptr);
  v["codec"] = i.codec;
  v["color_primaries"] = opt(i.color_primaries);
  v["color_primaries_code"] = opt(i.color_primaries_code);
  v["color_range"] = opt(i.color_range);
  v["color_range_code"] = opt(i.color_range_code);
  v["color_space"] = opt(i.color_space);
  v["color_space_code"] = opt(i.color_space_code);
  v["color_transfer"] = opt(i.color_transfer);
  v["color_transfer_code"] = opt(i.color_transfer_code);
  v["colorimetry"] = opt(i.colorimetry);
  v["content_light_level"] = opt(i.content_light_level);
  v["frame_rate"] = fps_state::to_json(i.frame_rate);
  // An undetermined scan is reported as true; only a definite No gives false.
  v["has_bframes"] = i.has_bframes != BFrames::No;
  v["height"] = i.height;
  v["interlace"] = i.interlace;
  v["mastering_display"] = opt(i.mastering_display);
  v["pix_fmt"] = opt(i.pix_fmt);
  v["width"] = i.width;
  return v;
}

nlohmann::json probe_info_json(const MediaProbeInfo& i) {
  // Stays null for a file without audio, so the "audio" key is present either way.
  nlohmann::json audio = nullptr;
  if (i.audio) {
    audio = {{"channels", i.audio->channels}, {"codec", i.audio->codec}, {"sample_rate", i.audio->sample_rate}};
  }
  return {{"audio", audio}, {"duration", i.duration}, {"video", video_json(i)}};
}

}  // namespace zentor::media_probe
