// Direct RTP bridges for an external SFU: a small pipeline per bridge reads a
// Row Provider's SFU taps and sends the coded video (and the audio as Opus)
// as RTP to UDP ports of the SFU.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "row_provider_internal.h"
#include "zentor/core/log.h"
#include "zentor/files/row_provider.h"
#include "zentor/output_consumer.h"

namespace zentor::row_provider {

namespace {

using output_consumer::BridgeStopKind;

// Builds one GStreamer pipeline per bridge, from a shared-memory tap through a parser or
// transcoder and an RTP payloader to a UDP sink. A Chain collects the elements of one branch in
// link order, and a branch enters the pipeline only once all its elements exist. The configure
// command copies what it needs from the provider under the table lock, builds and starts the
// pipeline unlocked, then locks again to store it if the provider is still the same instance.
// Pipelines that are replaced, removed or fail to start are handed to a background stop.
struct Chain {
  std::vector<gst::ElementPtr> elements;
};

// The chain owns the element and the returned pointer is borrowed from it. With a null name
// GStreamer generates a unique one, so the video and audio branches can both hold a udpsink in the
// same pipeline.
Result<GstElement*> make(Chain& c, const char* factory) {
  GstElement* e = gst_element_factory_make(factory, nullptr);
  if (e == nullptr) return Error(fmt::format("no such element: {}", factory));
  c.elements.push_back(gst::adopt_element(e));
  return e;
}

// Every element is added before the first link, since GStreamer links only elements that share a
// parent. The vector order is the data path: element i-1 feeds element i.
Result<void> add_and_link(GstElement* pipeline, const Chain& c) {
  for (const auto& e : c.elements) {
    if (!gst_bin_add(GST_BIN(pipeline), e.get())) {
      return Error(fmt::format("could not add {} to the bridge", GST_OBJECT_NAME(e.get())));
    }
  }
  for (std::size_t i = 1; i < c.elements.size(); ++i) {
    if (!gst_element_link(c.elements[i - 1].get(), c.elements[i].get())) {
      return Error(fmt::format("could not link {} to {}", GST_OBJECT_NAME(c.elements[i - 1].get()),
                               GST_OBJECT_NAME(c.elements[i].get())));
    }
  }
  return {};
}

Result<GstElement*> shm_source(Chain& c, const std::string& socket) {
  auto src = make(c, "shmsrc");
  if (!src) return src;
  // Shared memory brings bare bytes without timestamps, so buffers are stamped on arrival as from
  // a live source.
  g_object_set(*src, "socket-path", socket.c_str(), "is-live", TRUE, "do-timestamp", TRUE, nullptr);
  return src;
}

Result<void> udp_sink(Chain& c, const std::string& host, std::uint16_t port) {
  auto sink = make(c, "udpsink");
  if (!sink) return sink.error();
  // Packets leave as they arrive rather than waiting for the clock, and the sink does not hold up
  // the state change for a first buffer.
  g_object_set(*sink, "host", host.c_str(), "port", static_cast<gint>(port), "sync", FALSE, "async", FALSE, nullptr);
  return {};
}

Result<void> video_chain(GstElement* pipeline, const std::string& codec, const std::string& socket,
                         const std::string& host, std::uint16_t port, std::uint32_t ssrc) {
  // Any codec name other than these two is treated as H.264.
  const bool h265 = codec == "hevc" || codec == "h265";
  Chain c;
  if (auto r = shm_source(c, socket); !r) return r.error();
  auto caps = make(c, "capsfilter");
  if (!caps) return caps.error();
  // The tap carries no caps, so the format has to be stated here before the parser can negotiate.
  set_caps(*caps, h265 ? "video/x-h265,stream-format=byte-stream,alignment=au"
                       : "video/x-h264,stream-format=byte-stream,alignment=au");
  auto parser = make(c, h265 ? "h265parse" : "h264parse");
  if (!parser) return parser.error();
  // -1 repeats the parameter sets with every IDR frame, so a receiver that joins late can start
  // decoding at the next one.
  g_object_set(*parser, "config-interval", -1, nullptr);
  auto pay = make(c, h265 ? "rtph265pay" : "rtph264pay");
  if (!pay) return pay.error();
  g_object_set(*pay, "pt", 96u, nullptr);
  // Zero means no SSRC was requested; the payloader then picks its own.
  if (ssrc != 0) g_object_set(*pay, "ssrc", ssrc, nullptr);
  if (auto r = udp_sink(c, host, port); !r) return r;
  return add_and_link(pipeline, c);
}

// The audio tap carries ADTS AAC, Opus packets or MPEG audio; the SFU takes
// Opus, so AAC and MPEG audio are decoded and encoded, Opus goes as it is.
// ADTS and MPEG audio announce their rate and channels in every frame: a
// type finder reads them (a caps filter with only the format leaves them
// open, and the chain would never negotiate); Opus packets do not.
Result<void> audio_chain(GstElement* pipeline, const std::string& codec, const std::string& socket,
                         const std::string& host, std::uint16_t port) {
  Chain c;
  if (auto r = shm_source(c, socket); !r) return r.error();
  if (codec == "opus") {
    auto caps = make(c, "capsfilter");
    if (!caps) return caps.error();
    set_caps(*caps, "audio/x-opus,channel-mapping-family=0");
    if (auto r = make(c, "opusparse"); !r) return r.error();
  } else {
    const bool mp3 = codec == "mp3";
    // The order is the link order: "mp3" gives typefind, mpegaudioparse, avdec_mp3, then convert,
    // resample and opusenc. Every codec name other than "opus" and "mp3" takes the AAC path.
    for (const char* f : {"typefind", mp3 ? "mpegaudioparse" : "aacparse", mp3 ? "avdec_mp3" : "avdec_aac",
                          "audioconvert", "audioresample", "opusenc"}) {
      auto e = make(c, f);
      if (!e) return e.error();
      // The string_view compares the text; comparing the two char pointers would not. The bitrate
      // is in bits per second.
      if (std::string_view(f) == "opusenc") g_object_set(*e, "bitrate", 128000, nullptr);
    }
  }
  auto pay = make(c, "rtpopuspay");
  if (!pay) return pay.error();
  g_object_set(*pay, "pt", 111u, nullptr);
  if (auto r = udp_sink(c, host, port); !r) return r;
  return add_and_link(pipeline, c);
}

// A port as given (nothing when absent or not an unsigned integer), or the
// error naming the field: a value outside the port range would otherwise
// leave the sink on its default port.
Result<std::optional<std::uint16_t>> port_param(const Params& p, const char* key) {
  auto v = params::get_u64(p, key);
  if (!v) return std::optional<std::uint16_t>{};
  // Checked before the narrowing cast, which would turn 70000 into 4464.
  if (*v == 0 || *v > 65535) return Error(fmt::format("Invalid {}: must be a port number 1 to 65535", key));
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(*v));
}

// Only the pipeline's name is rewritten: "a:b" becomes "mediasoup_bridge_a_b", while the bridges
// map keeps the id as given.
std::string bridge_name(const std::string& bridge_id) {
  std::string name = "mediasoup_bridge_" + bridge_id;
  std::replace(name.begin(), name.end(), ':', '_');
  return name;
}

}  // namespace

