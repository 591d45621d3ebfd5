// Peer-to-peer sessions: pipeline building, negotiation (the worker offers),
// signalling from the host, statistics every 2 s.
#include "zentor/webrtc/p2p.h"

#include <fmt/format.h>
#include <gst/sdp/sdp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/gst_util.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/session_table.h"
#include "zentor/core/log.h"
#include "zentor/core/param_reader.h"
#include "zentor/encoding/encoders.h"

namespace zentor::p2p {

namespace {

using webrtc::add_all;
using webrtc::ElementPtr;
using webrtc::IdRef;
using webrtc::keep;
using webrtc::link_all;
using webrtc::make;
using webrtc::PadPtr;
using webrtc::set_arg;
using Clock = std::chrono::steady_clock;

// The offer, candidates, connection states and statistics all leave through this one envelope, so
// the host can route them by session id and event name.
void emit_signal(const std::string& id, const char* event, Json data) {
  webrtc::emit_json({{"type", "p2p-signal"}, {"sessionId", id}, {"event", event}, {"data", std::move(data)}});
}

// The statistics of one session: a request every 2 s (the first at once),
// from a timer on the bus watch thread, until aborted or until its
// webrtcbin is gone. The reply is summed and sent where the webrtcbin
// answers it, so the timer never waits for it.
class StatsTask {
 public:
  // The state is shared, not owned outright: a pending promise and the timer hold copies, so a
  // reply that arrives after this object is gone still finds valid memory. No timer is started if
  // the first request finds the webrtcbin gone.
  StatsTask(std::string id, GstElement* webrtcbin) : state_(std::make_shared<State>()) {
    state_->id = std::move(id);
    g_weak_ref_init(&state_->bin, webrtcbin);
    if (request(state_)) timer_ = lifecycle::every(std::chrono::seconds(2), [st = state_] { return request(st); });
  }
  ~StatsTask() { abort(); }
  // Once this returns no "stats" event of the session is sent any more.
  void abort() {
    timer_.reset();
    // A report in progress holds this mutex until its event is written, so taking it here waits
    // for that event. Replies that come later see the flag and send nothing.
    std::lock_guard lk(state_->mu);
    state_->aborted = true;
  }

 private:
  struct State {
    std::string id;
    // A GWeakRef must stay at one address between init and clear, which the heap-allocated State
    // guarantees. Being weak, it does not prolong the webrtcbin's life.
    GWeakRef bin;
    std::mutex mu;  // the fields below
    bool aborted = false;
    std::uint64_t prev_bytes = 0;
    Clock::time_point prev_at = Clock::now();
    ~State() { g_weak_ref_clear(&bin); }
  };

  // Asks the webrtcbin for its statistics; false when it is gone.
  static bool request(const std::shared_ptr<State>& st) {
    // The weak reference yields a strong one, which keeps the webrtcbin alive until the signal has
    // been emitted.
    ElementPtr bin(static_cast<GstElement*>(g_weak_ref_get(&st->bin)));
    if (!bin) return false;
    GstPromise* promise = gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
          // The promise has already settled when this callback runs, so the wait returns at once.
          // An interrupted or expired promise produces no event.
          if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return;
          const GstStructure* reply = gst_promise_get_reply(promise);
          if (!reply || gst_structure_n_fields(reply) == 0) return;
          report(**static_cast<std::shared_ptr<State>*>(data), reply);
        },
        new std::shared_ptr<State>(st), [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    g_signal_emit_by_name(bin.get(), "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    return true;
  }

  static void report(State& st, const GstStructure* reply) {
    StatsSums s = sum_stats(reply);
    std::lock_guard lk(st.mu);
    if (st.aborted) return;
    auto now = Clock::now();
    double secs = std::chrono::duration<double>(now - st.prev_at).count();
    std::uint64_t bitrate = 0;
    // The comparison guards the unsigned subtraction: if the total falls, for instance because a
    // stream has left the reply, the rate is 0 and not a wrapped huge number. With 500,000 more
    // bytes after 2 s, the result is 500,000 * 8 / 2 = 2,000,000 bit/s.
    if (secs > 0 && s.bytes_sent > st.prev_bytes) {
      bitrate = static_cast<std::uint64_t>(static_cast<double>(s.bytes_sent - st.prev_bytes) * 8.0 / secs);
    }
    st.prev_bytes = s.bytes_sent;
    st.prev_at = now;
    // Sent with the mutex still held; abort() relies on this for its promise that nothing follows
    // it.
    emit_signal(st.id, "stats",
                {{"bitrate", bitrate},
                 {"bytesSent", s.bytes_sent},
                 {"packetsLost", s.packets_lost},
                 {"packetsSent", s.packets_sent},
                 {"rttMs", s.rtt_ms ? Json(*s.rtt_ms) : Json(nullptr)}});
  }

  std::shared_ptr<State> state_;
  lifecycle::Watch timer_;
};

constexpr auto kStopLimit = std::chrono::seconds(5);

// Lets a webrtcbin finish the operations it has queued, at most `limit`:
// it runs them in order on its own thread, so the answer to a statistics
// request comes after them. A local description still being set when the
// pipeline stops makes its transports after the stop, and those stay
// running (their sockets open) when the webrtcbin is gone.
void finish_queued(GstElement* webrtcbin, std::chrono::milliseconds limit) {
  // The callback works on its own heap copy, so an answer arriving after the limit does not touch
  // this stack frame. It ignores the promise's result, because any outcome shows that the queue
  // has got this far.
  lifecycle::Completion answered;
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) { static_cast<lifecycle::Completion*>(data)->set(); },
      new lifecycle::Completion(answered), [](gpointer data) { delete static_cast<lifecycle::Completion*>(data); });
  g_signal_emit_by_name(webrtcbin, "get-stats", nullptr, promise);
  gst_promise_unref(promise);
  // Running out of time is not treated as an error; the caller goes on to stop the pipeline either
  // way.
  answered.wait_for(limit);
}

struct P2pSession {
  std::string id;
  Clock::time_point created = Clock::now();
  ElementPtr pipeline;
  // A second reference to an element that the pipeline also holds, so signalling and the stop can
  // reach it directly. It is null if the build failed before the webrtcbin was made.
  ElementPtr webrtcbin;
  std::unique_ptr<StatsTask> stats;
  lifecycle::Watch bus_watch;

