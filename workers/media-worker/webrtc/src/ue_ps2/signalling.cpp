// UE PS2 signalling: the peer's offer and candidates relayed by the host,
// the answer with the data channel refused, and the webrtcbin handlers.
#include <fmt/format.h>
#include <gst/rtp/gstrtphdrext.h>
#include <gst/sdp/sdp.h>

#include <sstream>

#include "ue_ps2/ue_ps2_internal.h"
#include "zentor/core/log.h"
#include "zentor/core/param_reader.h"

namespace zentor::ue_ps2 {

namespace {

// Text without `sep` comes back as one element, and text ending in `sep` yields a final empty
// string: "a\nb\n" gives "a", "b", "". That lets join with the same separator restore the input
// byte for byte, which the SDP rewriting below relies on.
std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

std::string join(const std::vector<std::string>& lines, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += sep;
    out += lines[i];
  }
  return out;
}

// Weak reference to a webrtcbin plus the session id, owned by a promise or
// signal closure.
struct BinRef {
  std::string id;
  GWeakRef ref;
  // GLib tracks a GWeakRef by its address, so a BinRef must stay where it was built: make it with
  // new and pass only the pointer.
  BinRef(std::string i, GstElement* e) : id(std::move(i)) { g_weak_ref_init(&ref, e); }
  ~BinRef() { g_weak_ref_clear(&ref); }
  // Gives a strong reference held for as long as the caller keeps the ElementPtr, or an empty one
  // once the webrtcbin is gone. Test it before use.
  ElementPtr get() { return ElementPtr(static_cast<GstElement*>(g_weak_ref_get(&ref))); }
  static void destroy(gpointer p) { delete static_cast<BinRef*>(p); }
};

using webrtc::IdRef;

// Last step of the offer: on_remote_set installs this as the change function of the create-answer
// promise. It takes the answer from the reply, refuses the data channel, sets the result as local
// description and emits it as the "answer" event.
void answer_ue_ps2_offer(GstPromise* promise, gpointer data) {
  auto* ref = static_cast<BinRef*>(data);
  // The promise owns `ref`: take what is needed before letting it go.
  const std::string id = ref->id;
  ElementPtr bin = ref->get();
  // Drops the promise on each return path. It is declared after `id` and `bin`, so it goes first,
  // and `ref` with it; neither of the two depends on `ref` by then.
  std::unique_ptr<GstPromise, decltype(&gst_promise_unref)> owned(promise, &gst_promise_unref);
  // The promise has already changed state when this function runs, so the wait returns at once and
  // merely reads the result. An interrupted or expired promise ends here and no answer is sent.
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    log::line("[native-worker] [UE-PS2] create-answer promise failed");
    return;
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* answer = nullptr;
  // A promise can be replied to and still carry an error instead of an answer, so the field and
  // its type are checked before it is read. g_strdup makes the fallback text freeable in the same
  // way as the structure's.
  if (reply == nullptr || !gst_structure_has_field_typed(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION)) {
    gst::CharPtr text(reply ? gst_structure_to_string(reply) : g_strdup("(none)"));
    log::linef("[native-worker] [UE-PS2] create-answer: no answer in reply: {}", text.get());
    return;
  }
  // The structure hands out a copy of the boxed description, so `answer` belongs to this function
  // and has to be freed on every path from here.
  gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  gst::CharPtr sdp_text(gst_sdp_message_as_text(answer->sdp));
  if (!sdp_text) {
    log::line("[native-worker] [UE-PS2] SDP as_text failed: (null)");
    gst_webrtc_session_description_free(answer);
    return;
  }
  std::string original = sdp_text.get();
  // `chosen` (the text for the peer) and `local` (the description for webrtcbin) must describe the
  // same answer, so they change together, and only once the rewritten text has parsed.
  std::string chosen = original;
  GstWebRTCSessionDescription* local = answer;
  std::string rewritten = reject_data_channel(original);
  if (rewritten != original) {
    log::linef("[native-worker] [UE-PS2] SDP answer modified to reject data-channel m-line for {}", id);
    GstSDPMessage* msg = nullptr;
    gst_sdp_message_new(&msg);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(rewritten.data()),
                                     static_cast<guint>(rewritten.size()), msg) == GST_SDP_OK) {
      // The new description takes ownership of `msg`; only the failure branch frees it directly.
      local = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
      chosen = rewritten;
    } else {
      gst_sdp_message_free(msg);
      log::linef("[native-worker] [UE-PS2] Modified SDP re-parse failed ({}), using original", "parse error");
    }
  }
  // With the webrtcbin gone there is nothing to answer for: the event is skipped, but the
  // descriptions are still freed below.
  if (bin) {
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(bin.get(), "set-local-description", local, p);
    gst_promise_unref(p);
    emit_event(id, "answer", {{"sdp", chosen}});
    log::linef("[native-worker] [UE-PS2] Answer sent for {} ({} bytes)", id, chosen.size());
  }
  // Without a rewrite `local` is `answer` itself, and freeing both would be a double free.
  if (local != answer) gst_webrtc_session_description_free(local);
  gst_webrtc_session_description_free(answer);
}