HandlerResult configure_mediasoup_direct(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  const std::string host = params::get_string(p, "targetHost").value_or("127.0.0.1");
  auto port = port_param(p, "targetPort");
  if (!port) return port.error();
  // The outer result holds an invalid port, the inner optional an absent one. Absence is an error
  // here, but for audioPort it only leaves the audio out.
  if (!*port) return Error("Missing targetPort");
  auto audio_port = port_param(p, "audioPort");
  if (!audio_port) return audio_port.error();
  const std::uint64_t ssrc_value = params::get_u64(p, "ssrc").value_or(0);
  // Without this check 4294967296 would be cut to 0, which video_chain reads as not set.
  if (ssrc_value > 0xffffffffULL) return Error("Invalid ssrc: must be an unsigned 32-bit number");
  const auto ssrc = static_cast<std::uint32_t>(ssrc_value);
  const bool needs_audio = params::get_bool(p, "needsAudio").value_or(false);
  // Without a bridgeId the consumer's own id is the key, so a repeated call replaces that bridge
  // instead of adding a second.
  const std::string bridge_id = params::get_string(p, "bridgeId").value_or(*id);
  log::linef("[native-worker] configure-mediasoup-direct: {} bridge={} \u2192 {}:{} (ssrc={})", *id, bridge_id, host,
             **port, ssrc);

  std::string codec, video_socket;
  std::optional<std::string> audio_socket, audio_codec;
  std::uint64_t instance = 0;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    RowProvider* rp = t.find_locked(*id);
    if (rp == nullptr) return Error("Row Provider not found");
    if (rp->taps.video_sfu.empty()) return Error("FILE source has no shared-memory taps on this platform");
    // AV1 is refused only when it would pass through unchanged; a transcoded AV1 source reaches
    // the tap as H.264.
    const bool av1 = rp->video_codec == "av1" && !rp->transcodes;
    if (av1) {
      return Error(
          "configure-mediasoup-direct: AV1 video cannot be sent as RTP by this build (GStreamer 1.22 has no AV1 RTP "
          "payloader)");
    }
    if (auto old = rp->bridges.find(bridge_id); old != rp->bridges.end()) {
      log::linef("[native-worker] Replacing existing bridge: {}", bridge_id);
      // release() passes ownership to the background stop, so the erase below drops an empty
      // pointer. Until the new pipeline is stored, the provider has no bridge under this id.
      output_consumer::stop_bridge_in_background(bridge_id, old->second.release(), BridgeStopKind::Replace);
      rp->bridges.erase(old);
    }
    // A re-encoded source is H.265 for H.265 files and H.264 for the rest.
    codec = rp->transcodes && rp->video_codec != "hevc" && rp->video_codec != "h265" ? "h264" : rp->video_codec;
    // Copies, because the provider may be removed once the lock is released.
    video_socket = rp->taps.video_sfu;
    audio_socket = rp->taps.audio_sfu;
    audio_codec = rp->audio_codec;
    instance = t.instance_locked(*id);
  }

  log::linef("[native-worker] Building mediasoup RTP bridge [{}] from SFU socket: {}", bridge_id, video_socket);
  log::linef("[native-worker] Source codec: {}", codec);
  gst::ElementPtr pipeline = gst::adopt_element(gst_pipeline_new(bridge_name(bridge_id).c_str()));
  // An early return from here up to the state change can simply drop the pipeline, as it has not
  // left the NULL state.
  if (auto r = video_chain(pipeline.get(), codec, video_socket, host, **port, ssrc); !r) return r.error();
  // Audio needs the request, a port, a tap and a known codec; if one is missing the bridge carries
  // video alone.
  if (needs_audio && *audio_port && audio_socket && audio_codec) {
    log::linef("[native-worker] Adding audio mediasoup bridge [{}] from: {}", bridge_id, *audio_socket);
    if (auto r = audio_chain(pipeline.get(), *audio_codec, *audio_socket, host, **audio_port); !r) return r.error();
  }
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // Some elements may already have changed state, and GStreamer wants them back in NULL before
    // the last reference goes, hence a stop rather than a plain drop.
    output_consumer::stop_bridge_in_background(bridge_id, pipeline.release(), BridgeStopKind::Remove);
    return Error("Element failed to change its state");
  }
  log::linef("[native-worker] \u2705 Mediasoup RTP bridge [{}] PLAYING for {} \u2192 {}:{}", bridge_id, *id, host,
             **port);

  auto& t = providers();
  std::lock_guard table(t.mu);
  // A provider rebuilt meanwhile has taps of its own; the bridge read the old ones.
  RowProvider* rp = t.find_locked(*id, instance);
  if (rp == nullptr) {
    log::linef("[native-worker] \u26a0\ufe0f  Consumer {} removed during bridge build, cleaning up", *id);
    output_consumer::stop_bridge_in_background(bridge_id, pipeline.release(), BridgeStopKind::Remove);
  } else {
    // Two calls for the same bridge can build at the same time, since the lock was released. The
    // one that stores last wins and stops the other's pipeline.
    if (auto raced = rp->bridges.find(bridge_id); raced != rp->bridges.end()) {
      output_consumer::stop_bridge_in_background(bridge_id, raced->second.release(), BridgeStopKind::Replace);
    }
    rp->bridges[bridge_id] = std::move(pipeline);
    log::linef("[native-worker] Total active bridges for {}: {}", *id, rp->bridges.size());
  }
  return Json{{"success", true}, {"consumerId", *id}, {"bridgeId", bridge_id}};
}

