/*
 * Relays RTP from loopback UDP ports to a target host, one GStreamer pipeline per bridge id, with
 * H.264 video and optional Opus audio unpacked and packed again on the way. A create request
 * checks its ports, builds each path, binds its receiver and then starts the pipeline; a failure
 * after the pipeline exists stops it again. Bridges live in one process-wide table. Its lock
 * covers only taking and storing them, since stopping one can take about two seconds.
 */
#include "zentor/inputs/rtp_bridge.h"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "zentor/core/bounded_stop.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/log.h"
#include "zentor/core/session_table.h"
#include "zentor/encoding/gst_owners.h"

namespace zentor::rtp_bridge {

namespace {

using encoding::ElementPtr;

// Bound for one pipeline stop. Waiters add 100 ms, 2.1 s in all, so that a stop ending right at
// the bound can still deliver its result.
constexpr auto kStopLimit = std::chrono::seconds(2);

struct RtpBridge {
  std::string id;
  ElementPtr pipeline;  // "rtp_bridge_" + id
  lifecycle::Watch bus_watch;

  // The bounded stop of the pipeline, started (the bus reader ends with it).
  lifecycle::StopHandle start_stop() {
    // The watch moves into shared ownership so that it can live as long as the background stop,
    // which may outlast this object. Afterwards the bridge holds neither watch nor pipeline, so
    // this is called once per bridge.
    auto watch = std::make_shared<lifecycle::Watch>(std::move(bus_watch));
    auto h = lifecycle::stop_pipeline_in_background(pipeline.get(), {"bridge " + id, "[RTP-BRIDGE]", kStopLimit, {}, watch});
    pipeline.reset();
    return h;
  }
  // Static and given the id, because the cleanup of all bridges has only ids and results left when
  // it words its errors.
  static Result<void> outcome(const std::string& id, const Result<void>& r) {
    if (!r) {
      return Error(fmt::format("bridge {} failed to stop: state change to NULL failed", id), {r.error().full_text()});
    }
    return ok();
  }
  // Sets the pipeline to NULL, within the bound.
  Result<void> stop() {
    auto h = start_stop();
    h.wait_until(std::chrono::steady_clock::now() + kStopLimit + std::chrono::milliseconds(100));
    return outcome(id, h.result());
  }
};

using BridgeTable = lifecycle::SessionTable<RtpBridge>;

BridgeTable& table() {
  static BridgeTable t;
  return t;
}

// A port key: absent or not an unsigned integer is `missing`; an integer
// outside 1-65535 is refused naming the key.
Result<int> port(const Params& p, const char* key, const std::string& missing) {
  // The range is checked on the 64-bit value, before the narrowing to int: 0 and 65536 are
  // refused, 1 and 65535 pass.
  auto v = params::get_u64(p, key);
  if (!v) return Error(missing);
  if (*v < 1 || *v > 65535) return Error(fmt::format("Invalid {}: a port must be an integer from 1 to 65535", key));
  return static_cast<int>(*v);
}

// Echoes a request value in the reply with no range check. A video-only bridge that was given no
// audioPort thus answers null for it.
Json port_or_null(const Params& p, const char* key) {
  auto v = params::get_u64(p, key);
  return v ? Json(*v) : Json(nullptr);
}

// One element of a path. The setup runs before the element joins the pipeline; an empty one leaves
// the element's defaults.
struct Stage {
  const char* factory;
  std::function<void(GstElement*)> setup;
};

// Builds, adds and links one path of the bridge; gives its first element.
Result<GstElement*> build_path(GstElement* pipeline, const std::vector<Stage>& stages) {
  // The returned pointer is borrowed, as the pipeline owns the element. On an error the elements
  // added so far stay in the pipeline and go when the caller stops it.
  GstElement* first = nullptr;
  GstElement* prev = nullptr;
  for (const Stage& s : stages) {
    GstElement* e = gst_element_factory_make(s.factory, nullptr);
    if (!e) return Error(fmt::format("Failed to create element '{}'", s.factory));
    if (s.setup) s.setup(e);
    if (!gst_bin_add(GST_BIN(pipeline), e)) return Error(fmt::format("Failed to add element '{}'", s.factory));
    if (prev && !gst_element_link(prev, e)) {
      return Error(fmt::format("Failed to link {} -> {}", GST_OBJECT_NAME(prev), GST_OBJECT_NAME(e)));
    }
    if (!first) first = e;
    prev = e;
  }
  return first;
}

// The receiving end: bound to the loopback address only, so that no other
// host can inject a stream into the relay, and never sharing its port, so
// that a second receiver cannot take the first one's stream.
Stage receiver(int listen_port, const char* caps) {
  // The lambda stores the caps pointer, not the text, so pass a string literal. udpsrc cannot tell
  // what its packets carry, so the caps must name the media, clock rate and payload type for the
  // elements behind it.
  return {"udpsrc", [listen_port, caps](GstElement* e) {
            GstCaps* c = gst_caps_from_string(caps);
            g_object_set(e, "address", "127.0.0.1", "port", listen_port, "reuse", FALSE, "do-timestamp", TRUE,
                         "retrieve-sender-address", FALSE, "caps", c, nullptr);
            gst_caps_unref(c);
          }};
}

// Opens the receiver's socket (udpsrc binds on its way to READY), so that a
// port another socket holds is refused naming the key.
Result<void> bind_receiver(GstElement* udpsrc, const char* key, int listen_port) {
  // Called right after each path is built and before PLAYING, so that a taken port gives an error
  // with its key instead of a general start failure. If the video and audio source ports are both
  // 5004, the audio one is refused here.
  if (gst_element_set_state(udpsrc, GST_STATE_READY) != GST_STATE_CHANGE_FAILURE) return ok();
  return Error(fmt::format("{} {} is already in use on 127.0.0.1 (another receiver holds it)", key, listen_port));
}

Stage jitter_buffer() {
  return {"rtpjitterbuffer", [](GstElement* e) {
            // Packets are held for up to 100 ms to put late ones back in order.
            g_object_set(e, "latency", 100u, "drop-on-latency", FALSE, nullptr);
            gst_util_set_object_arg(G_OBJECT(e), "mode", "slave");
          }};
}

Stage sender(const std::string& host, int target_port) {
  return {"udpsink", [host, target_port](GstElement* e) {
            // With sync off, packets leave at once instead of waiting for their clock time. With
            // async off, the sink does not hold back the change to PLAYING until a first packet
            // arrives.
            g_object_set(e, "host", host.c_str(), "port", target_port, "sync", FALSE, "async", FALSE, nullptr);
          }};
}

// Builds and starts the bridge `id` from the request.
Result<std::unique_ptr<RtpBridge>> build_bridge(const std::string& id, const Params& p) {
  auto source_video = port(p, "sourceVideoPort", "Missing sourceVideoPort");
  if (!source_video) return source_video.error();
  const std::string host = params::get_string(p, "targetHost").value_or("127.0.0.1");
  auto target = port(p, "targetPort", "Missing targetPort");
  if (!target) return target.error();
  const bool audio = params::get_bool(p, "needsAudio").value_or(false);
  // 0 stands for no wish: the payloaders then choose their own SSRC.
  const std::uint32_t ssrc = static_cast<std::uint32_t>(params::get_u64(p, "ssrc").value_or(0));

  // The video and target ports are checked before this, so the returns above have no pipeline to
  // stop. From here on, errors go through `fail`.
  auto bridge =
      std::make_unique<RtpBridge>(RtpBridge{id, encoding::adopt_element(gst_pipeline_new(("rtp_bridge_" + id).c_str()))});
  GstElement* pipeline = bridge->pipeline.get();
  log::linef("[native-worker] [RTP-BRIDGE] Creating bridge {} {} -> {}:{} (audio={})", id, *source_video, host,
             *target, audio);
  // Stops the half-built pipeline so that sockets already bound are released. The stop's own
  // result is dropped, because the first error is the one the caller needs.
  auto fail = [&](Error e) -> Result<std::unique_ptr<RtpBridge>> {
    (void)bridge->stop();
    return e;
  };

  // The stream is unpacked to H.264 and packed again, not decoded. Both config-interval settings
  // repeat the SPS and PPS in the stream, so that a receiver joining late can start decoding.
  std::vector<Stage> video{
      receiver(*source_video, "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96"),
      {"queue", {}},
      jitter_buffer(),
      {"rtph264depay", {}},
      {"h264parse", [](GstElement* e) { g_object_set(e, "config-interval", -1, nullptr); }},
      {"rtph264pay",
       [ssrc](GstElement* e) {
         g_object_set(e, "pt", 96u, "config-interval", 1, nullptr);
         gst_util_set_object_arg(G_OBJECT(e), "aggregate-mode", "zero-latency");
         if (ssrc != 0) g_object_set(e, "ssrc", ssrc, nullptr);
       }},
      {"queue", {}},
      sender(host, *target)};
  auto video_in = build_path(pipeline, video);
  if (!video_in) return fail(video_in.error());
  if (auto r = bind_receiver(*video_in, "sourceVideoPort", *source_video); !r) return fail(r.error());

  // The audio keys are checked only when audio is wanted, so a video-only request may leave them
  // out.
  if (audio) {
    auto source_audio = port(p, "sourceAudioPort", "Missing sourceAudioPort for audio bridge");
    if (!source_audio) return fail(source_audio.error());
    auto audio_port = port(p, "audioPort", "Missing audioPort for audio bridge");
    if (!audio_port) return fail(audio_port.error());
    std::vector<Stage> path{
        receiver(*source_audio, "application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=111"),
        {"queue", {}},
        jitter_buffer(),
        {"rtpopusdepay", {}},
        {"rtpopuspay",
         [ssrc](GstElement* e) {
           g_object_set(e, "pt", 111u, nullptr);
           // Audio takes the next number so that the two streams stay distinct: with ssrc 1000,
           // video is sent as 1000 and audio as 1001.
           if (ssrc != 0) g_object_set(e, "ssrc", static_cast<guint>(ssrc + 1u), nullptr);
         }},
        {"queue", {}},
        sender(host, *audio_port)};
    auto audio_in = build_path(pipeline, path);
    if (!audio_in) return fail(audio_in.error());
    if (auto r = bind_receiver(*audio_in, "sourceAudioPort", *source_audio); !r) return fail(r.error());
  }

  // No watch reads the bus yet, so the errors behind a failed start are still queued there and can
  // be added to the reply.
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail(Error(fmt::format("bridge {} failed to start: state change to PLAYING failed", id),
                      lifecycle::queued_errors(pipeline)));
  }
  bridge->bus_watch = lifecycle::log_bus_errors(pipeline, "[RTP-BRIDGE]", id);
  log::linef("[native-worker] [RTP-BRIDGE] Bridge PLAYING {} -> {}:{}", id, host, *target);
  return bridge;
}

}  // namespace