// Runs when webrtcbin has finished with the offer set by process_signal, and asks for the answer.
// The first BinRef dies with its promise, so the id and element are taken out first and a second
// BinRef is made for the next promise.
void on_remote_set(GstPromise* promise, gpointer data) {
  auto* ref = static_cast<BinRef*>(data);
  const std::string id = ref->id;
  ElementPtr bin = ref->get();
  gst_promise_unref(promise);  // frees `ref`
  if (!bin) return;
  auto* next = new BinRef(id, bin.get());
  // The reference created here is the one answer_ue_ps2_offer releases, so it is not dropped in
  // this function.
  GstPromise* p = gst_promise_new_with_change_func(answer_ue_ps2_offer, next, BinRef::destroy);
  g_signal_emit_by_name(bin.get(), "create-answer", nullptr, p);
}

const char* ice_name(GstElement* bin) {
  GstWebRTCICEConnectionState s{};
  g_object_get(bin, "ice-connection-state", &s, nullptr);
  return webrtc::ice_connection_state_name(s);
}

void emit_candidate(const std::string& id, guint mline, const gchar* candidate) {
  emit_event(id, "ice-candidate",
             {{"candidate", candidate}, {"sdpMLineIndex", mline}, {"sdpMid", std::to_string(mline)}});
}

// The header extensions of one offered m-line that GStreamer implements
// (transport-wide congestion control, audio level, MID, ...), as the caps
// fields webrtcbin reads them from: "extmap-<id>" = URI. An extension with a
// direction or attributes is left out.
std::vector<std::pair<std::string, std::string>> supported_extensions(const GstSDPMedia* media) {
  std::vector<std::pair<std::string, std::string>> out;
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
    if (a->key == nullptr || std::string_view(a->key) != "extmap" || a->value == nullptr) continue;
    std::istringstream in(a->value);
    std::string id, uri, more;
    // Accepts exactly two words. "3 urn:x" passes; "3 urn:x attr" fails because a third word can
    // be read; "4/recvonly urn:x" fails on the slash.
    if (!(in >> id >> uri) || (in >> more) || id.find('/') != std::string::npos) continue;
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    // The extension object is created only to learn whether GStreamer has an implementation for
    // the URI, and is released at once. A null result leaves the extension out.
    if (GstRTPHeaderExtension* ext = gst_rtp_header_extension_create_from_uri(uri.c_str())) {
      gst_object_unref(ext);
      out.emplace_back("extmap-" + id, uri);
    }
  }
  return out;
}

// Looks for the codec in the rtpmap lines, ignoring case. "102 H264/90000" is cut after the space
// and before the slash, leaving "H264". Comparing sizes first prevents a prefix match and keeps
// the comparison inside both views, which need not end in a null.
bool offers_codec(const GstSDPMedia* media, std::string_view codec) {
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
    if (a->key == nullptr || std::string_view(a->key) != "rtpmap" || a->value == nullptr) continue;
    std::string_view v(a->value);
    auto space = v.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view enc = v.substr(space + 1);
    enc = enc.substr(0, enc.find('/'));
    if (enc.size() == codec.size() && g_ascii_strncasecmp(enc.data(), codec.data(), codec.size()) == 0) return true;
  }
  return false;
}