  // The statistics end, the webrtcbin finishes what it has queued, then the
  // pipeline's bounded stop starts (the bus reader ends with it).
  lifecycle::StopHandle start_stop() {
    stats.reset();
    GstState current = GST_STATE_NULL;
    // A timeout of 0 reads the present state without waiting. With no webrtcbin, `current` stays
    // at NULL, which also keeps the null pointer away from finish_queued.
    if (webrtcbin) gst_element_get_state(webrtcbin.get(), &current, nullptr, 0);
    // A webrtcbin that never started has nothing queued.
    if (current >= GST_STATE_READY) finish_queued(webrtcbin.get(), std::chrono::seconds(2));
    // The watch moves into a shared holder because the session object may be destroyed while the
    // background stop is still running.
    auto watch = std::make_shared<lifecycle::Watch>(std::move(bus_watch));
    auto h = lifecycle::stop_pipeline_in_background(pipeline.get(), {"P2P session", "[P2P]", kStopLimit, {}, watch});
    // These references go only after the stop has been started with the pipeline. The null
    // pipeline then tells the destructor that there is nothing left to stop.
    webrtcbin.reset();
    pipeline.reset();
    return h;
  }
  // Covers a session dropped without an explicit stop, above all one whose build returned early:
  // the elements already in the pipeline are still shut down.
  ~P2pSession() {
    if (pipeline) start_stop();
  }
};

// Sessions by id; ids being built outside the lock are claimed.
using P2pSessionTable = lifecycle::SessionTable<P2pSession>;
P2pSessionTable& table() {
  // Built on first use, and C++ makes that initialisation thread-safe.
  static P2pSessionTable t;
  return t;
}

Result<GstElement*> add_udp_source(std::vector<ElementPtr>& made, std::uint64_t port, const char* caps) {
  return webrtc::loopback_udpsrc(made, port, caps, "udpsrc not found");
}


// Connects one video input to the switch. A lower priority number wins, so an ingest at 0 is shown
// while it delivers and the test card at 1 fills in when it does not. The priority is set before
// linking, so it holds from the first buffer.
Result<void> link_to_fallback(GstElement* tail, GstElement* fallback, guint priority, const char* failure) {
  PadPtr pad(gst_element_request_pad_simple(fallback, "sink_%u"));
  if (!pad) return Error(failure);
  g_object_set(pad.get(), "priority", priority, nullptr);
  PadPtr out(gst_element_get_static_pad(tail, "src"));
  return webrtc::link_pads(out.get(), pad.get(), failure);
}

// The link call itself requests a sink pad from the webrtcbin and puts a filter with these caps in
// between. The caps tell the webrtcbin the media kind, codec and payload number to offer.
Result<void> link_to_webrtc(GstElement* queue, GstElement* webrtc, const char* caps, const char* failure) {
  gst::CapsPtr c(gst_caps_from_string(caps));
  if (!gst_element_link_filtered(queue, webrtc, c.get())) return Error(failure);
  return ok();
}

// The raw tail every video input ends in: convert, scale, I420.
Result<std::vector<GstElement*>> raw_tail(std::vector<ElementPtr>& made, const std::string& caps) {
  // The three elements stay owned by `made`; the returned list gives their link order. The ingests
  // pass caps that fix just the pixel format, while the test card's caps also fix size and frame
  // rate.
  WEBRTC_TRY_ELEMENT(conv, keep(made, make("videoconvert", "videoconvert not found")));
  WEBRTC_TRY_ELEMENT(scale, keep(made, make("videoscale", "videoscale not found")));
  WEBRTC_TRY_ELEMENT(filter, keep(made, make("capsfilter", "capsfilter not found")));
  webrtc::set_caps(filter, caps.c_str());
  return std::vector<GstElement*>{conv, scale, filter};
}

// Asks for an offer and returns; the rest happens in the promise callback, which sets the offer as
// the local description and sends it to the host. The context copies the id because the handler's
// IdRef may be freed before the answer comes, and refers to the webrtcbin weakly so a pending
// request does not keep it alive.
void on_negotiation_needed(GstElement* bin, IdRef* ref) {
  log::linef("[native-worker] [P2P] Negotiation needed for {}", ref->id);
  struct Ctx {
    std::string id;
    GWeakRef bin;
  };
  auto* ctx = new Ctx{ref->id, {}};
  g_weak_ref_init(&ctx->bin, bin);
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        // The id and a strong reference are taken out of the context first, since releasing the
        // promise below destroys it.
        const std::string id = c->id;
        ElementPtr webrtc(static_cast<GstElement*>(g_weak_ref_get(&c->bin)));
        GstWebRTCSessionDescription* offer = nullptr;
        if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
          const GstStructure* reply = gst_promise_get_reply(p);
          if (reply && gst_structure_has_field_typed(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION)) {
            // This hands back a copy of the description, so it outlives the promise and has to be
            // freed on both paths out of the callback.
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
          }
        }
        gst_promise_unref(p);  // frees `c`
        if (!offer || !webrtc) {
          if (offer) gst_webrtc_session_description_free(offer);
          return;
        }
        GstPromise* local = gst_promise_new();
        // Queued before the offer is sent. The webrtcbin runs its operations in order, so the
        // remote answer, however quick, is applied after the local description. The promise is not
        // waited on.
        g_signal_emit_by_name(webrtc.get(), "set-local-description", offer, local);
        gst_promise_unref(local);
        gst::CharPtr text(gst_sdp_message_as_text(offer->sdp));
        emit_signal(id, "offer", {{"sdp", text ? text.get() : ""}});
        gst_webrtc_session_description_free(offer);
      },
      ctx,
      [](gpointer data) {
        auto* c = static_cast<Ctx*>(data);
        g_weak_ref_clear(&c->bin);
        delete c;
      });
  GstStructure* options = gst_structure_new_empty("options");
  // The creator's reference to the promise is left for the callback to release, so there is no
  // unref here, unlike after the other signal emissions.
  g_signal_emit_by_name(bin, "create-offer", options, promise);
  gst_structure_free(options);
}

