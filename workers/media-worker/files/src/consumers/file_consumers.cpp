// Output consumers of file sources: SRT outputs behind a freeze bridge,
// DeckLink playout outputs on the tees, their removal and teardown, and the
// statistics answer. Adding a consumer is what starts the decode: unless the
// host's transport is paused the decode goes to PLAYING at the commit.
#include <fmt/format.h>

#include <cmath>

#include "consumer_steps.h"
#include "zentor/colour/names.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/log.h"
#include "zentor/encoding/settings.h"
#include "zentor/decklink/decklink_playout.h"
#include "zentor/outputs/srt_output_keys.h"
#include "zentor/redact.h"

namespace zentor::file_source {

namespace {

using namespace std::chrono_literals;
using file_freeze_bridge::FreezeMode;

constexpr const char* kTag = "[FILE-SRC]";

// Optional keys: absent, null or of another type leave the value unset; an
// empty string counts as absent.
std::optional<std::string> text(const Params& p, const char* key) {
  auto v = params::get_string(p, key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}
std::string shown(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string url_for_log(const std::string& url) { return url.substr(0, url.find('?')); }

struct SrtRequest {
  std::string consumer_id, source_id, srt_url;
  std::optional<bool> sync_playing;
  std::optional<double> sync_position;
  bool include_audio = false;
  output_consumer::SrtOutputParams out;
  std::optional<std::string> passphrase;
};

Result<SrtRequest> read_srt_request(const Params& p) {
  SrtRequest r;
  auto id = text(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  auto src = text(p, "sourceId");
  if (!src) return Error("Missing sourceId");
  if (!text(p, "srtUrl")) return Error("Missing srtUrl");
  // The keys every SRT output command shares, read (and checked) in one place.
  output_consumer::SrtOutputKeyRules rules;
  rules.reads_audio_level = true;
  rules.include_audio_any_type = true;  // anything but JSON true is no audio
  auto keys = output_consumer::read_srt_output_keys(p, rules);
  if (!keys) return keys.error();
  r.consumer_id = *id;
  r.source_id = *src;
  r.srt_url = keys->params.srt_url;
  r.sync_playing = params::get_bool(p, "syncPlaying");
  r.sync_position = params::get_number(p, "syncPosition");
  r.include_audio = keys->params.include_audio;
  r.passphrase = keys->params.passphrase;

  auto& o = r.out;
  o = std::move(keys->params);
  o.consumer_id = r.consumer_id;
  o.tag = kTag;
  // A file output also takes its profile as "encodingProfile".
  if (!params::get_string(p, "profile")) {
    if (auto profile = text(p, "encodingProfile")) o.profile = *profile;
  }
  // The file's own rate drives the output: "videoFps" is only a hint for the
  // key-frame interval and the timecode, never a rate to convert to.
  if (o.output_frame_rate) {
    if (!o.frame_rate_hint) {
      const auto& f = *o.output_frame_rate;
      o.frame_rate_hint = static_cast<std::uint32_t>(std::lround(static_cast<double>(f.num) / std::max(f.den, 1u)));
    }
    o.output_frame_rate.reset();
  }
  return r;
}

// The HDR10 description of the decoded file (its mastering display and
// light level, as the decoder's caps carry them), for an HDR output whose
// request gives none of its own.
void take_source_hdr_metadata(const std::string& id, GstElement* video_tee, output_consumer::SrtOutputParams& o) {
  if (!o.hdr_mode || *o.hdr_mode == "none" || (o.mastering_display && o.max_cll)) return;
  PadPtr pad(gst_element_get_static_pad(video_tee, "sink"));
  gst::CapsPtr caps(pad ? gst_pad_get_current_caps(pad.get()) : nullptr);
  if (!caps || gst_caps_get_size(caps.get()) == 0) return;
  const GstStructure* st = gst_caps_get_structure(caps.get(), 0);
  const char* md = gst_structure_get_string(st, "mastering-display-info");
  const char* ll = gst_structure_get_string(st, "content-light-level");
  if (!o.mastering_display && md) o.mastering_display = output_consumer::mastering_display_from_caps(md);
  if (!o.max_cll && ll) o.max_cll = output_consumer::light_level_from_caps(ll);
  if (md || ll) {
    log::linef("[native-worker] [FILE-SRC] {} HDR metadata of the file: mastering display {}, light level {}", id,
               shown(o.mastering_display), shown(o.max_cll));
  }
}

// Broadcast outputs run at a standard rate. A file whose rate is none of
// them (a phone's variable-rate clip averages to something like 4000/143)
// goes out at the nearest one; nothing for a standard or unknown rate.
std::optional<fps_state::Rational> standard_output_rate(std::uint32_t num, std::uint32_t den) {
  if (num == 0 || den == 0) return std::nullopt;
  static constexpr fps_state::Rational kStandard[] = {{24000, 1001}, {24, 1}, {25, 1},        {30000, 1001},
                                                      {30, 1},       {50, 1}, {60000, 1001}, {60, 1}};
  const double fps = static_cast<double>(num) / den;
  const fps_state::Rational* best = &kStandard[0];
  for (const auto& r : kStandard) {
    const double d = std::fabs(fps - static_cast<double>(r.num) / r.den);
    if (d < 0.0005 * fps) return std::nullopt;
    if (d < std::fabs(fps - static_cast<double>(best->num) / best->den)) best = &r;
  }
  return *best;
}

}  // namespace

Result<Taken> take_source(const std::string& source_id, const std::string& consumer_id) {
  auto& reg = registry();
  // An add that follows a start of the same source finds what it built.
  auto lock = reg.lock_unclaimed(source_id);
  FileSource* s = reg.find_locked(source_id);
  if (!s) {
    return Error(fmt::format("[FILE-SRC] source {} not found \u2014 call file-source-start first", source_id));
  }
  if (s->consumers.count(consumer_id)) {
    return Error(fmt::format("[FILE-SRC] consumer {} already exists on source {}", consumer_id, source_id));
  }
  if (auto holder = main::consumer_id_holder(consumer_id)) {
    return Error(fmt::format("[FILE-SRC] consumer {} already exists on source {}", consumer_id, holder->source));
  }
  Taken t;
  t.instance = reg.instance_locked(source_id);
  t.cells = s->cells;
  t.pipeline = ref_element(s->pipeline.get());
  t.video_tee = ref_element(s->video_tee.get());
  t.audio_tee = ref_element(s->audio_tee.get());
  t.fps_num = s->cells->fps_num.load();
  std::uint32_t den = s->cells->fps_den.load();
  t.fps_den = den <= 1 ? 1 : den;
  return t;
}

bool commit(const std::string& source_id, std::uint64_t instance, FileConsumer& consumer) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  FileSource* s = reg.find_locked(source_id, instance);
  const std::string id = consumer.id;
  if (!s || s->consumers.count(id) || !reg.index_consumer_locked(id, source_id)) return false;
  s->consumers.emplace(id, std::move(consumer));
  return true;
}

namespace {

// Under the registry lock: the consumer moved out of its source, with what
// its teardown needs.
DetachedConsumer detach_locked(FileSource& s, std::map<std::string, FileConsumer>::iterator c) {
  DetachedConsumer d{std::move(c->second), ref_element(s.pipeline.get()), ref_element(s.video_tee.get()),
                     ref_element(s.audio_tee.get()), std::nullopt};
  s.consumers.erase(c);
  return d;
}

}  // namespace

std::optional<DetachedConsumer> take_back(const std::string& source_id, std::uint64_t instance,
                                          const std::string& id) {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  FileSource* s = reg.find_locked(source_id, instance);
  if (!s) return std::nullopt;
  auto c = s->consumers.find(id);
  if (c == s->consumers.end()) return std::nullopt;
  reg.forget_consumer_locked(id);
  return detach_locked(*s, c);
}

bool park_at(const std::string& id, GstElement* pipeline, SourceCells& cells, double position, double speed) {
  gst_element_get_state(pipeline, nullptr, nullptr, 2 * GST_SECOND);
  std::uint64_t at = seconds_to_point(position);
  bool ok = seek_and_land(id, pipeline, cells, at == kUnset ? 0 : at, speed).sought;
  gst_element_get_state(pipeline, nullptr, nullptr, 2 * GST_SECOND);
  return ok;
}

// A decode that has not played yet has already run ahead of its position
// into the keep-alive queues, past what a branch attached now would get: it
// starts over from where it stands so every output gets the file from there.
void start_from_here(const std::string& id, GstElement* pipeline, SourceCells& cells, double speed) {
  if (cells.decode_playing.load()) return;
  auto pos = decode_position(pipeline, cells);
  if (pos) park_at(id, pipeline, cells, static_cast<double>(*pos) / 1e9, speed);
}

std::vector<DetachedConsumer> take_consumers(FileSource& source) {
  std::vector<DetachedConsumer> out;
  while (!source.consumers.empty()) out.push_back(detach_locked(source, source.consumers.begin()));
  return out;
}

void teardown_consumer(DetachedConsumer c) {
  if (c.consumer.bridge) file_freeze_bridge::teardown_freeze_bridge(std::move(c.consumer.bridge));
  if (auto& d = c.consumer.decklink) {
    if (d->video_pad) output_consumer::release_tee_pad_when_idle(d->video_tee.get(), d->video_pad.release());
    if (d->audio_pad) output_consumer::release_tee_pad_when_idle(d->audio_tee.get(), d->audio_pad.release());
    if (c.signal) {
      output_consumer::schedule_background_teardown_with_signal(c.consumer.id, {d->bin.get()}, c.pipeline.get(),
                                                                 "[FILE]", c.signal);
    } else {
      output_consumer::schedule_background_teardown(c.consumer.id, {d->bin.get()}, c.pipeline.get(), "[FILE]");
    }
  }
}

void teardown_consumers_and_wait(std::vector<DetachedConsumer> list) {
  std::vector<std::string> decklink;
  for (auto& c : list) {
    if (c.consumer.decklink) {
      decklink.push_back(c.consumer.id);
      if (!c.signal) c.signal = output_consumer::register_teardown_signal(c.consumer.id);
    }
    teardown_consumer(std::move(c));
  }
  for (const auto& id : decklink) output_consumer::wait_prior_teardown(id, "[FILE]");
}

HandlerResult add_file_srt_consumer(const Params& p) {
  auto req = read_srt_request(p);
  if (!req) return req.error();
  SrtRequest& r = *req;
  const std::string& id = r.consumer_id;
  const auto& o = r.out;
  log::linef("[native-worker] [FILE-SRC] SRT consumer request: {} source={} url={} bitrate={} codec={} profile={} "
             "preferredEncoder={} pixelFormat={} h26xProfile={} latency={} tcMode={} includeAudio={} target={}x{} "
             "depth={} chroma={} hdr={}",
             id, r.source_id, url_for_log(r.srt_url), o.bitrate, o.codec, o.profile, shown(o.preferred_encoder),
             shown(o.pixel_format), shown(o.h26x_profile), o.latency_ms, shown(o.timecode_mode), r.include_audio,
             o.target_width.value_or(0), o.target_height.value_or(0), log::debug_opt(o.bit_depth), shown(o.chroma),
             shown(o.hdr_mode));
  auto taken = take_source(r.source_id, id);
  if (!taken) return taken.error();
  Taken& t = *taken;
  CellsPtr cells = t.cells;
  if (t.fps_num == 0) {
    // A start whose preroll only timed out: the rate, size and colour of the
    // file come with it (at most 2 s more).
    gst_element_get_state(t.pipeline.get(), nullptr, nullptr, 2 * GST_SECOND);
    t.fps_num = cells->fps_num.load();
    const std::uint32_t den = cells->fps_den.load();
    t.fps_den = den <= 1 ? 1 : den;
  }

  file_freeze_bridge::wait_prior_teardown(id);
  log::linef("[native-worker] [FILE-SRC] Adding bridged SRT consumer {} to source {} -> {} (codec={} profile={} "
             "bitrate={} includeAudio={})",
             id, r.source_id, url_for_log(r.srt_url), o.codec, o.profile, o.bitrate, r.include_audio);
  file_freeze_bridge::BridgeSettings bs;
  bs.output = o;
  take_source_hdr_metadata(id, t.video_tee.get(), bs.output);
  if (!bs.output.output_frame_rate) {
    if (auto std_rate = standard_output_rate(t.fps_num, t.fps_den)) {
      log::linef("[native-worker] [FILE-SRC] {} file rate {}/{} (~{:.3f} fps) is no broadcast rate (variable?) — "
                 "output {} at {}/{}",
                 r.source_id, t.fps_num, t.fps_den, static_cast<double>(t.fps_num) / t.fps_den, id, std_rate->num,
                 std_rate->den);
      bs.output.output_frame_rate = std_rate;
      t.fps_num = std_rate->num;
      t.fps_den = std_rate->den;
    }
  }
  bs.source_id = r.source_id;
  bs.passphrase = r.passphrase;
  bs.include_audio = r.include_audio;
  bs.keep_pitch = cells->keep_pitch;
  auto bridge = file_freeze_bridge::attach_freeze_bridge(t.pipeline.get(), t.video_tee.get(), t.audio_tee.get(),
                                                         t.fps_num, t.fps_den, std::move(bs));
  if (!bridge) return bridge.error();
  log::linef("[native-worker] [FILE-SRC] SRT consumer {} bridge setup complete -> {}", id, url_for_log(r.srt_url));

  std::lock_guard control(cells->control);
  FileConsumer consumer;
  consumer.id = id;
  consumer.control = file_freeze_bridge::control_handle(**bridge);
  auto ctl = *consumer.control;
  consumer.bridge = std::move(*bridge);
  {
    // The settings of the last SRT request colour the preview tap.
    SrtConsumerRequest last{id, r.source_id, r.srt_url, o.colour_transform};
    *cells->last_srt_request.lock() = std::move(last);
  }
  if (!commit(r.source_id, t.instance, consumer)) {
    file_freeze_bridge::teardown_freeze_bridge(std::move(consumer.bridge));
    return Error(fmt::format("[FILE-SRC] source {} changed during SRT consumer start (removed/replaced, or consumer {} "
                             "re-added) \u2014 consumer discarded",
                             r.source_id, id));
  }
  auto handle = take_handle(r.source_id);
  GstElement* pipeline = t.pipeline.get();
  const double speed = cells->speed.load();
  Json reply{{"bridged", true}, {"consumerId", id}, {"sourceId", r.source_id}, {"srtUrl", redact::mask_secrets(r.srt_url)}, {"status", "ok"}};

  if (r.sync_playing == false && r.sync_position) {
    double pos = std::max(*r.sync_position, 0.0);
    // Every output of the source repeats its last frame while the decode
    // is parked, the new one included.
    if (handle) freeze_bridges(*handle);
    file_freeze_bridge::set_freeze_mode(ctl, FreezeMode::Paused);
    if (gst_element_set_state(pipeline, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE) {
      bool ok = park_at(r.source_id, pipeline, *cells, pos, speed);
      cells->decode_playing = false;
      log::linef("[native-worker] [FILE-SRC] source {} \u2192 PAUSED at {}s after bridged SRT consumer {} commit "
                 "(transport is paused; wire freeze-broadcasts that frame, seek ok={})",
                 r.source_id, pos, id, ok);
      reply["parkedPaused"] = true;
      return reply;
    }
    log::linef("[native-worker] [FILE-SRC] source {} paused-start set_state failed: {} \u2014 falling back to Playing",
               r.source_id, "state change failure");
  } else if (r.sync_playing == true && r.sync_position && *r.sync_position > 0.05) {
    GstState cur = GST_STATE_VOID_PENDING;
    gst_element_get_state(pipeline, &cur, nullptr, 0);
    if (cur == GST_STATE_PLAYING) gst_element_set_state(pipeline, GST_STATE_PAUSED);
    bool ok = park_at(r.source_id, pipeline, *cells, *r.sync_position, speed);
    log::linef("[native-worker] [FILE-SRC] source {} adopting transport at {}s before Playing (seek ok={})", r.source_id,
               *r.sync_position, ok);
  } else {
    start_from_here(r.source_id, pipeline, *cells, speed);
  }
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    if (auto d = take_back(r.source_id, t.instance, id)) teardown_consumer(std::move(*d));
    return Error(fmt::format("[FILE-SRC] source {} failed to go PLAYING after consumer {} commit: {} \u2014 consumer "
                             "rolled back",
                             r.source_id, id, "state change failure"));
  }
  cells->decode_playing = true;
  // The decode plays: every output of the source goes live.
  if (handle) release_bridges(*handle);
  file_freeze_bridge::set_freeze_mode(ctl, FreezeMode::Live);
  log::linef("[native-worker] [FILE-SRC] source {} \u2192 PLAYING after bridged SRT consumer {} commit", r.source_id, id);
  return reply;
}

HandlerResult remove_file_consumer(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id) return Error("Missing consumerId");
  auto& reg = registry();
  std::optional<DetachedConsumer> d;
  {
    std::lock_guard lock(reg.mu);
    auto source_id = reg.forget_consumer_locked(*id);
    if (!source_id) return Json{{"consumerId", *id}, {"status", "not-found"}};
    if (FileSource* s = reg.find_locked(*source_id)) {
      if (auto c = s->consumers.find(*id); c != s->consumers.end()) {
        d = detach_locked(*s, c);
        if (d->consumer.decklink) d->signal = output_consumer::register_teardown_signal(*id);
      }
    }
  }
  if (!d) return Json{{"consumerId", *id}, {"status", "removed"}};
  const bool decklink = d->consumer.decklink != nullptr;
  teardown_consumer(std::move(*d));
  if (decklink && !output_consumer::wait_prior_teardown(*id, "[FILE]")) {
    return Error(fmt::format("DeckLink consumer {} did not finish releasing its card", *id));
  }
  return Json{{"consumerId", *id}, {"status", "removed"}};
}

std::optional<Json> file_consumer_stats(const std::string& consumer_id) {
  file_freeze_bridge::StatsHandle h;
  SteadyClock::time_point added;
  {
    auto& reg = registry();
    std::lock_guard lock(reg.mu);
    FileSource* s = reg.of_consumer_locked(consumer_id);
    if (!s) return std::nullopt;
    auto c = s->consumers.find(consumer_id);
    if (c == s->consumers.end() || !c->second.bridge) return std::nullopt;
    h = file_freeze_bridge::stats_handle(*c->second.bridge);
    added = c->second.added;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - added).count();
  return file_freeze_bridge::freeze_bridge_stats(h, consumer_id, static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)));
}

}  // namespace zentor::file_source