// The codecs the video chains take, in the order they are preferred.
constexpr std::string_view kChainCodecs[] = {"H264", "H265"};

// The codec preferences of the transceiver for one offered m-line (empty:
// none).
std::string answer_preferences(const GstSDPMedia* media) {
  const std::string kind = gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
  // Other m-lines, such as the data channel's "application", get no preferences, so steer_answer
  // adds no transceiver for them.
  if (kind != "audio" && kind != "video") return "";
  std::string extensions;
  for (const auto& [field, uri] : supported_extensions(media)) extensions += fmt::format(", {}=(string){}", field, uri);
  std::vector<std::string> structures;
  if (kind == "video") {
    // The order comes from kChainCodecs, not from the offer: with H265 listed before H264 in the
    // SDP, the H264 structure still comes first.
    for (std::string_view codec : kChainCodecs) {
      if (offers_codec(media, codec)) {
        structures.push_back(
            fmt::format("application/x-rtp, media=(string)video, encoding-name=(string){}, clock-rate=(int)90000{}",
                        codec, extensions));
      }
    }
  }
  // Reached for audio, and for video offering neither chain codec. Leaving out encoding-name
  // leaves the codec open while the extensions are still carried.
  if (structures.empty()) structures.push_back(fmt::format("application/x-rtp, media=(string){}{}", kind, extensions));
  std::string caps;
  // "; " separates alternative structures in caps text, and their order is the order of
  // preference.
  for (const auto& s : structures) caps += (caps.empty() ? "" : "; ") + s;
  return caps;
}

}  // namespace

// Before the first offer on a webrtcbin: one receive-only transceiver per
// audio and video m-line, whose codec preferences steer the answer: the
// video codec the chains take (H.264, then H.265) wherever the peer offers
// one (a browser offers VP8 first, and webrtcbin would answer with the
// first codec offered), and the header extensions GStreamer implements (a
// browser without transport-wide congestion feedback stays at a low rate
// for a long time).
void steer_answer(GstElement* bin, const GstSDPMessage* sdp, const std::string& id) {
  GArray* have = nullptr;
  g_signal_emit_by_name(bin, "get-transceivers", &have);
  // A webrtcbin that already has transceivers has been through this before, so a later offer
  // leaves them alone instead of adding a second set.
  const bool fresh = have == nullptr || have->len == 0;
  if (have) g_array_unref(have);
  if (!fresh) return;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    std::string text = answer_preferences(gst_sdp_message_get_media(sdp, i));
    // Skipping an m-line here or below does not fail the offer; it just goes without a preference.
    if (text.empty()) continue;
    gst::CapsPtr caps(gst_caps_from_string(text.c_str()));
    if (!caps) continue;
    GstWebRTCRTPTransceiver* t = nullptr;
    g_signal_emit_by_name(bin, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(), &t);
    // The signal returns a reference of its own, while webrtcbin keeps the transceiver alive.
    if (t) gst_object_unref(t);
    log::linef("[native-worker] [UE-PS2] Answer preference for {} m-line {}: {}", id, i, text);
  }
}

namespace {

// `fn` must be a plain function pointer, hence the "+" before the lambdas, and must take IdRef* as
// its last parameter after the signal's own arguments. Each connection gets its own IdRef, which
// GLib destroys along with the closure.
template <typename F>
void connect(GstElement* bin, const char* signal, const std::string& id, F fn) {
  g_signal_connect_data(bin, signal, G_CALLBACK(fn), new IdRef{id}, IdRef::destroy, GConnectFlags(0));
}

}  // namespace