// Builds from the output backwards: switch, encoder and webrtcbin first, then the inputs, then
// audio, the handlers and the start. Each group of elements is owned by `made` until the pipeline
// has taken its own references, and is linked after that. On an early return `s` is destroyed, and
// its destructor stops whatever exists by then.
Result<std::unique_ptr<P2pSession>> create_p2p_session(const std::string& id, const Params& p) {
  log::linef("[native-worker] [P2P] Creating session {}", id);
  const std::uint64_t width = params::get_u64(p, "width").value_or(1280);
  const std::uint64_t height = params::get_u64(p, "height").value_or(720);
  const std::uint64_t framerate = params::get_u64(p, "framerate").value_or(30);
  const std::uint64_t bitrate = params::get_u64(p, "bitrate").value_or(2000000);
  // Any codec text other than "h264" selects VP8.
  const bool h264 = params::get_string(p, "codec").value_or("vp8") == "h264";
  const auto ndi_name = params::get_string(p, "ndiSourceName");
  const Json empty = Json::object();
  auto rit = p.find("rtpIngest");
  // A missing or non-object "rtpIngest" reads as an empty object, so both ports come out absent
  // and the session falls back to its other inputs.
  const Json& rtp = (rit != p.end() && rit->is_object()) ? *rit : empty;
  const auto video_port = params::get_u64(rtp, "videoPort");
  const auto audio_port = params::get_u64(rtp, "audioPort");
  std::string vcodec = params::get_string(rtp, "videoCodec").value_or("h264");
  const bool h265_in = vcodec == "h265" || vcodec == "hevc";
  const bool test_card_only = params::get_bool(p, "useTestCard").value_or(false);
  const std::string pattern = params::get_string(p, "testCardPattern").value_or("smpte");

  auto s = std::make_unique<P2pSession>();
  s->id = id;
  s->pipeline = gst::adopt_element(gst_pipeline_new(("p2p_" + id).c_str()));
  GstElement* pipe = s->pipeline.get();
  std::vector<ElementPtr> made;

  WEBRTC_TRY_ELEMENT(fallback, keep(made, make("fallbackswitch",
                                      "fallbackswitch element not found — the P2P video switch is not installed")));
  // The timeout is in nanoseconds, so this is 10 s without input before the switch changes over.
  // The cast matters: g_object_set is variadic and reads exactly the width of the property's type.
  g_object_set(fallback, "timeout", static_cast<guint64>(10'000'000'000ULL), nullptr);
  // The encoder hangs behind the switch, so it sees one continuous input and needs no relinking
  // when the active source changes.
  std::vector<GstElement*> video{fallback};
  if (h264) {
    Json opts = {{"prefer_hardware", false}};
    auto enc = encoding::create_video_encoder("low-latency-live", "h264", bitrate, &opts);
    if (!enc) return Error(fmt::format("[P2P] Encoder creation failed: {}", enc.error().full_text()));
    // The encoder may consist of several elements; their order in the list is kept as their link
    // order.
    for (auto& e : enc->elements) {
      made.push_back(std::move(e));
      video.push_back(made.back().get());
    }
    WEBRTC_TRY_ELEMENT(pay, keep(made, make("rtph264pay", "rtph264pay not found")));
    set_arg(pay, "aggregate-mode", "zero-latency");
    video.push_back(pay);
  } else {
    WEBRTC_TRY_ELEMENT(enc, keep(made, make("vp8enc", "vp8enc not found")));
    // The settings favour speed over compression: a deadline of 1 microsecond asks for the fastest
    // encode, and a high cpu-used lowers the effort per frame.
    g_object_set(enc, "deadline", static_cast<gint64>(1), "target-bitrate", static_cast<gint>(bitrate), "cpu-used", 8,
                 nullptr);
    WEBRTC_TRY_ELEMENT(pay, keep(made, make("rtpvp8pay", "rtpvp8pay not found")));
    video.insert(video.end(), {enc, pay});
  }
  WEBRTC_TRY_ELEMENT(vq, keep(made, make("queue", "queue not found")));
  video.push_back(vq);

  log::line("[native-worker] [P2P] Creating webrtcbin element");
  // Looked up by hand instead of through make(), so a missing plugin and a failed instantiation
  // give different errors and the pad templates can be logged.
  GstElementFactory* factory = gst_element_factory_find("webrtcbin");
  if (factory == nullptr) return Error("webrtcbin element factory not found - plugin not loaded");
  log::linef("[native-worker] [P2P] webrtcbin factory found: {}", GST_OBJECT_NAME(factory));
  GstElement* wb = gst_element_factory_create(factory, "webrtc");
  if (wb == nullptr) {
    gst_object_unref(factory);
    return Error("Failed to create webrtcbin element");
  }
  s->webrtcbin = gst::adopt_element(wb);
  // All media share one transport, so audio and video need a single ICE connection.
  set_arg(wb, "bundle-policy", "max-bundle");
  log::line("[native-worker] [P2P] webrtcbin created successfully");
  const GList* templates = gst_element_factory_get_static_pad_templates(factory);
  log::linef("[native-worker] [P2P] webrtcbin has {} pad templates", g_list_length(const_cast<GList*>(templates)));
  for (const GList* l = templates; l; l = l->next) {
    auto* t = static_cast<GstStaticPadTemplate*>(l->data);
    const char* presence = t->presence == GST_PAD_ALWAYS ? "Always" : t->presence == GST_PAD_SOMETIMES ? "Sometimes"
                                                                                                         : "Request";
    log::linef("[native-worker] [P2P]   - {} ({})", t->name_template, presence);
  }
  // Released only now because the template list read above belongs to the factory.
  gst_object_unref(factory);

  WEBRTC_TRY(add_all(pipe, webrtc::raw(made), "add P2P video elements"));
  WEBRTC_TRY(add_all(pipe, {wb}, "add webrtcbin"));
  // The pipeline keeps the elements alive from here, so the raw pointers in `video` remain usable.
  // Clearing also stops the next add_all group from offering these elements a second time.
  made.clear();
  WEBRTC_TRY(link_all(video, "link P2P video chain"));
  WEBRTC_TRY(link_to_webrtc(vq, wb,
                     h264 ? "application/x-rtp,media=video,encoding-name=H264,payload=96"
                          : "application/x-rtp,media=video,encoding-name=VP8,payload=96",
                     "Failed to link RTP video to webrtcbin"));

  const std::string i420 = "video/x-raw,format=I420";
  // RTP comes before NDI: with both a videoPort and an ndiSourceName, the NDI name is ignored.
  // "useTestCard" rules out both.
  if (!test_card_only && video_port) {
    // Bare UDP packets do not say what they carry, so the caps have to state codec, clock rate and
    // payload number for the depayloader.
    const char* caps = h265_in ? "application/x-rtp,media=video,clock-rate=90000,encoding-name=H265,payload=96"
                               : "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96";
    WEBRTC_TRY_ELEMENT(src, add_udp_source(made, *video_port, caps));
    WEBRTC_TRY_ELEMENT(jb, keep(made, make("rtpjitterbuffer", "rtpjitterbuffer not found")));
    // Holds packets for up to 200 ms so that late or reordered ones can take their place; slave
    // mode follows the sender's clock drift.
    g_object_set(jb, "latency", 200, nullptr);
    set_arg(jb, "mode", "slave");
    WEBRTC_TRY_ELEMENT(depay, keep(made, make(h265_in ? "rtph265depay" : "rtph264depay", "RTP depayloader not found")));
    WEBRTC_TRY_ELEMENT(parse, keep(made, make(h265_in ? "h265parse" : "h264parse", "parser not found")));
    auto dec = encoding::create_video_decoder(h265_in ? "h265" : "h264", false);
    if (!dec) return Error(fmt::format("[P2P] Decoder creation failed: {}", dec.error().full_text()));
    made.push_back(std::move(dec->element));
    GstElement* decoder = made.back().get();
    WEBRTC_TRY_ELEMENT(q, keep(made, make("queue", "queue not found")));
    auto tail = raw_tail(made, i420);
    if (!tail) return tail.error();
    std::vector<GstElement*> chain{src, jb, depay, parse, decoder, q};
    chain.insert(chain.end(), tail->begin(), tail->end());
    WEBRTC_TRY(add_all(pipe, chain, "add RTP video input"));
    made.clear();
    WEBRTC_TRY(link_all(chain, "link RTP video input"));
    WEBRTC_TRY(link_to_fallback(chain.back(), fallback, 0, "Failed to request sink_0"));
  } else if (!test_card_only && ndi_name) {
    WEBRTC_TRY_ELEMENT(src, keep(made, make("ndisrc", "ndisrc not found — ensure GStreamer NDI plugin is loaded")));
    g_object_set(src, "ndi-name", ndi_name->c_str(), "timeout", 0u, "connect-timeout", 15000u, "do-timestamp", TRUE,
                 nullptr);
    WEBRTC_TRY_ELEMENT(q1, keep(made, make("queue", "queue not found")));
    // The queue is full at 6 buffers or one second of data, whichever comes first.
    g_object_set(q1, "max-size-buffers", 6u, "max-size-time", static_cast<guint64>(GST_SECOND), nullptr);
    WEBRTC_TRY_ELEMENT(demux, keep(made, make("ndisrcdemux", "ndisrcdemux not found — ensure GStreamer NDI plugin is loaded")));
    WEBRTC_TRY_ELEMENT(q2, keep(made, make("queue", "queue not found")));
    auto tail = raw_tail(made, i420);
    if (!tail) return tail.error();
    std::vector<GstElement*> chain{q2};
    chain.insert(chain.end(), tail->begin(), tail->end());
    WEBRTC_TRY(add_all(pipe, {src, q1, demux}, "add NDI input"));
    WEBRTC_TRY(add_all(pipe, chain, "add NDI input"));
    made.clear();
    // Two separate chains, because the demuxer's pads do not exist yet. The handler below joins
    // them once a video pad appears.
    WEBRTC_TRY(link_all({src, q1, demux}, "link NDI input"));
    WEBRTC_TRY(link_all(chain, "link NDI input"));
    WEBRTC_TRY(link_to_fallback(chain.back(), fallback, 0, "Failed to request sink_0"));
    g_signal_connect_data(
        demux, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, GstElement* queue) {
          gst::CapsPtr caps(gst_pad_get_current_caps(pad));
          // A new pad may not have negotiated caps yet, in which case the caps it could produce
          // are used. Pads whose first structure is not "video/..." are left unlinked, so NDI
          // audio does not enter this pipeline.
          if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
          if (!caps || gst_caps_is_empty(caps.get()) ||
              !g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps.get(), 0)), "video/")) {
            return;
          }
          PadPtr sink(gst_element_get_static_pad(queue, "sink"));
          // The queue has a single sink, so the first video pad keeps it and later ones are
          // ignored.
          if (gst_pad_is_linked(sink.get())) return;
          if (gst_pad_link(pad, sink.get()) == GST_PAD_LINK_OK) {
            gst::CharPtr name(gst_pad_get_name(pad));
            log::linef("[native-worker] [P2P] Linked NDI video pad: {}", name.get());
          }
        }),
        gst_object_ref(q2), [](gpointer q, GClosure*) { gst_object_unref(q); }, GConnectFlags(0));
  }

  // Built even when there is an ingest, since it is what the switch falls back to.
  WEBRTC_TRY_ELEMENT(card, keep(made, make("videotestsrc", "videotestsrc not found")));
  set_arg(card, "pattern", pattern.c_str());
  // A live source produces frames at clock pace; otherwise it would run as fast as downstream
  // accepts them.
  g_object_set(card, "is-live", TRUE, nullptr);
  auto tail = raw_tail(made, fmt::format("video/x-raw,width={},height={},framerate={}/1,format=I420", width, height,
                                         framerate));
  if (!tail) return tail.error();
  std::vector<GstElement*> card_chain{card};
  card_chain.insert(card_chain.end(), tail->begin(), tail->end());
  WEBRTC_TRY(add_all(pipe, card_chain, "add test card"));
  made.clear();
  WEBRTC_TRY(link_all(card_chain, "link test card"));
  WEBRTC_TRY(link_to_fallback(card_chain.back(), fallback, 1, "Failed to request sink_1"));

  auto aenc = encoding::create_audio_encoder("opus", 128000);
  if (!aenc) return Error(fmt::format("[P2P] Audio encoder creation failed: {}", aenc.error().full_text()));
  std::vector<GstElement*> audio;
  // Decided separately from video: an NDI or test pattern session with an audioPort still takes
  // RTP audio, unless "useTestCard" is set. Audio has no fallback switch, so silence is generated
  // only when no RTP audio is configured.
  if (test_card_only || !audio_port) {
    WEBRTC_TRY_ELEMENT(asrc, keep(made, make("audiotestsrc", "audiotestsrc not found")));
    set_arg(asrc, "wave", "silence");
    g_object_set(asrc, "is-live", TRUE, nullptr);
    audio.push_back(asrc);
  } else {
    WEBRTC_TRY_ELEMENT(asrc, add_udp_source(made, *audio_port,
                                    "application/x-rtp,media=audio,clock-rate=48000,encoding-name=OPUS,payload=111"));
    WEBRTC_TRY_ELEMENT(jb, keep(made, make("rtpjitterbuffer", "rtpjitterbuffer not found")));
    g_object_set(jb, "latency", 200, nullptr);
    set_arg(jb, "mode", "slave");
    WEBRTC_TRY_ELEMENT(depay, keep(made, make("rtpopusdepay", "rtpopusdepay not found")));
    // Opus input is decoded and encoded again, so both audio sources feed the same encoder chain
    // with raw sound.
    WEBRTC_TRY_ELEMENT(dec, keep(made, make("opusdec", "opusdec not found")));
    audio.insert(audio.end(), {asrc, jb, depay, dec});
  }
  for (auto& e : *aenc) {
    made.push_back(std::move(e));
    audio.push_back(made.back().get());
  }
  WEBRTC_TRY_ELEMENT(apay, keep(made, make("rtpopuspay", "rtpopuspay not found")));
  WEBRTC_TRY_ELEMENT(aq, keep(made, make("queue", "queue not found")));
  audio.insert(audio.end(), {apay, aq});
  WEBRTC_TRY(add_all(pipe, audio, "add audio chain"));
  made.clear();
  WEBRTC_TRY(link_all(audio, "link audio chain"));
  WEBRTC_TRY(link_to_webrtc(aq, wb, "application/x-rtp,media=audio,encoding-name=OPUS,payload=97",
                     "Failed to link RTP audio to webrtcbin"));

  auto connect = [&](const char* signal, GCallback cb) {
    // Each handler gets its own IdRef, because each frees the one it was given.
    g_signal_connect_data(wb, signal, cb, new IdRef{id}, IdRef::destroy, GConnectFlags(0));
  };
  // Connected before the pipeline starts, since the first negotiation request can come during the
  // state change.
  connect("on-negotiation-needed", G_CALLBACK(on_negotiation_needed));
  connect("on-ice-candidate", G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, IdRef* r) {
            emit_signal(r->id, "ice-candidate", {{"candidate", cand ? cand : ""}, {"sdpMLineIndex", mline}});
          }));
  connect("notify::ice-connection-state", G_CALLBACK(+[](GstElement* b, GParamSpec*, IdRef* r) {
            GstWebRTCICEConnectionState st{};
            g_object_get(b, "ice-connection-state", &st, nullptr);
            const char* name = webrtc::ice_connection_state_name(st);
            log::linef("[native-worker] [P2P] ICE connection state: {} ({})", name, r->id);
            emit_signal(r->id, "connection-state-changed", {{"state", name}});
          }));

  // An offer can reach the host while this call is still waiting and the session is not yet in the
  // table. process_signaling waits for an id under construction, so a fast answer is not rejected
  // as unknown.
  WEBRTC_TRY(webrtc::set_state_checked(pipe, GST_STATE_PLAYING, std::chrono::seconds(5)));
  // Started after the state change, because set_state_checked looks for the failure on the same
  // bus and a second reader could take the message first.
  s->bus_watch = lifecycle::log_bus_errors(pipe, "[P2P]", id);
  log::linef("[native-worker] [P2P] Pipeline started for {}", id);
  s->stats = std::make_unique<StatsTask>(id, wb);
  return s;
}

}  // namespace

