// The test's own WebRTC peer: a webrtcbin in a launched pipeline that makes
// or answers an offer. Everything it wants to send to the worker (offer,
// answer, candidates) waits in a queue the test drains into commands.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace zentor::testing::webrtc_peer {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Sends H.264 video (and Opus audio) from the test card to whoever answers.
inline std::string sender_description(const std::string& encoding = "H264", const std::string& raw =
                                          "video/x-raw,width=320,height=240,framerate=25/1") {
  // Any value other than "H264" selects the VP8 branch. The caps after each payloader give
  // webrtcbin the codec and payload type for its media section. config-interval=-1 repeats SPS and
  // PPS with every IDR frame, so a receiver that joins late can start decoding. With
  // key-int-max=30 and the default 25 fps, that is at most 30/25 = 1.2 s away.
  std::string enc = encoding == "H264"
                        ? "x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast key-int-max=30 bitrate=800 ! "
                          "rtph264pay config-interval=-1 pt=96 ! "
                          "application/x-rtp,media=video,encoding-name=H264,payload=96"
                        : "vp8enc deadline=1 ! rtpvp8pay pt=96 ! application/x-rtp,media=video,encoding-name=VP8,payload=96";
  // The name "peer" is what the Peer constructor looks up, and each "peer." at the end of a branch
  // requests a new sink pad on that webrtcbin. raw is spliced in directly after the source, so it
  // must be a caps string. max-bundle puts audio and video on one transport, hence the distinct
  // payload types 96 and 97.
  return "webrtcbin name=peer bundle-policy=max-bundle "
         "videotestsrc name=src is-live=true pattern=ball ! " + raw + " ! videoconvert ! queue ! " +
         enc +
         " ! peer. "
         "audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=97 ! "
         "application/x-rtp,media=audio,encoding-name=OPUS,payload=97 ! peer.";
}