// Port 0 is how SDP refuses an m-line: "m=application 9 UDP/DTLS/SCTP webrtcdatachannel" becomes
// "m=application 0 UDP/DTLS/SCTP webrtcdatachannel". The line stays in place because an answer
// needs as many m-lines as the offer. Text without such a line returns unchanged, which the caller
// detects by comparing.
std::string reject_data_channel(std::string_view sdp) {
  const std::string_view sep = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  auto lines = split(sdp, sep);
  for (auto& line : lines) {
    if (line.rfind("m=application", 0) != 0) continue;
    std::istringstream in(line);
    std::vector<std::string> tok;
    for (std::string t; in >> t;) tok.push_back(t);
    auto at = [&](std::size_t i, const char* dflt) { return i < tok.size() ? tok[i] : std::string(dflt); };
    line = fmt::format("{} 0 {} {}", at(0, "m=application"), at(2, "UDP/DTLS/SCTP"), at(3, "webrtcdatachannel"));
  }
  return join(lines, sep);
}

// Prepares an SDP for the log by dropping its "a=ice-pwd" lines. process_signal still parses the
// full text.
std::string without_ice_passwords(std::string_view sdp) {
  const std::string_view sep = sdp.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  auto lines = split(sdp, sep);
  std::vector<std::string> kept;
  for (auto& l : lines) {
    if (l.rfind("a=ice-pwd", 0) != 0) kept.push_back(std::move(l));
  }
  return join(kept, sep);
}

// Only the candidate handler sends anything to the host; the others just log. Negotiation-needed
// creates no offer because the peer is the side that offers.
void connect_start_handlers(GstElement* bin, const std::string& id) {
  connect(bin, "on-negotiation-needed", id, +[](GstElement*, IdRef* r) {
    log::linef("[native-worker] [UE-PS2] Negotiation needed for {} (waiting for UE offer)", r->id);
  });
  connect(bin, "notify::ice-connection-state", id, +[](GstElement* b, GParamSpec*, IdRef* r) {
    log::linef("[native-worker] [UE-PS2] ICE connection state → {} ({})", ice_name(b), r->id);
  });
  connect(bin, "notify::ice-gathering-state", id, +[](GstElement* b, GParamSpec*, IdRef* r) {
    GstWebRTCICEGatheringState s{};
    g_object_get(b, "ice-gathering-state", &s, nullptr);
    log::linef("[native-worker] [UE-PS2] ICE gathering state -> {} ({})",
               webrtc::enum_nick(GST_TYPE_WEBRTC_ICE_GATHERING_STATE, s), r->id);
  });
  connect(bin, "notify::signaling-state", id, +[](GstElement* b, GParamSpec*, IdRef* r) {
    GstWebRTCSignalingState s{};
    g_object_get(b, "signaling-state", &s, nullptr);
    log::linef("[native-worker] [UE-PS2] Signalling state → {} ({})",
               webrtc::enum_nick(GST_TYPE_WEBRTC_SIGNALING_STATE, s), r->id);
  });
  connect(bin, "on-data-channel", id, +[](GstElement*, GObject*, IdRef* r) {
    log::linef("[native-worker] [UE-PS2] Data channel arrived for {} — not used, ignoring", r->id);
  });
  connect(bin, "on-ice-candidate", id, +[](GstElement*, guint mline, gchar* cand, IdRef* r) {
    std::string c = cand ? cand : "";
    // An empty candidate marks the end of gathering on this m-line and is logged, not forwarded.
    if (c.empty()) {
      log::linef("[native-worker] [UE-PS2] End-of-candidates for {} (mline={})", r->id, mline);
      return;
    }
    // The cut to 80 characters applies to the log alone; the whole candidate is emitted.
    log::linef("[native-worker] [UE-PS2] Local ICE candidate mline={}: {}", mline, c.substr(0, 80));
    emit_candidate(r->id, mline, cand);
  });
}