// Adds up the counters of all matching streams, so audio with 50 packets sent and video with 100
// give 150. Entries that are not structures, or have no "type", are skipped.
StatsSums sum_stats(const GstStructure* reply) {
  StatsSums sums;
  const gint n = gst_structure_n_fields(reply);
  for (gint i = 0; i < n; ++i) {
    const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* st = gst_value_get_structure(v);
    const GValue* type_value = gst_structure_get_value(st, "type");
    if (type_value == nullptr) continue;
    // An enum type is turned into its nick, such as "outbound-rtp", so it compares like a plain
    // string. Any other kind of value becomes empty text and matches nothing below.
    std::string type = G_VALUE_HOLDS_ENUM(type_value)
                           ? webrtc::enum_nick(G_VALUE_TYPE(type_value), g_value_get_enum(type_value))
                           : (G_VALUE_HOLDS_STRING(type_value) ? g_value_get_string(type_value) : "");
    // The typed getters fail on a different integer width, so each is tried in turn. Negative
    // values are skipped: a loss count of -3 adds nothing, where a cast to unsigned would add an
    // enormous number. A missing field leaves the sum alone.
    auto add_u64 = [&](const char* field, std::uint64_t& sum) {
      guint64 u = 0;
      guint u32 = 0;
      gint i32 = 0;
      gint64 i64 = 0;
      if (gst_structure_get_uint64(st, field, &u)) {
        sum += u;
      } else if (gst_structure_get_uint(st, field, &u32)) {
        sum += u32;
      } else if (gst_structure_get_int64(st, field, &i64) && i64 > 0) {
        sum += static_cast<std::uint64_t>(i64);
      } else if (gst_structure_get_int(st, field, &i32) && i32 > 0) {
        sum += static_cast<std::uint64_t>(i32);
      }
    };
    if (type == "outbound-rtp") {
      add_u64("packets-sent", sums.packets_sent);
      add_u64("bytes-sent", sums.bytes_sent);
    } else if (type == "remote-inbound-rtp") {
      add_u64("packets-lost", sums.packets_lost);
    }
    if (type == "remote-inbound-rtp" || type == "candidate-pair") {
      gdouble rtt = 0;
      // Not summed: the last entry with a round-trip time wins. Seconds become milliseconds, so
      // 0.045 gives 45. If there is none, the field stays empty and the event carries null.
      if (gst_structure_get_double(st, "round-trip-time", &rtt)) sums.rtt_ms = rtt * 1000.0;
    }
  }
  return sums;
}