HandlerResult create_bridge(const Params& p) {
  auto id = params::get_string(p, "bridgeId");
  if (!id) return Error("Missing bridgeId");
  // The id is claimed under the lock; the old bridge's stop and the new
  // build run outside it; the new bridge is stored under it again.
  auto& t = table();
  auto lock = t.lock_unclaimed(*id);
  std::unique_ptr<RtpBridge> old = t.take_locked(*id);
  auto made = t.build_locked(lock, *id, [&]() -> Result<std::unique_ptr<RtpBridge>> {
    // A failed stop ends the request before anything new is built: the old pipeline may still hold
    // the source ports, which the receivers do not share.
    if (old) {
      log::linef("[native-worker] [RTP-BRIDGE] Replacing existing bridge {}", *id);
      if (auto r = old->stop(); !r) return r.error();
    }
    return build_bridge(*id, p);
  });
  lock.unlock();
  if (!made) return made.error();
  // The videoPort of the reply is the request's targetPort, where video is sent, and not the
  // sourceVideoPort it is received on.
  return Json{{"audioPort", port_or_null(p, "audioPort")},
              {"bridgeId", *id},
              {"status", "created"},
              {"videoPort", port_or_null(p, "targetPort")}};
}

HandlerResult stop_bridge(const Params& p) {
  auto id = params::get_string(p, "bridgeId");
  if (!id) return Error("Missing bridgeId");
  auto& t = table();
  auto lock = t.lock_unclaimed(*id);
  // Taking the bridge out under the lock makes this call its sole owner, so the slow stop can run
  // after the unlock. An unknown id is answered with a status, not an error.
  std::unique_ptr<RtpBridge> bridge = t.take_locked(*id);
  lock.unlock();
  if (!bridge) return Json{{"bridgeId", *id}, {"status", "not_found"}};
  if (auto r = bridge->stop(); !r) return r.error();
  return Json{{"bridgeId", *id}, {"status", "stopped"}};
}

void cleanup_all_bridges() {
  auto& t = table();
  BridgeTable::Entries taken;
  {
    std::unique_lock lock(t.mu);
    log::line("[native-worker] [RTP-BRIDGE] Cleaning up all RTP bridges...");
    // A bridge still being built or replaced is taken with the others.
    taken = t.take_all(lock);
  }
  // Uses start_stop and not stop, so that the stops overlap and the wait is shared instead of
  // adding up to 2.1 s per bridge. Failures are only logged, since no request is waiting for an
  // answer.
  auto stopped = lifecycle::stop_side_by_side(taken, [](std::unique_ptr<RtpBridge>& b) { return b->start_stop(); },
                                              kStopLimit + std::chrono::milliseconds(100));
  for (const auto& [id, result] : stopped) {
    if (auto r = RtpBridge::outcome(id, result); !r) {
      log::linef("[native-worker] [RTP-BRIDGE] Error stopping bridge {}: {}", id, r.error().full_text());
    }
  }
}

}  // namespace zentor::rtp_bridge