void connect_reset_handlers(GstElement* bin, const std::string& id) {
  connect(bin, "on-negotiation-needed", id, +[](GstElement*, IdRef* r) {
    log::linef("[native-worker] [UE-PS2] Negotiation needed for {} (reset, waiting for UE offer)", r->id);
  });
  connect(bin, "notify::ice-connection-state", id, +[](GstElement* b, GParamSpec*, IdRef* r) {
    log::linef("[native-worker] [UE-PS2] (reset) ICE connection state → {} ({})", ice_name(b), r->id);
  });
  connect(bin, "on-ice-candidate", id, +[](GstElement*, guint mline, gchar* cand, IdRef* r) {
    if (cand && *cand) emit_candidate(r->id, mline, cand);
  });
  connect(bin, "on-data-channel", id, +[](GstElement*, GObject*, IdRef* r) {
    log::linef("[native-worker] [UE-PS2] Data channel arrived for {} (reset) — not used, ignoring", r->id);
  });
}

HandlerResult process_signal(const Params& p) {
  auto id = params::get_string(p, "pipelineId");
  if (!id) return Error("Missing pipelineId");
  const Json empty = Json::object();
  auto mit = p.find("message");
  // A missing or non-object message is read as an empty object, so its type is "" and it ends in
  // the unknown-type branch.
  const Json& msg = (mit != p.end() && mit->is_object()) ? *mit : empty;
  auto& t = table();
  std::unique_lock lk(t.mu);
  // The lookup has to follow this wait, since the command holding the id may add, replace or
  // remove the session.
  t.building.wait_unclaimed(lk, *id);
  UePs2Session* session = t.find_locked(*id);
  if (!session) return Error(fmt::format("UE PS2 pipeline not found: {}", *id));
  // A borrowed pointer: the lock stays held to the end of the function, and the promise gets only
  // a weak reference through BinRef.
  GstElement* bin = session->webrtcbin.get();
  std::string type = params::get_string(msg, "type").value_or("");
  if (type == "offer") {
    std::string sdp;
    // Both {"sdp": "v=0..."} and {"sdp": {"sdp": "v=0..."}} are accepted. Anything else leaves the
    // text empty and is refused below.
    if (auto s = msg.find("sdp"); s != msg.end()) {
      if (s->is_object()) {
        sdp = params::get_string(*s, "sdp").value_or("");
      } else if (s->is_string()) {
        sdp = s->get<std::string>();
      }
    }
    log::linef("[native-worker] [UE-PS2] SDP offer received for {} (len={}):\n{}", *id, sdp.size(),
               without_ice_passwords(sdp));
    GstSDPMessage* sdp_msg = nullptr;
    gst_sdp_message_new(&sdp_msg);
    if (sdp.empty() || gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                                    static_cast<guint>(sdp.size()), sdp_msg) != GST_SDP_OK ||
        gst_sdp_message_medias_len(sdp_msg) == 0) {
      gst_sdp_message_free(sdp_msg);
      return Error("Failed to parse SDP offer");
    }
    // Must come before set-remote-description, so that the transceivers with their preferences
    // exist when webrtcbin matches the offer's m-lines.
    steer_answer(bin, sdp_msg, *id);
    // `offer` owns `sdp_msg` from here on, so freeing the offer frees both.
    GstWebRTCSessionDescription* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp_msg);
    // The answer is not ready when this function returns: "processed" means the offer was handed
    // over, and the SDP follows later as an "answer" event by way of on_remote_set.
    GstPromise* promise = gst_promise_new_with_change_func(on_remote_set, new BinRef(*id, bin), BinRef::destroy);
    g_signal_emit_by_name(bin, "set-remote-description", offer, promise);
    gst_webrtc_session_description_free(offer);
  } else if (type == "iceCandidate") {
    auto c = msg.find("candidate");
    if (c != msg.end() && c->is_object()) {
      std::string cand = params::get_string(*c, "candidate").value_or("");
      std::uint64_t mline = params::get_u64(*c, "sdpMLineIndex").value_or(0);
      if (!cand.empty()) g_signal_emit_by_name(bin, "add-ice-candidate", static_cast<guint>(mline), cand.c_str());
    }
  } else {
    log::linef("[native-worker] [UE-PS2] Unknown signal type '{}' for {}", type, *id);
  }
  return Json{{"status", "processed"}};
}

}  // namespace zentor::ue_ps2
