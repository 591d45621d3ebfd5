// SFU publisher pipelines: source branches by source type, all ending in
// the stream's webrtcsink.
#include "zentor/webrtc/sfu.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "common/gst_util.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/log.h"
#include "zentor/core/param_reader.h"
#include "zentor/core/session_table.h"
#include "zentor/encoding/encoders.h"

namespace zentor::sfu {

namespace {

using webrtc::add_all;
using webrtc::ElementPtr;
using webrtc::keep;
using webrtc::link_all;
using webrtc::set_arg;
using Clock = std::chrono::steady_clock;

// Loopback address of the signalling server, set on the signaller of every webrtcsink made below.
constexpr const char* kSignallingUri = "ws://127.0.0.1:19001";

// Bound on one pipeline's stop. The waits below add 100 ms to it, so a stop that ends just at its
// limit can still report its own result.
constexpr auto kStopLimit = std::chrono::seconds(5);

// One published stream. The table holds it by unique_ptr, and whoever takes it out of the table
// has the duty to stop it.
struct SfuPipeline {
  ElementPtr pipeline;
  std::string stream_id;
  Clock::time_point created;
  lifecycle::Watch bus_watch;

  // The pipeline's bounded stop, started (the bus reader ends with it).
  lifecycle::StopHandle start_stop() {
    // The watch moves into shared ownership and goes along with the background stop, so bus
    // messages that arrive while the pipeline shuts down are still read after this struct is gone.
    auto watch = std::make_shared<lifecycle::Watch>(std::move(bus_watch));
    auto h = lifecycle::stop_pipeline_in_background(pipeline.get(), {"SFU stream", "[SFU]", kStopLimit, {}, watch});
    // Our reference is dropped only after the stop has been handed the pointer. The struct is left
    // without a pipeline or a watch, so start_stop may run once per object.
    pipeline.reset();
    return h;
  }
  // Puts the handler's own message in front and keeps the full text of the cause as detail. Both
  // the single stop and the cleanup of all streams go through it, so they word a failure alike.
  static Result<void> outcome(const Result<void>& r) {
    if (!r) return Error("Failed to set pipeline to NULL", {r.error().full_text()});
    return ok();
  }
  // Blocking form of the stop: it starts the background stop and waits at most 5.1 s for the
  // handle. Call it without the table lock, or every other stream request waits as well.
  Result<void> stop() {
    auto h = start_stop();
    h.wait_until(Clock::now() + kStopLimit + std::chrono::milliseconds(100));
    return outcome(h.result());
  }
};

using SfuPipelineTable = lifecycle::SessionTable<SfuPipeline>;
// One table for the whole process, built on first use; the language makes that first construction
// thread-safe. Create, stop, list and cleanup all share it.
SfuPipelineTable& table() {
  static SfuPipelineTable t;
  return t;
}

// Makes an unnamed element and puts the factory name into the error, so a missing plug-in can be
// told from the message. The webrtcsink does not come through here, as it needs a fixed name and
// its own message.
Result<ElementPtr> make(const char* factory) {
  return webrtc::make(factory, fmt::format("Failed to create element '{}': no such element factory", factory));
}

// Adds and links `chain` in order and links its last element to a new
// request pad of the sink ("video_%u" or "audio_%u").
Result<void> finish_branch(GstElement* pipe, GstElement* sink, std::vector<ElementPtr>& made,
                           const std::vector<GstElement*>& chain, const char* pad_template) {
  // Elements must sit in the same bin before they can be linked, so adding comes first. On failure
  // `made` still owns them.
  WEBRTC_TRY(add_all(pipe, chain, "add source branch"));
  // The pipeline now keeps the elements alive and the raw pointers in `chain` stay valid through
  // it. Emptying `made` lets a caller use the same vector again for its audio branch.
  made.clear();
  WEBRTC_TRY(link_all(chain, "link source branch"));
  gst::PadPtr pad(gst_element_request_pad_simple(sink, pad_template));
  if (!pad) return Error(fmt::format("webrtcsink gave no {} pad", pad_template));
  // The last element must have a static pad named "src"; the branches therefore end in a filter,
  // an encoder, a parser or a converter, not in an element with request pads.
  gst::PadPtr out(gst_element_get_static_pad(chain.back(), "src"));
  return webrtc::link_pads(out.get(), pad.get(), "link source branch to webrtcsink");
}

// Asks for an H.264 low-latency encoder, which may consist of several elements, and appends them
// in link order. `failure` is the prefix for the error text, and `bitrate` is in bits per second.
Result<void> append_encoder(std::vector<ElementPtr>& made, std::vector<GstElement*>& chain, std::uint64_t bitrate,
                            const char* failure) {
  auto enc = encoding::create_video_encoder("low-latency-live", "h264", bitrate, nullptr);
  if (!enc) return Error(fmt::format("{}{}", failure, enc.error().full_text()));
  for (auto& e : enc->elements) {
    // The raw pointer is taken before the owner moves; after the move `e` is empty and would give
    // null.
    chain.push_back(e.get());
    made.push_back(std::move(e));
  }
  return ok();
}

// Makes a capsfilter owned by `made` and returns the raw pointer for the chain. If it cannot be
// made, the error passes through and no caps are set.
Result<GstElement*> caps_filter(std::vector<ElementPtr>& made, const char* caps) {
  auto f = keep(made, make("capsfilter"));
  if (f) webrtc::set_caps(*f, caps);
  return f;
}

// Generates a test picture and encodes it. Missing fields fall back one by one: with only width
// 1920 given, the picture is 1920x720 at 30 frames per second.
Result<void> build_testcard(GstElement* pipe, GstElement* sink, const Params& p, const std::string& codec) {
  std::vector<ElementPtr> made;
  // Has to outlive `res`, which is a reference to it when "resolution" is absent or not an object.
  const Json empty = Json::object();
  auto rit = p.find("resolution");
  const Json& res = (rit != p.end() && rit->is_object()) ? *rit : empty;
  const auto width = params::get_u64(res, "width").value_or(1280);
  const auto height = params::get_u64(res, "height").value_or(720);
  const auto fps = params::get_u64(p, "framerate").value_or(30);
  // Rounds the bitrate down to whole kilobits: 2500999 becomes 2500 here and 2500000 once it is
  // multiplied back for the encoder.
  const auto kbps = params::get_u64(p, "bitrate").value_or(2500000) / 1000;
  WEBRTC_TRY_ELEMENT(src, keep(made, make("videotestsrc")));
  set_arg(src, "pattern", params::get_string(p, "testCardPattern").value_or("smpte").c_str());
  // A live source produces frames at the pace of the clock instead of as fast as the encoder takes
  // them.
  g_object_set(src, "is-live", TRUE, nullptr);
  auto filter = caps_filter(made, fmt::format("video/x-raw,width={},height={},framerate={}/1", width, height, fps).c_str());
  if (!filter) return filter.error();
  std::vector<GstElement*> chain{src, *filter};
  if (codec == "h264") {
    WEBRTC_TRY(append_encoder(made, chain, kbps * 1000, "[SFU] Encoder creation failed: "));
    auto h264 = caps_filter(made, "video/x-h264,stream-format=byte-stream,alignment=au");
    if (!h264) return h264.error();
    chain.push_back(*h264);
  } else {
    WEBRTC_TRY_ELEMENT(conv, keep(made, make("videoconvert")));
    WEBRTC_TRY_ELEMENT(enc, keep(made, make("vp8enc")));
    // A deadline of 1 microsecond asks vp8enc for its real-time mode, and a high cpu-used trades
    // picture quality for speed, so encoding keeps up with the live source.
    g_object_set(enc, "target-bitrate", static_cast<gint>(kbps * 1000), "deadline", static_cast<gint64>(1), "cpu-used", 8,
                 nullptr);
    chain.insert(chain.end(), {conv, enc});
  }
  return finish_branch(pipe, sink, made, chain, "video_%u");
}

// Reads a file's coded video, and its audio on request, from shared-memory sockets that another
// element writes. The video is re-encoded only when H.264 is wanted and the file holds something
// else.
Result<void> build_rtp_file(GstElement* pipe, GstElement* sink, const Params& p, const std::string& codec) {
  std::vector<ElementPtr> made;
  const Json empty = Json::object();
  auto pit = p.find("fileSfuSocketPaths");
  const Json& paths = (pit != p.end() && pit->is_object()) ? *pit : empty;
  auto video_path = params::get_string(paths, "videoSfuSocketPath");
  if (!video_path) return Error("Missing fileSfuSocketPaths.videoSfuSocketPath in config");
  // The lookup only asks whether shmsrc exists. Its reference is given back at once, and the
  // pointer is afterwards compared with null but not used.
  GstElementFactory* shm = gst_element_factory_find("shmsrc");
  if (shm) gst_object_unref(shm);
  if (video_path->empty() || shm == nullptr) return Error("FILE source has no shared-memory taps on this platform");
  log::linef("[native-worker] [SFU] Building shmsrc branch for file source: {}", *video_path);
  // The probed codec of the file wins over the requested one. Without probe information the file
  // is taken to hold the requested codec.
  std::string file_codec = codec;
  if (auto it = p.find("rtpIngest"); it != p.end() && it->is_object()) {
    if (auto probe = it->find("probeInfo"); probe != it->end() && probe->is_object()) {
      if (auto v = probe->find("video"); v != probe->end() && v->is_object()) {
        file_codec = params::get_string(*v, "codec").value_or(codec);
      }
    }
  }
  const bool hevc = file_codec == "hevc" || file_codec == "h265";
  const bool av1 = file_codec == "av1";
  // The socket carries bare bytes without caps, so the format has to be stated here. Whatever is
  // neither HEVC nor AV1 is described as H.264.
  const char* caps = hevc  ? "video/x-h265,stream-format=byte-stream,alignment=au"
                     : av1 ? "video/x-av1,stream-format=obu-stream,alignment=tu"
                           : "video/x-h264,stream-format=byte-stream,alignment=au";
  WEBRTC_TRY_ELEMENT(src, keep(made, make("shmsrc")));
  // Shared memory brings no timestamps along, so do-timestamp stamps each buffer with its arrival
  // time on the pipeline's clock.
  g_object_set(src, "socket-path", video_path->c_str(), "is-live", TRUE, "do-timestamp", TRUE, nullptr);
  auto c1 = caps_filter(made, caps);
  if (!c1) return c1.error();
  WEBRTC_TRY_ELEMENT(parse, keep(made, make(hevc ? "h265parse" : av1 ? "av1parse" : "h264parse")));
  // Repeats the parameter sets with every key frame, so a viewer who joins midway can start
  // decoding. It is skipped for AV1, whose parser is set up without this property.
  if (!av1) g_object_set(parse, "config-interval", -1, nullptr);
  auto c2 = caps_filter(made, caps);
  if (!c2) return c2.error();
  // The same caps stand before and after the parser: the first pair tells it what the bytes are,
  // the second holds its output to that format.
  std::vector<GstElement*> chain{src, *c1, parse, *c2};
  // A file in "hevc" with "h264" requested is decoded and encoded again; a file in "h264" goes on
  // as it is.
  if (file_codec != "h264" && codec == "h264") {
    log::linef("[native-worker] [SFU] File source is {} but SFU needs H.264 - transcoding", file_codec);
    auto dec = encoding::create_video_decoder(file_codec, false);
    if (!dec) return Error(fmt::format("[SFU] Decoder creation failed: {}", dec.error().full_text()));
    chain.push_back(dec->element.get());
    made.push_back(std::move(dec->element));
    WEBRTC_TRY(append_encoder(made, chain, params::get_u64(p, "bitrate").value_or(2500000), "[SFU] Encoder creation failed: "));
    auto h264 = caps_filter(made, "video/x-h264,stream-format=byte-stream,alignment=au");
    if (!h264) return h264.error();
    chain.push_back(*h264);
  } else {
    log::linef("[native-worker] [SFU] File source {} pass-through to webrtcsink", file_codec);
  }
  WEBRTC_TRY(finish_branch(pipe, sink, made, chain, "video_%u"));
  auto audio_path = params::get_string(paths, "audioSfuSocketPath");
  // Audio needs both the flag and a socket path. If either is missing the stream is published with
  // video alone, and that is no error.
  if (params::get_bool(p, "includeAudio").value_or(false) && audio_path) {
    log::linef("[native-worker] [SFU] Adding audio from shmsrc: {}", *audio_path);
    WEBRTC_TRY_ELEMENT(asrc, keep(made, make("shmsrc")));
    g_object_set(asrc, "socket-path", audio_path->c_str(), "is-live", TRUE, "do-timestamp", TRUE, nullptr);
    auto acaps = caps_filter(made, "audio/mpeg,mpegversion=4,stream-format=adts");
    if (!acaps) return acaps.error();
    WEBRTC_TRY_ELEMENT(aparse, keep(made, make("aacparse")));
    WEBRTC_TRY_ELEMENT(adec, keep(made, make("avdec_aac")));
    WEBRTC_TRY_ELEMENT(aconv, keep(made, make("audioconvert")));
    WEBRTC_TRY_ELEMENT(ares, keep(made, make("audioresample")));
    // The video branch emptied `made`, so it now holds the audio elements only. They end in raw
    // audio, which webrtcsink encodes for its viewers.
    WEBRTC_TRY(finish_branch(pipe, sink, made, {asrc, *acaps, aparse, adec, aconv, ares}, "audio_%u"));
  }
  return ok();
}

// The port under the first endpoint object that has it as an unsigned
// integer.
std::optional<std::uint64_t> endpoint_port(const Params& p, const char* key) {
  for (const char* ep : {"ndiEndpoint", "deckLinkEndpoint", "rtpIngest"}) {
    auto it = p.find(ep);
    // An endpoint without the key does not end the search. With a videoPort in ndiEndpoint and an
    // audioPort in rtpIngest alone, video is taken from the first and audio from the last.
    if (it == p.end() || !it->is_object()) continue;
    if (auto port = params::get_u64(*it, key)) return port;
  }
  return std::nullopt;
}

// RTP from this machine's own senders: bound to loopback so nobody else can
// put media into a published stream.
Result<GstElement*> loopback_udpsrc(std::vector<ElementPtr>& made, std::uint64_t port, const char* caps = nullptr) {
  return webrtc::loopback_udpsrc(made, port, caps,
                                 "Failed to create element 'udpsrc': no such element factory");
}

// Receives RTP video, and Opus audio on request, from local UDP ports. The ports are looked up
// separately, so they may come from different endpoint objects.
Result<void> build_rtp_udp(GstElement* pipe, GstElement* sink, const Params& p, const std::string& codec) {
  std::vector<ElementPtr> made;
  auto vport = endpoint_port(p, "videoPort");
  if (!vport) return Error("No video port found in config");
  auto src = loopback_udpsrc(made, *vport);
  if (!src) return src.error();
  g_object_set(*src, "retrieve-sender-address", FALSE, nullptr);
  auto caps = caps_filter(made, codec == "vp8" ? "application/x-rtp,media=video,clock-rate=90000,encoding-name=VP8,payload=96"
                                               : "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96");
  if (!caps) return caps.error();
  WEBRTC_TRY_ELEMENT(jb, keep(made, make("rtpjitterbuffer")));
  // Holds packets for up to 500 ms to put them back in order. With drop-on-latency off, a fuller
  // buffer does not throw out its oldest packets.
  g_object_set(jb, "latency", 500, "drop-on-latency", FALSE, nullptr);
  // Slave mode follows the sender's clock as read from the RTP timestamps, so drift between the
  // two clocks does not build up.
  set_arg(jb, "mode", "slave");
  WEBRTC_TRY_ELEMENT(depay, keep(made, make(codec == "h264" ? "rtph264depay" : "rtpvp8depay")));
  std::vector<GstElement*> chain{*src, *caps, jb, depay};
  if (codec == "h264") {
    WEBRTC_TRY_ELEMENT(parse, keep(made, make("h264parse")));
    // Puts the parameter sets before each key frame, for viewers who join after the start.
    g_object_set(parse, "config-interval", -1, nullptr);
    auto h264 = caps_filter(made, "video/x-h264,stream-format=byte-stream,alignment=au");
    if (!h264) return h264.error();
    chain.insert(chain.end(), {parse, *h264});
  }
  WEBRTC_TRY(finish_branch(pipe, sink, made, chain, "video_%u"));
  auto aport = endpoint_port(p, "audioPort");
  if (params::get_bool(p, "includeAudio").value_or(false) && aport) {
    // Here the caps go on the source itself, so the audio chain has no capsfilter, unlike the
    // video chain above.
    auto asrc = loopback_udpsrc(made, *aport, "application/x-rtp,media=audio,encoding-name=OPUS,payload=111");
    if (!asrc) return asrc.error();
    WEBRTC_TRY_ELEMENT(ajb, keep(made, make("rtpjitterbuffer")));
    g_object_set(ajb, "latency", 200, nullptr);
    set_arg(ajb, "mode", "slave");
    WEBRTC_TRY_ELEMENT(adepay, keep(made, make("rtpopusdepay")));
    WEBRTC_TRY_ELEMENT(adec, keep(made, make("opusdec")));
    WEBRTC_TRY_ELEMENT(aconv, keep(made, make("audioconvert")));
    WEBRTC_TRY_ELEMENT(ares, keep(made, make("audioresample")));
    WEBRTC_TRY(finish_branch(pipe, sink, made, {*asrc, ajb, adepay, adec, aconv, ares}, "audio_%u"));
  }
  return ok();
}

// Builds the sink first, then the source branch that requests pads on it, and starts the pipeline
// last. A returned object is already playing.
Result<SfuPipeline> create_sfu_pipeline(const std::string& id, const Params& p) {
  log::linef("[native-worker] [SFU] Creating pipeline for {}", id);
  const std::string source = params::get_string(p, "sourceType").value_or("testcard");
  const std::string codec = params::get_string(p, "codec").value_or("h264");
  SfuPipeline out{gst::adopt_element(gst_pipeline_new(("sfu_" + id).c_str())), id, {}};
  // Released (NULL, then dropped) on every failure below.
  struct Release {
    // A reference to `out`, which is declared earlier and so destroyed later: the guard always
    // finds a live object on an error return.
    SfuPipeline& out;
    bool armed = true;
    ~Release() {
      if (armed) out.start_stop();
    }
  } release{out};
  GstElement* pipe = out.pipeline.get();
  auto sink = webrtc::make("webrtcsink", "sink",
                           "webrtcsink element not found — the SFU publisher is unavailable on this platform "
                           "(GStreamer's WebRTC publisher plug-in is not installed)");
  if (!sink) return sink.error();
  GstElement* s = sink->get();
  set_arg(s, "congestion-control", "disabled");
  g_object_set(s, "do-fec", FALSE, "do-retransmission", TRUE, nullptr);
  set_arg(s, "ice-transport-policy", "all");
  GObject* signaller = nullptr;
  // g_object_get hands out a new reference to the signaller, which is why it is released after the
  // address is set. This must happen before the pipeline starts, when the sink connects.
  g_object_get(s, "signaller", &signaller, nullptr);
  if (signaller) {
    g_object_set(signaller, "uri", kSignallingUri, nullptr);
    g_object_unref(signaller);
  }
  auto is_object = [&](const char* key) {
    auto it = p.find(key);
    return it != p.end() && it->is_object();
  };
  // Depends on which endpoint objects are present, not on sourceType: an "rtp-udp" request that
  // carries an ndiEndpoint object is marked "SFU2" too.
  const char* impl = is_object("ndiEndpoint") || is_object("deckLinkEndpoint") ? "SFU2" : "SFU1";
  GstStructure* meta = gst_structure_new("meta", "name", G_TYPE_STRING, id.c_str(), "impl", G_TYPE_STRING, impl, nullptr);
  g_object_set(s, "meta", meta, nullptr);
  // Setting the property leaves this structure ours, so it is freed here.
  gst_structure_free(meta);
  WEBRTC_TRY(add_all(pipe, {s}, "add webrtcsink"));

  if (source == "testcard") {
    WEBRTC_TRY(build_testcard(pipe, s, p, codec));
  } else if (source == "rtp-file") {
    WEBRTC_TRY(build_rtp_file(pipe, s, p, codec));
  } else if (source == "ndi" || source == "decklink" || source == "rtp-udp") {
    WEBRTC_TRY(build_rtp_udp(pipe, s, p, codec));
  } else {
    return Error(fmt::format("Unsupported source type: {}", source));
  }
  // Everything is linked by now. A failure to start returns through the guard, which stops the
  // half-started pipeline.
  WEBRTC_TRY(webrtc::set_state_checked(pipe, GST_STATE_PLAYING, std::chrono::seconds(5)));
  out.bus_watch = lifecycle::log_bus_errors(pipe, "[SFU]", id);
  log::linef("[native-worker] [SFU] Pipeline set to PLAYING for {}", id);
  // Must come before the return. Left armed, the guard would stop the stream that is being handed
  // to the caller.
  release.armed = false;
  out.created = Clock::now();
  return out;
}

}  // namespace

// Safe to repeat for one streamId: an existing stream is left running and reported as "exists",
// and the parameters of the second request are not applied to it.
HandlerResult create_stream(const Params& p) {
  auto id = params::get_string(p, "streamId");
  if (!id) return Error("Missing streamId");
  // Claimed under the lock, built and started outside it, stored under it.
  auto& t = table();
  auto lk = t.lock_unclaimed(*id);
  if (t.find_locked(*id)) return Json{{"status", "exists"}, {"streamId", *id}};
  auto made = t.build_locked(lk, *id, [&]() -> Result<std::unique_ptr<SfuPipeline>> {
    auto built = create_sfu_pipeline(*id, p);
    if (!built) return built.error();
    // The table keeps streams by unique_ptr, so the finished pipeline moves to the heap. An error
    // returned above comes back in `made`.
    return std::make_unique<SfuPipeline>(std::move(*built));
  });
  lk.unlock();
  if (!made) return made.error();
  return Json{{"status", "created"}, {"streamId", *id}};
}

HandlerResult stop_stream(const Params& p) {
  auto id = params::get_string(p, "streamId");
  if (!id) return Error("Missing streamId");
  auto& t = table();
  auto lk = t.lock_unclaimed(*id);
  // Taking the entry out under the lock gives this call sole ownership; a second stop for the same
  // id then gets "not_found".
  std::unique_ptr<SfuPipeline> s = t.take_locked(*id);
  lk.unlock();
  if (!s) return Json{{"status", "not_found"}, {"streamId", *id}};
  // Runs after the unlock because it can block for about five seconds. If it fails, the stream is
  // already out of the table.
  if (auto r = s->stop(); !r) return r.error();
  return Json{{"status", "stopped"}, {"streamId", *id}};
}

// Reads the entries under the lock with one common `now`, so the uptimes can be compared with each
// other. They are fractional seconds: 90500 ms is reported as 90.5.
HandlerResult list_streams(const Params&) {
  auto& t = table();
  std::lock_guard lk(t.mu);
  Json list = Json::array();
  const auto now = Clock::now();
  for (const auto& [id, s] : t.entries) {
    list.push_back({{"streamId", id}, {"uptime", std::chrono::duration<double>(now - s->created).count()}});
  }
  return Json{{"pipelines", list}};
}

void cleanup_all_pipelines() {
  auto& t = table();
  SfuPipelineTable::Entries taken;
  {
    std::unique_lock lk(t.mu);
    log::line("[native-worker] [SFU] Cleaning up all SFU pipelines...");
    // A stream still being built is taken with the others.
    taken = t.take_all(lk);
  }
  // The lambda only starts a stop and returns its handle, and no table lock is held. Calling
  // stop() on each in turn could take 15.3 s for three streams.
  auto stopped = lifecycle::stop_side_by_side(taken, [](std::unique_ptr<SfuPipeline>& s) { return s->start_stop(); },
                                              kStopLimit + std::chrono::milliseconds(100));
  for (const auto& [id, result] : stopped) {
    if (auto r = SfuPipeline::outcome(result); !r) {
      log::linef("[native-worker] [SFU] Error stopping pipeline {}: {}", id, r.error().full_text());
    }
  }
}

}  // namespace zentor::sfu
