/*
 * Encodes raw video to H.264 and raw audio to Opus inside one GStreamer bin and sends both as RTP
 * over UDP to ports on a single host. JSON parameters become a VexorRtpParams in
 * read_vexor_rtp_keys, and build_vexor_rtp_bin turns that into elements, with build_branch doing
 * the work for each medium. Ghost pads come last, because they need the entry queue that
 * build_branch records in its Branch. A failed step ends the build and returns its error to the
 * caller.
 */
#include "zentor/outputs/vexor_rtp_bin.h"

#include <fmt/format.h>

#include <set>

#include "zentor/core/param_reader.h"
#include "zentor/encoding/encoders.h"
#include "zentor/inputs/srt_endpoint.h"
#include "zentor/output_consumer.h"

namespace zentor::output_consumer {

namespace {

using encoding::ElementPtr;
using encoding::PadPtr;

// The returned pointer is borrowed: gst_bin_add takes over the new element's floating reference,
// so callers must not unref it. An empty name is passed as null, which makes GStreamer generate a
// unique one.
Result<GstElement*> add_new(GstElement* bin, const char* factory, const std::string& name = {}) {
  GstElement* e = gst_element_factory_make(factory, name.empty() ? nullptr : name.c_str());
  if (!e) return Error(fmt::format("failed to create {} element", factory));
  gst_bin_add(GST_BIN(bin), e);
  return e;
}

// The two pointers to name and targets refer to fields of a VexorRtpParams that must outlive the
// Branch. The queue and tee are results, and a queue that is still null tells build_vexor_rtp_bin
// that the branch was not built.
struct Branch {
  bool video = true;
  const std::string* tee_name = nullptr;
  const std::vector<RtpTarget>* targets = nullptr;
  GstElement* queue = nullptr;
  GstElement* tee = nullptr;
};

// queue -> encoder elements -> tee, and per target tee -> payloader -> queue
// -> udpsink. Every element goes into `bin` as soon as it exists.
Result<void> build_branch(GstElement* bin, std::vector<ElementPtr> encoder, const VexorRtpParams& p, Branch& b) {
  auto queue = add_new(bin, "queue");
  if (!queue) return queue.error();
  g_object_set(*queue, "max-size-buffers", 10u, nullptr);
  // When full, the queue drops its oldest buffers instead of blocking the source, so a slow
  // encoder costs frames rather than stalling whatever feeds the bin.
  gst_util_set_object_arg(G_OBJECT(*queue), "leaky", "downstream");
  GstElement* prev = *queue;
  for (auto& e : encoder) {
    GstElement* el = e.release();
    gst_bin_add(GST_BIN(bin), el);
    gst_object_unref(el);  // the bin holds it now
    if (!gst_element_link(prev, el)) return Error("failed to link the Vexor encoder chain");
    prev = el;
  }
  auto tee = add_new(bin, "tee", *b.tee_name);
  if (!tee) return tee.error();
  // A branch without targets must not stop the encoder's thread.
  g_object_set(*tee, "allow-not-linked", TRUE, nullptr);
  if (!gst_element_link(prev, *tee)) return Error("failed to link the Vexor encoder to its tee");
  for (const RtpTarget& t : *b.targets) {
    auto pay = add_new(bin, b.video ? "rtph264pay" : "rtpopuspay");
    if (!pay) return pay.error();
    if (b.video) {
      // Payload types 96 and 111 lie in the dynamic RTP range, so receivers must be configured
      // with the same numbers. A config-interval of 1 repeats SPS and PPS every second, which lets
      // a receiver that joins late start decoding.
      g_object_set(*pay, "pt", 96u, "config-interval", 1, nullptr);
      gst_util_set_object_arg(G_OBJECT(*pay), "aggregate-mode", "zero-latency");
    } else {
      g_object_set(*pay, "pt", 111u, nullptr);
    }
    g_object_set(*pay, "ssrc", t.ssrc, nullptr);
    // This queue starts a thread for each target, so the UDP send does not run on the encoder's
    // thread.
    auto q = add_new(bin, "queue");
    if (!q) return q.error();
    auto sink = add_new(bin, "udpsink");
    if (!sink) return sink.error();
    // Packets leave as they arrive instead of waiting for the clock. With async off, the sink does
    // not wait for a first buffer, so a branch without data cannot hold up the pipeline's state
    // change.
    g_object_set(*sink, "host", p.host.c_str(), "port", t.port, "sync", FALSE, "async", FALSE, nullptr);
    PadPtr tp(gst_element_request_pad_simple(*tee, "src_%u"));
    if (!tp) return Error(b.video ? "Failed to request vexor video tee pad" : "Failed to request vexor audio tee pad");
    PadPtr ps(gst_element_get_static_pad(*pay, "sink"));
    if (!ps) return Error(b.video ? "vexor v pay sink" : "vexor a pay sink");
    GstPadLinkReturn lr = gst_pad_link(tp.get(), ps.get());
    if (lr != GST_PAD_LINK_OK) return Error(fmt::format("vexor tee link: {}", gst_pad_link_get_name(lr)));
    if (!gst_element_link_many(*pay, *q, *sink, nullptr)) return Error("failed to link the Vexor RTP sender");
  }
  b.queue = *queue;
  b.tee = *tee;
  return ok();
}

// The new pad is activated before it is added, as a bin that is already running expects. The bin
// owns the pad, and the extra reference taken at the end belongs to the caller.
Result<PadPtr> ghost_on(GstElement* bin, GstElement* queue, const char* name, const char* error) {
  PadPtr qs(gst_element_get_static_pad(queue, "sink"));
  if (!qs) return Error(error);
  auto ghost = make_ghost_pad(qs.get(), name);
  if (!ghost) return ghost.error();
  gst_pad_set_active(*ghost, TRUE);
  gst_element_add_pad(bin, *ghost);
  return PadPtr(GST_PAD(gst_object_ref(*ghost)));
}

}  // namespace

Result<std::string> resolve_rtp_host(const std::string& host, const std::string& field) {
  using namespace std::chrono_literals;
  using srt_endpoint::SrtEndpointError;
  constexpr auto kBudget = 2000ms;
  const auto role = srt_endpoint::SrtEndpointRole::Destination;
  std::optional<SrtEndpointError> failure;
  // Parsing has three outcomes: an error for malformed text, a value for an IP literal, which
  // returns without a lookup, and an empty value for a name that must be resolved.
  auto literal = srt_endpoint::parse_ip_literal(host, role);
  if (!literal) {
    failure = literal.error();
  } else if (literal.value()) {
    return literal.value()->text;
  } else {
    auto resolved = srt_endpoint::resolve_srt_host(host, role, kBudget, kBudget);
    if (resolved) return resolved.value();
    failure = resolved.error();
  }
  struct Show {
    const std::string& field;
    std::string operator()(const SrtEndpointError::Malformed& e) const {
      return fmt::format("Invalid {}: {}", field, e.detail);
    }
    std::string operator()(const SrtEndpointError::ResolveTimeout& e) const {
      return fmt::format("{} \"{}\" did not resolve within {}ms", field, e.host, e.timeout_ms);
    }
    std::string operator()(const SrtEndpointError::Unresolvable& e) const {
      return fmt::format("{} \"{}\" could not be resolved: {}", field, e.host, e.error);
    }
  };
  // Both paths that reach this point have set failure, so the dereference holds.
  return Error(std::visit(Show{field}, failure->variant()));
}

// Bad entries are skipped rather than reported, and a missing or non-array key gives an empty
// list. Ports 5004, 5004 and 70000 yield one target, 5004, which keeps the ssrc of its first
// entry.
std::vector<RtpTarget> read_rtp_targets(const Params& p, const char* key) {
  std::vector<RtpTarget> out;
  auto it = p.find(key);
  if (it == p.end() || !it->is_array()) return out;
  std::set<int> seen;
  for (const auto& t : *it) {
    if (!t.is_object()) continue;
    auto port = params::get_u64(t, "port");
    if (!port || *port < 1 || *port > 65535) continue;
    if (!seen.insert(static_cast<int>(*port)).second) continue;
    RtpTarget target{static_cast<int>(*port), 0};
    if (auto ssrc = params::get_u64(t, "ssrc")) target.ssrc = static_cast<std::uint32_t>(*ssrc);
    out.push_back(target);
  }
  return out;
}

Result<VexorRtpParams> read_vexor_rtp_keys(const Params& p, const std::string& consumer_id, const std::string& tag,
                                           const std::string& bin_prefix, const std::string& tee_prefix) {
  auto host = params::opt_string(p, "host");
  if (!host) return host.error();
  auto kbps = params::opt_u64(p, "bitrateKbps");
  if (!kbps) return kbps.error();
  VexorRtpParams vp;
  vp.consumer_id = consumer_id;
  vp.tag = tag;
  vp.bin_name = bin_prefix + "vexor_bin_" + consumer_id;
  vp.video_tee_name = tee_prefix + "vexor_vtee_" + consumer_id;
  vp.audio_tee_name = tee_prefix + "vexor_atee_" + consumer_id;
  vp.host = host->value_or("127.0.0.1");
  // A bitrate of 0 is raised to 1 kbit/s. The encoder code divides bits per second by 1000, so
  // anything lower would reach the encoder as 0.
  vp.bitrate_kbps = std::max<std::uint64_t>(kbps->value_or(2500), 1);
  vp.video_targets = read_rtp_targets(p, "videoTargets");
  vp.audio_targets = read_rtp_targets(p, "audioTargets");
  return vp;
}

Result<VexorRtpBin> build_vexor_rtp_bin(const VexorRtpParams& params) {
  // The copy takes the resolved host, and both Branch objects point into it, so it has to live
  // until the function returns.
  VexorRtpParams p = params;
  auto host = resolve_rtp_host(p.host, "host");
  if (!host) return host.error();
  p.host = std::move(*host);
  VexorRtpBin out;
  out.bin = encoding::adopt_element(gst_bin_new(p.bin_name.c_str()));
  GstElement* bin = out.bin.get();
  const std::uint64_t kbps = std::max<std::uint64_t>(p.bitrate_kbps, 1);
  Branch video{true, &p.video_tee_name, &p.video_targets};
  Branch audio{false, &p.audio_tee_name, &p.audio_targets};

  // A medium without targets is left out unless both branches are asked for. In that case its tee
  // has no outputs and relies on allow-not-linked.
  if (p.build_both_branches || !p.video_targets.empty()) {
    auto enc = encoding::create_video_encoder("low-latency-live", "h264", kbps * 1000, nullptr);
    if (!enc) return Error(fmt::format("{} Vexor video encoder creation failed: {}", p.tag, enc.error().full_text()));
    if (p.video_raw_caps) {
      for (auto& e : enc->elements) {
        GstElementFactory* f = gst_element_get_factory(e.get());
        // Only the first capsfilter is changed. In the encoder chain that is the raw format filter
        // ahead of the encoder.
        if (f && std::string_view(GST_OBJECT_NAME(f)) == "capsfilter") {
          encoding::CapsPtr caps(gst_caps_from_string(p.video_raw_caps->c_str()));
          if (!caps) return Error(fmt::format("{} Vexor raw caps do not parse: {}", p.tag, *p.video_raw_caps));
          g_object_set(e.get(), "caps", caps.get(), nullptr);
          break;
        }
      }
    }
    if (auto r = build_branch(bin, std::move(enc->elements), p, video); !r) return r.error();
  }
  if (p.build_both_branches || !p.audio_targets.empty()) {
    auto enc = encoding::create_audio_encoder("opus", 128000);
    if (!enc) return Error(fmt::format("{} Vexor audio encoder creation failed: {}", p.tag, enc.error().full_text()));
    if (auto r = build_branch(bin, std::move(*enc), p, audio); !r) return r.error();
  }
  if (video.queue) {
    auto g = ghost_on(bin, video.queue, "video_sink", "vexor v_queue sink pad");
    if (!g) return g.error();
    out.video_sink = std::move(*g);
    // The caller gets its own reference to the video tee, separate from the one the bin holds.
    out.video_tee.reset(GST_ELEMENT(gst_object_ref(video.tee)));
  }
  if (audio.queue) {
    auto g = ghost_on(bin, audio.queue, "audio_sink", "vexor a_queue sink pad");
    if (!g) return g.error();
    out.audio_sink = std::move(*g);
  }
  return out;
}

}  // namespace zentor::output_consumer