HandlerResult create_session(const Params& p) {
  auto id = params::get_string(p, "sessionId");
  if (!id) return Error("Missing sessionId");
  // Claimed under the lock, built and started outside it, stored under it.
  auto& t = table();
  std::unique_lock lk(t.mu);
  // Waiting comes before the lookup, so a second request for an id still being built sees how that
  // build ended, and gets "exists" if it succeeded.
  t.building.wait_unclaimed(lk, *id);
  if (t.find_locked(*id)) return Json{{"status", "exists"}};
  auto s = t.build_locked(lk, *id, [&] { return create_p2p_session(*id, p); });
  if (!s) return s.error();
  return Json{{"sessionId", *id}, {"status", "created"}};
}

HandlerResult process_signaling(const Params& p) {
  auto id = params::get_string(p, "sessionId");
  if (!id) return Error("Missing sessionId");
  auto& t = table();
  // Held until the function returns, so stop_session cannot take the session away while its
  // webrtcbin is in use here.
  std::unique_lock lk(t.mu);
  t.building.wait_unclaimed(lk, *id);
  P2pSession* session = t.find_locked(*id);
  if (!session) return Error(fmt::format("Session not found: {}", *id));
  const Json empty = Json::object();
  auto mit = p.find("message");
  const Json& msg = (mit != p.end() && mit->is_object()) ? *mit : empty;
  auto type = params::get_string(msg, "type");
  if (!type) return Error("Missing type");
  GstElement* wb = session->webrtcbin.get();
  if (*type == "set-remote-description") {
    auto sdp = params::get_string(msg, "sdp");
    if (!sdp) return Error("Missing sdp");
    std::string sdp_type = params::get_string(msg, "sdpType").value_or("answer");
    GstSDPMessage* m = nullptr;
    gst_sdp_message_new(&m);
    // Text that parses but has no media section is rejected too. Until the description below takes
    // it over, the message has to be freed here.
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp->data()), static_cast<guint>(sdp->size()),
                                     m) != GST_SDP_OK ||
        gst_sdp_message_medias_len(m) == 0) {
      gst_sdp_message_free(m);
      return Error("Failed to parse SDP");
    }
    // The description now owns the parsed message and frees it with itself. Any sdpType other than
    // "answer" counts as an offer; "answer" is the default because the worker makes the offers.
    auto* desc = gst_webrtc_session_description_new(
        sdp_type == "answer" ? GST_WEBRTC_SDP_TYPE_ANSWER : GST_WEBRTC_SDP_TYPE_OFFER, m);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(wb, "set-remote-description", desc, promise);
    // Nobody waits for the promise, so "processed" means the description was handed over, not that
    // it was accepted.
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);
  } else if (*type == "add-ice-candidate") {
    auto cand = params::get_string(msg, "candidate");
    if (!cand) return Error("Missing candidate");
    auto mline = params::get_u64(msg, "sdpMLineIndex").value_or(0);
    g_signal_emit_by_name(wb, "add-ice-candidate", static_cast<guint>(mline), cand->c_str());
  } else {
    // An unknown type is logged but still answered with "processed", so the host gets no error for
    // it.
    log::linef("[native-worker] [P2P] Unknown signaling message: {}", *type);
  }
  return Json{{"status", "processed"}};
}