// Signal and promise callbacks run on GStreamer's threads while the test calls in from its own, so
// outgoing messages pass through a locked queue and the frame counters are atomic. The usual order
// is to construct, set media_handler if wanted, play(), then either make_offer() or set_remote()
// with an offer, and keep draining next_outgoing().
class Peer {
 public:
  explicit Peer(const std::string& description) {
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &err);
    if (err) {  // the peer then never offers nor answers
      std::fprintf(stderr, "test peer: %s: %s\n", description.c_str(), err->message);
      g_error_free(err);
      if (pipeline_) gst_object_unref(pipeline_);
      // webrtc_ is still null here as well, so the destructor has nothing left to release.
      pipeline_ = nullptr;
      return;
    }
    if (!GST_IS_PIPELINE(pipeline_)) {  // a lone element comes back as itself
      GstElement* pipe = gst_pipeline_new(nullptr);
      gst_bin_add(GST_BIN(pipe), pipeline_);
      pipeline_ = pipe;
    }
    // Returns a reference of our own, which the destructor drops. The signals below are connected
    // before play(), so no candidate or pad can be missed.
    webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "peer");
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_candidate), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad), this);
  }
  ~Peer() {
    if (pipeline_ && webrtc_) {
      // GStreamer requires elements to be in NULL before their last reference goes. Going there
      // also stops the streaming threads, whose callbacks hold a raw pointer to this object.
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(webrtc_);
      gst_object_unref(pipeline_);
    }
  }
  // Callbacks are registered with this object's address, so a copy would never receive them and
  // would release the same references twice.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void play() { gst_element_set_state(pipeline_, GST_STATE_PLAYING); }
  GstElement* pipeline() const { return pipeline_; }
  // Takes incoming media pads instead of the default decode-and-count.
  std::function<void(GstPad*)> media_handler;
  GstElement* webrtcbin() const { return webrtc_; }

  // Call this before make_offer() if the offer is to carry the data channel's section. Only the
  // returned reference is dropped.
  void create_data_channel(const char* label) {
    GObject* ch = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label, nullptr, &ch);
    if (ch) g_object_unref(ch);
  }

  // Makes an offer; it lands in the outgoing queue as {"type":"offer",...}.
  void make_offer() {
    // "offer" serves twice in on_description: as the field to read from the promise's reply and as
    // the "type" of the queued message.
    GstPromise* p = gst_promise_new_with_change_func(on_description, new Ctx{this, "offer"}, Ctx::destroy);
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p);
  }

  // Applies the worker's SDP; an offer is answered into the queue.
  void set_remote(const std::string& type, const std::string& sdp) {
    // The session description takes ownership of msg, so freeing desc below frees both.
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()), static_cast<guint>(sdp.size()), msg);
    auto* desc = gst_webrtc_session_description_new(
        type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    // An answer can only be created once the remote offer has been applied, so an offer gets a
    // promise whose callback goes on to create it. Any other type is treated as an answer, needs
    // no follow-up, and is kept for remote_answer().
    GstPromise* p = type == "offer" ? gst_promise_new_with_change_func(on_remote_offer, this, nullptr) : nullptr;
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    gst_webrtc_session_description_free(desc);
    if (p == nullptr) remote_answer_ = sdp;
  }

  void add_candidate(unsigned mline, const std::string& candidate) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
  }

  // The next message for the worker, if any.
  std::optional<Json> next_outgoing() {
    std::lock_guard lk(mu_);
    if (out_.empty()) return std::nullopt;
    Json j = out_.front();
    out_.pop_front();
    return j;
  }

  std::string remote_answer() const { return remote_answer_; }
  // Decoded video frames (answering peer) so far, and the size of the last.
  int frames() const { return frames_.load(); }
  std::pair<int, int> frame_size() const { return {width_.load(), height_.load()}; }
  // Success can show as either "connected" or "completed", so a waiting test should accept both.
  // New, checking, failed and closed all read as "other".
  std::string ice_state() const {
    GstWebRTCICEConnectionState s{};
    g_object_get(webrtc_, "ice-connection-state", &s, nullptr);
    return s == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED   ? "connected"
           : s == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED ? "completed"
                                                            : "other";
  }

 private:
  // Belongs to the promise, which calls destroy when it is itself freed.
  struct Ctx {
    Peer* self;
    std::string type;
    static void destroy(gpointer p) { delete static_cast<Ctx*>(p); }
  };

  void push(Json j) {
    std::lock_guard lk(mu_);
    out_.push_back(std::move(j));
  }

  static void on_description(GstPromise* promise, gpointer data) {
    auto* ctx = static_cast<Ctx*>(data);
    Peer* self = ctx->self;
    // Copied because unreferencing the promise below can free ctx. desc survives that too, since
    // gst_structure_get hands out a copy of the boxed value, which is freed at the end.
    std::string type = ctx->type;
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply) gst_structure_get(reply, type.c_str(), GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    gst_promise_unref(promise);
    if (!desc) return;
    g_signal_emit_by_name(self->webrtc_, "set-local-description", desc, nullptr);
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    // The text comes from the description as created, so candidates gathered afterwards are not in
    // it and reach the queue as separate messages through on_candidate.
    self->push({{"type", type}, {"sdp", text}});
    g_free(text);
    gst_webrtc_session_description_free(desc);
  }

  static void on_remote_offer(GstPromise* promise, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    gst_promise_unref(promise);
    GstPromise* p = gst_promise_new_with_change_func(on_description, new Ctx{self, "answer"}, Ctx::destroy);
    g_signal_emit_by_name(self->webrtc_, "create-answer", nullptr, p);
  }

  static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    // An empty candidate only marks the end of gathering, so it is not forwarded.
    if (candidate && *candidate) static_cast<Peer*>(data)->push({{"type", "candidate"}, {"candidate", candidate},
                                                                  {"sdpMLineIndex", mline}});
  }

  // Incoming media (answering peer): video is decoded and counted, the rest
  // dropped.
  static void on_pad(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<Peer*>(data);
    // webrtcbin also announces its own sink pads, such as those the sending branches request. Only
    // source pads carry received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    if (self->media_handler) {
      self->media_handler(pad);
      return;
    }
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // Caps may not be fixed yet when the pad appears, so what the pad could carry is used instead.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    const char* media = gst_structure_get_string(st, "media");
    const char* enc = gst_structure_get_string(st, "encoding-name");
    // media and enc point into the caps, so both are evaluated before the caps are released.
    std::string encoding = enc ? enc : "";
    bool video = media && std::string(media) == "video";
    gst_caps_unref(caps);
    // An Opus pad, for example, yields an empty string here and ends in the plain fakesink, as
    // does video in a codec other than these two. Such pads never raise frames().
    std::string decode = encoding == "H264" ? "rtph264depay ! h264parse ! avdec_h264"
                         : encoding == "VP8" ? "rtpvp8depay ! vp8dec"
                                             : "";
    GstElement* bin = gst_parse_bin_from_description(
        (video && !decode.empty() ? "queue ! " + decode + " ! videoconvert ! fakesink name=vsink sync=false"
                                  : std::string("queue ! fakesink sync=false"))
            .c_str(),
        TRUE, nullptr);
    // The bin has to be in the pipeline before linking, because pads link only within a common
    // hierarchy. Its state is synced because a bin added to a running pipeline does not start by
    // itself. The "sink" pad is the ghost pad that the TRUE above asked for.
    gst_bin_add(GST_BIN(self->pipeline_), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
    if (video && !decode.empty()) {
      GstElement* vs = gst_bin_get_by_name(GST_BIN(bin), "vsink");
      GstPad* vp = gst_element_get_static_pad(vs, "sink");
      // The probe sits behind the decoder, so frames() counts pictures actually decoded, not
      // packets received. The size is read again for each buffer, so a change of resolution
      // mid-stream shows up, and it is stored before the count rises, so a test that sees a new
      // frame also finds a size.
      gst_pad_add_probe(vp, GST_PAD_PROBE_TYPE_BUFFER,
                        [](GstPad* pad, GstPadProbeInfo*, gpointer d) -> GstPadProbeReturn {
                          auto* me = static_cast<Peer*>(d);
                          if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
                            int w = 0, h = 0;
                            gst_structure_get_int(gst_caps_get_structure(caps, 0), "width", &w);
                            gst_structure_get_int(gst_caps_get_structure(caps, 0), "height", &h);
                            me->width_ = w;
                            me->height_ = h;
                            gst_caps_unref(caps);
                          }
                          me->frames_++;
                          return GST_PAD_PROBE_OK;
                        },
                        self, nullptr);
      gst_object_unref(vp);
      gst_object_unref(vs);
    }
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  std::mutex mu_;
  std::deque<Json> out_;
  std::string remote_answer_;
  std::atomic<int> frames_{0};
  std::atomic<int> width_{0}, height_{0};
};

}  // namespace zentor::testing::webrtc_peer