// An unknown consumer is an error, but an unknown bridge is only logged and still answered with
// success, so a removal can be repeated.
HandlerResult remove_mediasoup_bridge(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  auto bridge_id = params::get_string(p, "bridgeId");
  if (!bridge_id) return Error("Missing bridgeId");
  log::linef("[native-worker] remove-mediasoup-bridge: {} bridge={}", *id, *bridge_id);
  gst::ElementPtr removed;
  {
    auto& t = providers();
    std::lock_guard table(t.mu);
    RowProvider* rp = t.find_locked(*id);
    if (rp == nullptr) return Error("Row Provider not found");
    if (auto it = rp->bridges.find(*bridge_id); it != rp->bridges.end()) {
      removed = std::move(it->second);
      rp->bridges.erase(it);
      log::linef("[native-worker] \u2705 Removed mediasoup bridge [{}] for {}, remaining: {}", *bridge_id, *id,
                 rp->bridges.size());
    } else {
      log::linef("[native-worker] \u26a0\ufe0f  Bridge [{}] not found for {}", *bridge_id, *id);
    }
  }
  // Stopped after the table lock is released; the pointer is null when no bridge matched.
  if (removed) output_consumer::stop_bridge_in_background(*bridge_id, removed.release(), BridgeStopKind::Remove);
  return Json{{"success", true}, {"consumerId", *id}, {"bridgeId", *bridge_id}};
}

}  // namespace zentor::row_provider