HandlerResult stop_session(const Params& p) {
  auto id = params::get_string(p, "sessionId");
  if (!id) return Error("Missing sessionId");
  auto& t = table();
  std::unique_lock lk(t.mu);
  t.building.wait_unclaimed(lk, *id);
  auto s = t.take_locked(*id);
  // Stopping an unknown or already stopped session is an ordinary reply, not an error.
  if (!s) return Json{{"status", "not_found"}};
  // Once out of the table the session belongs to this call alone, so the slow stop runs without
  // blocking requests for other sessions.
  lk.unlock();
  auto h = s->start_stop();
  // The extra 100 ms lets the 5 s bounded stop report its own outcome first. The deadline is set
  // after start_stop, which may itself spend up to 2 s on queued work, so the two waits can add up
  // to about 7.1 s.
  h.wait_until(Clock::now() + kStopLimit + std::chrono::milliseconds(100));
  if (auto r = h.result(); !r) return Error("Failed to set pipeline to NULL", {r.error().full_text()});
  return Json{{"status", "stopped"}};
}

void cleanup_all_sessions() {
  log::line("[native-worker] [P2P] Cleaning up all sessions...");
  auto& t = table();
  P2pSessionTable::Entries taken;
  {
    // A session still being built is taken with the others.
    std::unique_lock lk(t.mu);
    taken = t.take_all(lk);
  }
  // Runs after the block above has released the table lock, so a slow pipeline does not hold up
  // other users of the table.
  lifecycle::stop_side_by_side(taken, [](std::unique_ptr<P2pSession>& s) { return s->start_stop(); },
                               kStopLimit + std::chrono::milliseconds(100));
}

}  // namespace zentor::p2p
