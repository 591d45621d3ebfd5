/*
 * Carries a playing file's picture and sound from tees in the file pipeline into a separate SRT
 * output pipeline that keeps running while the file is paused or sought. Appsink callbacks store
 * the last picture, map file times to the bridge clock and push into appsrcs; while frozen, a push
 * thread repeats the stored picture and adds silence. Both advance the cursors in FreezeShared
 * under timing_mu. Attaching comes first, a FreezeControl then switches modes, and teardown leaves
 * a completion flag that wait_prior_teardown waits on before the same consumer id is built again.
 */
#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <cmath>
#include <condition_variable>
#include <map>
#include <thread>

#include "zentor/outputs/introspection.h"
#include "freeze_shared.h"
#include "../video_meta_sink.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/log.h"
#include "zentor/inputs/srt_stats.h"
#include "zentor/output_consumer.h"

namespace zentor::file_freeze_bridge {

namespace {

using namespace std::chrono_literals;
using gst::ElementPtr;
using gst::PadPtr;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kSecond = 1'000'000'000;
// How far ahead of the bridge's running time a sample may land. One mapped further out is dropped,
// because it would pull the cursor into the future and make the samples after it look late.
constexpr std::uint64_t kLeadLimit = 2 * kSecond;
// The length of 1024 samples at 48 kHz (1024 / 48000 s), taken for a sound buffer that carries no
// duration.
constexpr std::uint64_t kDefaultAudioDuration = 21'333'333;
// While Live, silence stops this far short of the clock, so file sound that comes up to 120 ms
// late still finds its place free.
constexpr std::uint64_t kLiveAudioLag = 120'000'000;
// Sound from scaletempo whose timestamp lies within 50 ms of the cursor is joined to the cursor,
// see on_audio_sample.
constexpr std::uint64_t kTempoSnap = 50'000'000;
// Silence chunks a live picture may add for audio that lags: a frame of
// the slowest rate and more, so the filling keeps up.
constexpr int kLiveFillChunks = 8;

// Plain and Tempo both carry the file's sound. Plain changes its pitch with the playing speed,
// Tempo keeps the pitch through scaletempo, and branch_active lets one of the two through.
enum class BranchKind { Video, Plain, Tempo };

// One chain from a tee of the file pipeline to an appsink. The elements stand in link order, first
// the queue and last the appsink; the tee and its requested pad are kept so that the chain can be
// detached later.
struct BridgeBranch {
  std::vector<ElementPtr> elements;  // queue, conversions, appsink
  PadPtr tee_pad;
  ElementPtr tee;
  ElementPtr appsink;
  std::string kind;
};

// A teardown completion flag: the lifecycle's completion, shared.
using Completion = lifecycle::Completion;

// Guards teardown_registry. It is held only for the table itself, not while a teardown is waited
// for.
std::mutex& teardown_mu() {
  static std::mutex mu;
  return mu;
}
// The latest teardown of each consumer id. A newer teardown of the same id replaces the entry, and
// wait_prior_teardown takes it out.
std::map<std::string, std::shared_ptr<Completion>>& teardown_registry() {
  static std::map<std::string, std::shared_ptr<Completion>> table;
  return table;
}

using output_consumer::state_name;

GstAppSrc* as_appsrc(const std::shared_ptr<GstElement>& e) { return GST_APP_SRC(e.get()); }

// Null caps, or caps equal to the present ones, leave the appsrc alone, so this can be called for
// each sample without a renegotiation.
void set_src_caps(GstElement* src, GstCaps* caps) {
  if (!caps) return;
  GstCaps* cur = gst_app_src_get_caps(GST_APP_SRC(src));
  bool same = cur && gst_caps_is_equal(cur, caps);
  if (cur) gst_caps_unref(cur);
  if (!same) gst_app_src_set_caps(GST_APP_SRC(src), caps);
}

// The bridge time of a file-side time `t` of a sample on `appsink`.
std::optional<std::uint64_t> map_to_bridge_time(GstElement* appsink, GstSample* sample, GstClockTime t,
                                                 GstElement* bridge_src) {
  if (!GST_CLOCK_TIME_IS_VALID(t)) return std::nullopt;
  const GstSegment* seg = gst_sample_get_segment(sample);
  if (!seg || seg->format != GST_FORMAT_TIME) return std::nullopt;
  guint64 r = gst_segment_to_running_time(seg, GST_FORMAT_TIME, t);
  if (!GST_CLOCK_TIME_IS_VALID(r)) return std::nullopt;
  GstClock* clock = gst_element_get_clock(appsink);
  // Only the presence of a clock matters here: without one the pipeline's base time says nothing
  // about when the sample is due.
  if (!clock) return std::nullopt;
  gst_object_unref(clock);
  // Running time plus the file pipeline's base time is a clock time, and less the bridge's base
  // time it is a bridge time. With a running time of 3 s and base times of 100 s and 98 s the
  // result is 5 s. This needs both pipelines on the same clock.
  auto up = static_cast<std::int64_t>(gst_element_get_base_time(appsink));
  auto down = static_cast<std::int64_t>(gst_element_get_base_time(bridge_src));
  std::int64_t bt = up + static_cast<std::int64_t>(r) - down;
  // A sample due before the bridge started is placed at its start, since the result is unsigned.
  return bt < 0 ? 0 : static_cast<std::uint64_t>(bt);
}

// Without a running time the answer is false, so samples are dropped until the bridge has a clock
// to compare with.
bool within_lead_limit(std::uint64_t bridge_time, GstElement* bridge_src) {
  auto now = running_time(bridge_src);
  return now && bridge_time <= *now + kLeadLimit;
}

// Takes over the buffer. A flushing appsrc counts as success, so a bridge that is not running does
// not send an error through the appsink into the file pipeline.
GstFlowReturn push(GstElement* src, GstBuffer* buf) {
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(src), buf);
  return r == GST_FLOW_FLUSHING ? GST_FLOW_OK : r;
}

// ---- Last frame ----

// False when the picture is not taken (none, or one from before a seek).
bool store_last_frame(FreezeShared& s, GstSample* sample) {
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstCaps* caps = gst_sample_get_caps(sample);
  if (!buf || !caps) return false;
  {
    std::lock_guard lock(s.frame_mu);
    // Between the request for a seek and its flush, pictures still belong to the old position.
    // Taking one would let the push thread repeat it after the seek.
    if (s.hold_for_flush) return false;
    // The prerolled picture comes again as the first sample once the file
    // plays: the same picture, not a new one.
    if (!s.last_frame || GST_BUFFER_PTS(buf) != s.last_pts) ++s.last_serial;
    s.last_pts = GST_BUFFER_PTS(buf);
    if (s.last_frame) gst_buffer_unref(s.last_frame);
    // The copy has its own timestamps and flags but normally shares the picture memory, so keeping
    // the last frame costs little and later changes to the sample do not reach it.
    s.last_frame = gst_buffer_copy(buf);
    gst_caps_replace(&s.last_caps, caps);
  }
  set_src_caps(s.video_src.get(), caps);
  return true;
}

// Each picture the bridge pushes carries the number of the keyframe it
// belongs to: the first new picture after a seek, a loop or a return to Live
// starts the next number, and every picture after it carries that number
// too (repeats of the picture before, which the rate stage may still send
// after it, carry the old one). Right in front of the encoder the first
// picture with a higher number than any before is preceded, on its own
// streaming thread, by a force-key-unit event, so the keyframe is that
// picture: not a repeat of the old one that an event sent beside the stream
// could reach the encoder with (queued pictures, the rate stage holding one
// back), and not lost with a picture a leaky queue drops (the next new
// picture carries the number as well).
const GstMetaInfo* key_number_meta_info() {
  static const GstMetaInfo* info = [] {
    // The list of tags is empty: the meta claims no tie to size, format or memory, so converters
    // that make a new buffer can carry it over to the encoder.
    static const gchar* tags[] = {nullptr};
    return gst_meta_register_custom("ZentorBridgeKeyNumberMeta", tags, nullptr, nullptr, nullptr);
  }();
  return info;
}

void set_key_number(GstBuffer* buf, std::uint64_t number) {
  // A meta already on the buffer is rewritten rather than joined by a second one, so a picture
  // carries one number.
  GstCustomMeta* meta = gst_buffer_get_custom_meta(buf, "ZentorBridgeKeyNumberMeta");
  if (!meta) meta = reinterpret_cast<GstCustomMeta*>(gst_buffer_add_meta(buf, key_number_meta_info(), nullptr));
  if (meta) gst_structure_set(gst_custom_meta_get_structure(meta), "number", G_TYPE_UINT64, number, nullptr);
}

std::optional<std::uint64_t> key_number(GstBuffer* buf) {
  GstCustomMeta* meta = gst_buffer_get_custom_meta(buf, "ZentorBridgeKeyNumberMeta");
  guint64 number = 0;
  if (!meta || !gst_structure_get_uint64(gst_custom_meta_get_structure(meta), "number", &number)) return std::nullopt;
  return number;
}

GstPadProbeReturn force_key_unit_ahead(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  // The highest number that has passed so far, starting at 0; it belongs to this probe and is
  // touched only as buffers pass its pad. Numbers 1, 1, 2, 1, 2 cause an event before the first 1
  // and before the first 2, and the late 1 causes none.
  auto& last = *static_cast<std::uint64_t*>(data);
  const auto number = key_number(GST_PAD_PROBE_INFO_BUFFER(info));
  if (!number || *number <= last) return GST_PAD_PROBE_OK;
  last = *number;
  GstEvent* ev = gst_video_event_new_downstream_force_key_unit(GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE,
                                                               GST_CLOCK_TIME_NONE, TRUE, 0);
  if (!gst_pad_send_event(pad, ev)) log::line("[native-worker] [FILE-BRIDGE] force-key-unit not accepted by the encoder");
  return GST_PAD_PROBE_OK;
}

// The pad where pictures enter the video encoder of `bin` (none without
// one).
PadPtr encoder_input(GstElement* bin) {
  // The encoder is found by its type, at any depth in the bin, and the first one wins. Resetting
  // the value after each step drops the reference the iterator took.
  PadPtr found;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    if (GST_IS_VIDEO_ENCODER(e)) found = PadPtr(gst_element_get_static_pad(e, "sink"));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// Keyframes on the marked pictures, in front of the encoder (or, without
// one, where the pictures leave the bridge).
void install_key_unit_probe(GstElement* bin, GstElement* video_src) {
  PadPtr pad = encoder_input(bin);
  if (!pad) pad = PadPtr(gst_element_get_static_pad(video_src, "src"));
  if (!pad) return;
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, force_key_unit_ahead, new std::uint64_t(0),
                    [](gpointer p) { delete static_cast<std::uint64_t*>(p); });
}

// Gives back a new buffer that the caller owns; the source stays as it was, since it may be the
// stored picture. The decoding time is cleared because it belongs to the file's timeline, and the
// file's own discontinuity mark is replaced by the bridge's.
GstBuffer* retimed(GstBuffer* buf, std::uint64_t pts, std::uint64_t duration, bool discont, std::uint64_t key) {
  GstBuffer* out = gst_buffer_copy(buf);
  GST_BUFFER_PTS(out) = pts;
  GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(out) = duration;
  if (discont) {
    GST_BUFFER_FLAG_SET(out, GST_BUFFER_FLAG_DISCONT);
  } else {
    GST_BUFFER_FLAG_UNSET(out, GST_BUFFER_FLAG_DISCONT);
  }
  set_key_number(out, key);
  return out;
}

// What an appsink callback works with. Each appsink has its own, freed with its callbacks, and its
// share of the state keeps that alive as long as a callback can run.
struct CallbackData {
  std::shared_ptr<FreezeShared> shared;
  BranchKind kind;
};

// A prerolled picture is only stored, not pushed. That is how a file that is paused, or sought
// while paused, gives the push thread a picture to repeat.
GstFlowReturn video_preroll(GstAppSink* sink, gpointer data) {
  auto* d = static_cast<CallbackData*>(data);
  GstSample* sample = gst_app_sink_pull_preroll(sink);
  if (!sample) return GST_FLOW_OK;
  store_last_frame(*d->shared, sample);
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

bool fill_audio_to(FreezeShared& s, std::uint64_t now, int limit);

// The Live path of a picture: store it, map its time, let the silence catch up, then push it at
// that time. While frozen it goes no further than the store, and the push thread sends it from
// there.
GstFlowReturn on_video_sample(GstAppSink* sink, gpointer data) {
  FreezeShared& s = *static_cast<CallbackData*>(data)->shared;
  if (s.stop.load()) return GST_FLOW_FLUSHING;
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_ERROR;
  std::unique_ptr<GstSample, void (*)(GstSample*)> owned(sample, [](GstSample* x) { gst_sample_unref(x); });
  if (!store_last_frame(s, sample)) return GST_FLOW_OK;
  std::uint64_t serial;
  {
    // frame_mu is released before timing_mu is taken, here and wherever else both are needed in
    // one function. Keeping them apart rules out a deadlock between this callback, the push thread
    // and the control calls.
    std::lock_guard lock(s.frame_mu);
    serial = s.last_serial;
  }
  GstBuffer* buf = gst_sample_get_buffer(sample);
  if (!buf || !gst_sample_get_caps(sample)) return GST_FLOW_OK;
  auto bt = map_to_bridge_time(GST_ELEMENT(sink), sample, GST_BUFFER_PTS(buf), s.video_src.get());
  const auto now = running_time(s.video_src.get());
  if (!bt || !now || *bt > *now + kLeadLimit) return GST_FLOW_OK;
  // While the file plays its pictures pace the bridge (the appsink syncs
  // to the clock), so the audio timeline is kept from falling too far
  // behind here, once a picture, rather than by a thread of its own.
  if (!s.frozen.load() && !fill_audio_to(s, *now, kLiveFillChunks)) return GST_FLOW_OK;
  // Taken only after fill_audio_to has returned, because that function locks timing_mu itself. The
  // mode is then tested again: a pause may have come in between, and from then on the push thread
  // moves the cursor.
  std::lock_guard lock(s.timing_mu);
  if (s.frozen.load()) return GST_FLOW_OK;
  // A picture may come up to a quarter frame early. At 25 fps (40 ms) and a cursor at 1000 ms, one
  // at 992 ms is sent and one at 985 ms is dropped as belonging to a slot already filled.
  std::uint64_t quarter = s.nominal_duration / 4;
  std::uint64_t floor = s.video_cursor > quarter ? s.video_cursor - quarter : 0;
  if (*bt < floor) return GST_FLOW_OK;
  bool discont = s.discont_pending;
  s.discont_pending = false;
  s.video_cursor = *bt + std::max<std::uint64_t>(s.nominal_duration, 1);
  // Only a picture stored after the request may open the next number. With keyframe_after at 120,
  // picture 120 is still the old one and picture 121 gets the keyframe.
  if (s.keyframe_pending && serial > s.keyframe_after) {
    s.keyframe_pending = false;
    ++s.key_number;
  }
  // Pushed under the lock, so the order in the appsrc follows the order in which the cursor was
  // moved.
  return push(s.video_src.get(), retimed(buf, *bt, s.frame_duration, discont, s.key_number));
}

// ---- Audio ----

bool branch_active(const FreezeShared& s, BranchKind kind) {
  // The pitch setting is read afresh for each sample. Switching it therefore takes effect with the
  // next sample, without linking anything anew, because both branches stay attached.
  if (!s.has_tempo) return kind == BranchKind::Plain;
  return (kind == BranchKind::Tempo) == s.keep_pitch->load();
}

// The defaults stand for stereo 32-bit float at 48 kHz: two channels of four bytes make 8 bytes
// per frame.
struct AudioFormat {
  std::uint32_t bytes_per_frame = 8;
  std::uint32_t rate = 48000;
};

// The caller holds the timing lock.
AudioFormat update_audio_caps(FreezeShared& s, GstSample* sample, BranchKind kind) {
  GstCaps* in = gst_sample_get_caps(sample);
  AudioFormat f;
  // A sample without caps is taken to have the format last seen.
  if (!in) {
    std::lock_guard lock(s.format_mu);
    return {s.bytes_per_frame, s.rate};
  }
  GstCaps* caps = gst_caps_copy(in);
  GstStructure* st = gst_caps_get_structure(caps, 0);
  const GstSegment* seg = gst_sample_get_segment(sample);
  double rate = seg && seg->format == GST_FORMAT_TIME ? std::fabs(seg->rate) : 1.0;
  gint r = 0;
  // At another speed the same samples are declared at a scaled rate: 48000 Hz at 1.5 times speed
  // is labelled 72000 Hz, so they last two thirds of the time and sound higher. The bridge's
  // audioresample brings them back to 48 kHz. Tempo sound is left as it is, since scaletempo has
  // already stretched it.
  if (kind == BranchKind::Plain && std::fabs(rate - 1.0) >= 1e-6 && gst_structure_get_int(st, "rate", &r)) {
    gst_structure_set(st, "rate", G_TYPE_INT, std::max(1, static_cast<gint>(std::lround(r * rate))), nullptr);
  }
  gint ch = 0;
  // Four bytes per channel, because the branch's capsfilter fixes 32-bit float: six channels make
  // 24 bytes per frame. Without a channel count stereo is assumed.
  f.bytes_per_frame = gst_structure_get_int(st, "channels", &ch) ? 4u * static_cast<std::uint32_t>(std::max(ch, 1)) : 8u;
  f.rate = gst_structure_get_int(st, "rate", &r) ? static_cast<std::uint32_t>(std::max(r, 1)) : 48000u;
  {
    // format_mu is taken inside timing_mu, here and in fill_audio_to; taking them the other way
    // round elsewhere could deadlock. The format is kept so that silence matches the sound around
    // it.
    std::lock_guard lock(s.format_mu);
    gst_caps_replace(&s.audio_caps, caps);
    s.bytes_per_frame = f.bytes_per_frame;
    s.rate = f.rate;
  }
  set_src_caps(s.audio_src.get(), caps);
  gst_caps_unref(caps);
  return f;
}

// A piece of silence that is planned but not yet allocated. The cursor has already moved past it
// when it is pushed.
struct Chunk {
  std::uint64_t pts, duration, bytes;
};

// Silence from the audio cursor up to `target`, at most `limit` chunks; the
// caller holds the timing lock.
std::vector<Chunk> gap_fill(FreezeShared& s, std::uint64_t target, int limit, const AudioFormat& f) {
  std::vector<Chunk> out;
  SilenceChunk c = silence_chunk(f.rate, f.bytes_per_frame);
  // Only whole chunks are laid. From a cursor at 0 to a target of 50 ms at 48 kHz two chunks fit,
  // ending at about 42.7 ms; the rest waits for a later call.
  while (s.audio_cursor + c.duration_ns <= target && static_cast<int>(out.size()) < limit) {
    out.push_back({s.audio_cursor, c.duration_ns, c.bytes});
    s.audio_cursor += c.duration_ns;
  }
  // Silence now stands before the cursor, so the next tempo sample keeps its own timestamp instead
  // of being joined to it.
  if (!out.empty()) s.audio_continuity = false;
  return out;
}

// Unlike push, this reports a flushing appsrc as a failure too, and it stops at the first chunk
// that fails.
bool push_silence(GstElement* src, const std::vector<Chunk>& chunks) {
  for (const auto& c : chunks) {
    GstBuffer* buf = gst_buffer_new_allocate(nullptr, c.bytes, nullptr);
    if (!buf) return false;
    GstMapInfo map;
    if (gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
      // New buffer memory holds arbitrary bytes; for float samples all zero bytes are silence.
      std::memset(map.data, 0, map.size);
      gst_buffer_unmap(buf, &map);
    }
    GST_BUFFER_PTS(buf) = c.pts;
    GST_BUFFER_DTS(buf) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DURATION(buf) = c.duration;
    if (gst_app_src_push_buffer(GST_APP_SRC(src), buf) != GST_FLOW_OK) return false;
  }
  return true;
}

// Silence for the audio timeline up to `now` (the bridge's running time)
// while Paused, or up to kLiveAudioLag before it while Live: at most `limit`
// chunks. False when they could not be pushed.
bool fill_audio_to(FreezeShared& s, std::uint64_t now, int limit) {
  if (!s.audio_src) return true;
  std::lock_guard lock(s.timing_mu);
  AudioFormat f;
  GstCaps* caps = nullptr;
  {
    std::lock_guard fl(s.format_mu);
    if (s.audio_caps) caps = gst_caps_ref(s.audio_caps);
    f = {s.bytes_per_frame, s.rate};
  }
  // Until a sample, a preroll or attach_freeze_bridge has set the format, there is nothing to
  // build silence from. That counts as success, so the pictures are not held back.
  if (!caps) return true;
  // With now at 5.000 s the target is 5.000 s while silence_to_now is set and 4.880 s otherwise.
  // The flag outlasts a pause: it stays set after the return to Live until the file's sound
  // arrives.
  const std::uint64_t target = s.silence_to_now ? now : (now > kLiveAudioLag ? now - kLiveAudioLag : 0);
  auto chunks = gap_fill(s, target, limit, f);
  bool ok = true;
  if (!chunks.empty()) {
    // The caps go in before the silence, so its bytes are read in the format they were sized for.
    set_src_caps(s.audio_src.get(), caps);
    ok = push_silence(s.audio_src.get(), chunks);
  }
  gst_caps_unref(caps);
  return ok;
}

// Takes only the format from the prerolled sound and drops the samples. With the format known,
// silence can be filled in before the file has played a sound.
GstFlowReturn audio_preroll(GstAppSink* sink, gpointer data) {
  auto* d = static_cast<CallbackData*>(data);
  FreezeShared& s = *d->shared;
  GstSample* sample = gst_app_sink_pull_preroll(sink);
  if (!sample) return GST_FLOW_OK;
  {
    std::lock_guard lock(s.timing_mu);
    if (branch_active(s, d->kind)) update_audio_caps(s, sample, d->kind);
  }
  gst_sample_unref(sample);
  return GST_FLOW_OK;
}

// The path of a sound sample: pick the active branch, map its time, fill a gap before it, cut what
// overlaps the cursor and push the rest. timing_mu is held for nearly all of it, so silence from
// the push thread cannot slip in between.
GstFlowReturn on_audio_sample(GstAppSink* sink, gpointer data) {
  auto* d = static_cast<CallbackData*>(data);
  FreezeShared& s = *d->shared;
  if (s.stop.load()) return GST_FLOW_FLUSHING;
  GstSample* sample = gst_app_sink_pull_sample(sink);
  if (!sample) return GST_FLOW_ERROR;
  std::unique_ptr<GstSample, void (*)(GstSample*)> owned(sample, [](GstSample* x) { gst_sample_unref(x); });
  std::lock_guard lock(s.timing_mu);
  if (!branch_active(s, d->kind)) {
    // When this branch becomes active again the cursor will have been moved by the other one, so
    // its first sample must go by its own timestamp.
    if (d->kind == BranchKind::Tempo) s.audio_continuity = false;
    return GST_FLOW_OK;
  }
  AudioFormat f = update_audio_caps(s, sample, d->kind);
  GstBuffer* buf = gst_sample_get_buffer(sample);
  if (!buf) return GST_FLOW_OK;
  std::uint64_t dur = GST_BUFFER_DURATION_IS_VALID(buf) ? GST_BUFFER_DURATION(buf) : kDefaultAudioDuration;
  // The video appsrc stands in for the audio one, as both sit in the same pipeline and share its
  // clock and base time.
  auto p = map_to_bridge_time(GST_ELEMENT(sink), sample, GST_BUFFER_PTS(buf), s.video_src.get());
  if (!p || !within_lead_limit(*p, s.video_src.get())) return GST_FLOW_OK;
  if (GST_BUFFER_PTS_IS_VALID(buf) && GST_BUFFER_DURATION_IS_VALID(buf)) {
    // Mapping both ends turns the length in the file into the length on the bridge clock: at
    // double speed, 20 ms of the file take 10 ms.
    auto end = map_to_bridge_time(GST_ELEMENT(sink), sample, GST_BUFFER_PTS(buf) + GST_BUFFER_DURATION(buf),
                                  s.video_src.get());
    if (end && *end > *p) dur = *end - *p;
  }
  if (GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT)) s.audio_continuity = false;
  std::uint64_t pts = *p;
  // scaletempo's timestamps wander a little. With the cursor at 1000 ms, a sample stamped 1012 ms
  // is placed at 1000 ms, which avoids a small gap or cut at each buffer; one that is 60 ms off
  // keeps its own time.
  if (d->kind == BranchKind::Tempo && s.audio_continuity) {
    std::uint64_t gap = s.audio_cursor > pts ? s.audio_cursor - pts : pts - s.audio_cursor;
    if (gap <= kTempoSnap) pts = s.audio_cursor;
  }
  if (s.frozen.load()) return GST_FLOW_OK;
  // The file's sound flows again: from here on silence only fills where it
  // lags.
  s.silence_to_now = false;
  // A cursor of 0 means no sound or silence was placed yet, so the first sample simply starts at
  // its own time. Later gaps are filled with at most eight chunks, about 171 ms at 48 kHz, and
  // what is left of a longer gap is skipped.
  if (s.audio_cursor != 0) {
    auto chunks = gap_fill(s, pts, 8, f);
    if (!chunks.empty() && !push_silence(s.audio_src.get(), chunks)) return GST_FLOW_OK;
  }
  AudioPlacement a = place_audio(s.audio_cursor, pts, dur, f.rate, f.bytes_per_frame, gst_buffer_get_size(buf));
  // The cursor did not move, so the sample lies wholly in time already covered, and the continuity
  // flag stays as it was. A sample dropped with a new cursor is handled after the cursor is
  // stored.
  if (a.new_cursor == s.audio_cursor && a.drop) return GST_FLOW_OK;
  s.audio_cursor = a.new_cursor;
  s.audio_continuity = d->kind == BranchKind::Tempo;
  if (a.drop) return GST_FLOW_OK;
  // The cut is a whole number of sample frames, so the channels stay in step in what remains.
  GstBuffer* out =
      gst_buffer_copy_region(buf, GST_BUFFER_COPY_ALL, a.cut_bytes, gst_buffer_get_size(buf) - a.cut_bytes);
  GST_BUFFER_PTS(out) = a.pts;
  GST_BUFFER_DTS(out) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(out) = a.duration;
  GST_BUFFER_FLAG_UNSET(out, GST_BUFFER_FLAG_DISCONT);
  return push(s.audio_src.get(), out);
}

// Matches the 8 bytes per frame and the rate of 48000 that attach_freeze_bridge sets together with
// it.
constexpr const char* kSilenceCaps = "audio/x-raw, format=(string)F32LE, layout=(string)interleaved, rate=(int)48000, "
                                     "channels=(int)2";

// Caps on the tee's input mean that sound has reached it. A null tee, or one that has not
// negotiated yet, counts as no sound, so the answer depends on when it is asked.
bool tee_has_caps(GstElement* tee) {
  if (!tee) return false;
  PadPtr sink(gst_element_get_static_pad(tee, "sink"));
  GstCaps* caps = sink ? gst_pad_get_current_caps(sink.get()) : nullptr;
  if (caps) gst_caps_unref(caps);
  return caps != nullptr;
}

// ---- Freeze push thread ----

void freeze_push_loop(std::shared_ptr<FreezeShared> sp) {
  // While frozen this sends the stored picture once per frame time. Each pass with a running time
  // also fills silence, and between passes the thread sleeps a millisecond or two, so a change of
  // mode or a request to quit is noticed quickly.
  FreezeShared& s = *sp;
  bool was_frozen = false;
  auto deadline = SteadyClock::now();
  while (!s.stop.load() && !s.push_quit.load()) {
    std::uint64_t d;
    {
      std::lock_guard lock(s.timing_mu);
      d = s.frame_duration;
    }
    const auto dd = std::chrono::nanoseconds(d);
    const bool frozen = s.frozen.load();
    auto now = SteadyClock::now();
    // On entering the pause the first repeat is due one frame later, which leaves the last live
    // picture its own time on screen.
    if (frozen && !was_frozen) deadline = now + dd;
    was_frozen = frozen;
    auto r = running_time(s.video_src.get());
    if (!r) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    if (frozen && now >= deadline) {
      GstBuffer* frame = nullptr;
      GstCaps* caps = nullptr;
      std::uint64_t serial = 0;
      {
        std::lock_guard lock(s.frame_mu);
        // Own references are taken under the lock, so an appsink callback may replace the stored
        // picture while this one is being sent.
        if (s.last_frame) frame = gst_buffer_ref(s.last_frame);
        if (s.last_caps) caps = gst_caps_ref(s.last_caps);
        serial = s.last_serial;
      }
      bool failed = false;
      if (frame) {
        std::lock_guard lock(s.timing_mu);
        // Live may have returned since the pass began; a repeat pushed now would take the time of
        // a new picture.
        if (s.frozen.load()) {
          set_src_caps(s.video_src.get(), caps);
          // A repeat follows the last picture and does not fall behind the clock. With the cursor
          // at 1.040 s and the clock at 1.025 s it is stamped 1.040 s; after a stall, with the
          // clock at 2.000 s, it is stamped 2.000 s.
          std::uint64_t pts = std::max(s.video_cursor, *r);
          s.video_cursor = pts + d;
          // A new picture while frozen (a seek or a step while paused).
          if (s.keyframe_pending && serial > s.keyframe_after) {
            s.keyframe_pending = false;
            ++s.key_number;
          }
          GstFlowReturn fr =
              gst_app_src_push_buffer(as_appsrc(s.video_src), retimed(frame, pts, d, false, s.key_number));
          failed = fr != GST_FLOW_OK && fr != GST_FLOW_FLUSHING;
        }
      }
      if (frame) gst_buffer_unref(frame);
      if (caps) gst_caps_unref(caps);
      if (failed) break;
      // The deadline moves by one frame time rather than from the present moment, so short
      // oversleeping does not add up. If it is already past, it starts again from now instead of
      // sending a burst of repeats.
      deadline += dd;
      if (now > deadline) deadline = now + dd;
    }
    // Two chunks cover about 43 ms at 48 kHz and a pass takes far less, so silence soon catches up
    // with the clock. A failed push ends the thread.
    if (!fill_audio_to(s, *r, 2)) break;
    std::this_thread::sleep_for(frozen ? 1ms : 2ms);
  }
  // Cleared as the last step, which lets the next pause join this finished thread and start a new
  // one.
  s.push_running = false;
  log::linef("[native-worker] [FILE-BRIDGE] {} freeze push thread exit", s.consumer_id);
}

// Starts the freeze push thread unless it runs. False when it cannot.
bool start_push_thread(const std::shared_ptr<FreezeShared>& sp) {
  // push_mu makes starting and ending take turns, so two pauses in quick succession cannot start
  // two threads. When the bridge is stopping or the thread already runs, there is nothing to do
  // and the answer is true.
  std::lock_guard lock(sp->push_mu);
  if (sp->stop.load() || sp->push_running.load()) return true;
  if (sp->push_thread.joinable()) sp->push_thread.join();  // a loop that ended on its own
  // Both flags are set before the thread exists: a stale push_quit would end its loop at once, and
  // setting push_running afterwards could overwrite what a quickly ending loop stored.
  sp->push_quit = false;
  sp->push_running = true;
  try {
    sp->push_thread = std::thread([sp] { freeze_push_loop(sp); });
  } catch (const std::system_error&) {
    sp->push_running = false;
    return false;
  }
  // Named from here, so that it goes by its name from the moment the pause
  // is logged (a thread naming itself does so only once it first runs,
  // which a busy machine can put off past that).
  const std::string name = "file-freeze-" + sp->consumer_id;
  // Linux takes at most 15 characters for a thread name, so three of the id remain after the
  // prefix: "file-freeze-cam12" becomes "file-freeze-cam".
  pthread_setname_np(sp->push_thread.native_handle(), name.substr(0, 15).c_str());
  return true;
}

// Ends the freeze push thread and waits for it (a pass of its loop at
// most); with `only_if_live`, only while the bridge is not frozen again.
void end_push_thread(FreezeShared& s, bool only_if_live) {
  std::lock_guard lock(s.push_mu);
  // With only_if_live, a pause that arrived after the return to Live keeps its thread instead of
  // losing it to the earlier call.
  if (!s.push_thread.joinable() || (only_if_live && s.frozen.load())) return;
  s.push_quit = true;
  // A thread cannot join itself. When the call comes from the push thread, the join is left to the
  // reaper.
  if (s.push_thread.get_id() == std::this_thread::get_id()) {
    lifecycle::join_on_reaper("freeze push thread of " + s.consumer_id, std::move(s.push_thread));
  } else {
    s.push_thread.join();
  }
}

// ---- Downstream errors ----

void log_downstream_error(GstMessage* msg, const std::string& consumer_id, const std::string& source_id,
                          const std::optional<std::string>& passphrase) {
  GError* err = nullptr;
  gchar* dbg = nullptr;
  gst_message_parse_error(msg, &err, &dbg);
  gchar* path = GST_MESSAGE_SRC(msg) ? gst_object_get_path_string(GST_MESSAGE_SRC(msg)) : nullptr;
  std::string text = fmt::format("[native-worker] \u274c [FILE-BRIDGE] {} (source {}) downstream bus error from {}: {} "
                                 "(debug: {})",
                                 consumer_id, source_id, path ? path : "", err ? err->message : "", dbg ? dbg : "");
  // The finished line is redacted as a whole, because the message, the debug text or the element
  // path could each repeat the connection's settings.
  log::line(redact_bus_text(text, passphrase));
  g_free(path);
  g_free(dbg);
  if (err) g_error_free(err);
}

// ---- Branches ----

// `install` puts the callbacks on the appsink before any data can reach it.
Result<BridgeBranch> build_bridge_branch(GstElement* pipeline, GstElement* tee, const std::string& kind,
                                         const std::string& id, bool audio, bool tempo,
                                         const std::function<void(GstElement*)>& install) {
  // The tee is linked as the very last step. By then the callbacks are installed and the chain is
  // linked and started, so the first buffer finds a working path.
  BridgeBranch b;
  b.kind = kind;
  b.tee = ElementPtr(GST_ELEMENT(gst_object_ref(tee)));
  auto make = [&](const char* factory, const std::string& name, const std::string& failure) -> Result<ElementPtr> {
    ElementPtr e = gst::adopt_element(gst_element_factory_make(factory, name.c_str()));
    if (!e) return Error(failure);
    return e;
  };
  auto q = make("queue", fmt::format("file-bridge-{}-q-{}", kind, id), fmt::format("create {} bridge queue", kind));
  if (!q) return q.error();
  // Only the 2 s limit applies, the limits by count and size being off. When it is full the queue
  // drops old data instead of blocking, so a slow bridge does not hold up the file pipeline's
  // other branches.
  g_object_set(q->get(), "max-size-buffers", 0u, "max-size-time", static_cast<guint64>(2 * kSecond), "max-size-bytes",
               0u, nullptr);
  gst_util_set_object_arg(G_OBJECT(q->get()), "leaky", "downstream");
  auto sink = make("appsink", fmt::format("file-bridge-{}-sink-{}", kind, id), fmt::format("create {} bridge appsink", kind));
  if (!sink) return sink.error();
  // sync releases each sample at its time on the clock, which paces the bridge. async is off so
  // that the file pipeline does not wait for this sink to preroll, and at most two samples are
  // kept, the oldest going first.
  g_object_set(sink->get(), "sync", TRUE, "async", FALSE, "max-buffers", 2u, "drop", TRUE, "enable-last-sample", FALSE,
               nullptr);
  b.elements.push_back(std::move(*q));
  if (audio) {
    auto conv = make("audioconvert", fmt::format("file-bridge-{}-aconv-{}", kind, id), "create audio bridge audioconvert");
    if (!conv) return conv.error();
    auto caps = make("capsfilter", fmt::format("file-bridge-{}-acaps-{}", kind, id), "create audio bridge capsfilter");
    if (!caps) return caps.error();
    gst::CapsPtr c(gst_caps_from_string("audio/x-raw, format=(string)F32LE, layout=(string)interleaved"));
    g_object_set(caps->get(), "caps", c.get(), nullptr);
    b.elements.push_back(std::move(*conv));
    b.elements.push_back(std::move(*caps));
    if (tempo) {
      auto st = make("scaletempo", fmt::format("file-bridge-{}-scaletempo-{}", kind, id), "create audio bridge scaletempo");
      if (!st) return st.error();
      b.elements.push_back(std::move(*st));
    }
  }
  // What the appsink takes goes on to the output's converters and encoder.
  if (!audio) file_source::accept_video_meta(sink->get());
  b.appsink = ElementPtr(GST_ELEMENT(gst_object_ref(sink->get())));
  install(b.appsink.get());
  b.elements.push_back(std::move(*sink));
  // From here on a failure takes what it added out of the file pipeline.
  std::vector<GstElement*> added;
  auto undo = [&](Error e) -> Result<BridgeBranch> {
    // Elements are set to NULL before they leave the bin, since nothing else would stop them
    // afterwards. This runs only while the tee is not linked to the branch.
    for (GstElement* el : added) {
      gst_element_set_state(el, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipeline), el);
    }
    return e;
  };
  for (auto& e : b.elements) {
    if (!gst_bin_add(GST_BIN(pipeline), e.get())) {
      return undo(Error(fmt::format("add {} to the file pipeline", GST_OBJECT_NAME(e.get()))));
    }
    added.push_back(e.get());
  }
  static const char* const kLinkErrors[] = {"link audio bridge queue \u2192 audioconvert",
                                            "link audio bridge audioconvert \u2192 caps",
                                            "link audio bridge caps \u2192 scaletempo"};
  for (std::size_t i = 0; i + 1 < b.elements.size(); ++i) {
    // The last link ends at the appsink and gets its own message, as the element before it differs
    // by branch. For video that is link 0; for plain sound it is link 2, after queue to
    // audioconvert and audioconvert to caps.
    bool tail = i + 2 == b.elements.size();
    if (!gst_element_link(b.elements[i].get(), b.elements[i + 1].get())) {
      return undo(Error(tail ? fmt::format("link {} bridge tail \u2192 appsink", kind) : std::string(kLinkErrors[i])));
    }
  }
  // The new elements catch up with the state of the running file pipeline before the tee feeds
  // them; an element still stopped would refuse the first buffer. A failure here is logged but
  // does not end the build.
  for (auto& e : b.elements) {
    if (!gst_element_sync_state_with_parent(e.get())) {
      log::linef("[native-worker] [FILE-BRIDGE] {} {} sync_state failed: {}", id, kind, "state change failure");
    }
  }
  GstPad* tp = gst_element_request_pad_simple(tee, "src_%u");
  if (!tp) return undo(Error(fmt::format("request {} tee pad for freeze bridge", kind)));
  PadPtr qs(gst_element_get_static_pad(b.elements.front().get(), "sink"));
  if (gst_pad_link(tp, qs.get()) != GST_PAD_LINK_OK) {
    // A requested pad has to be given back to the tee as well as unreferenced, or the tee keeps an
    // unlinked output.
    gst_element_release_request_pad(tee, tp);
    gst_object_unref(tp);
    return undo(Error(fmt::format("link {} tee \u2192 bridge queue", kind)));
  }
  b.tee_pad = PadPtr(tp);
  return b;
}

// Unlinks and releases a tee pad at its next idle moment; true when that
// happened within 1 s.
bool detach_when_idle(BridgeBranch& b, const std::string& consumer_id) {
  // Lives with the probe rather than on the caller's stack, because the probe can still fire after
  // the wait below has timed out. It holds its own reference to the tee for that case.
  struct Detach {
    std::string consumer_id, kind;
    GstElement* tee;
    std::shared_ptr<Completion> done;
    std::atomic<bool> fired{false};
  };
  auto done = std::make_shared<Completion>();
  auto* d = new Detach{consumer_id, b.kind, b.tee.get(), done};
  gst_object_ref(b.tee.get());
  gst_pad_add_probe(
      b.tee_pad.get(), GST_PAD_PROBE_TYPE_IDLE,
      [](GstPad* pad, GstPadProbeInfo*, gpointer data) {
        auto* d = static_cast<Detach*>(data);
        // An idle probe can be entered more than once before it is removed; only the first entry
        // may unlink and release the pad.
        if (d->fired.exchange(true)) return GST_PAD_PROBE_REMOVE;
        if (GstPad* peer = gst_pad_get_peer(pad)) {
          gst_pad_unlink(pad, peer);
          gst_object_unref(peer);
        }
        // At an idle moment no buffer is on its way through the pad, so the branch can be cut
        // without pulling it from under a streaming thread.
        gst_element_release_request_pad(d->tee, pad);
        log::linef("[native-worker] [FILE-BRIDGE] {} {} tee pad released (idle-probe)", d->consumer_id, d->kind);
        d->done->set();
        return GST_PAD_PROBE_REMOVE;
      },
      d,
      [](gpointer p) {
        auto* d = static_cast<Detach*>(p);
        gst_object_unref(d->tee);
        delete d;
      });
  // A timeout leaves the probe in place. The caller must then assume that data may still flow into
  // the branch.
  return done->wait_for(1000ms);
}

}  // namespace

// ---- The bridge ----

class FileFreezeBridge {
 public:
  std::string consumer_id, source_id;
  std::optional<std::string> passphrase;
  ElementPtr pipeline;   // the bridge pipeline
  ElementPtr file_pipeline;
  // audio_src stays null when no sound was asked for or the output bin has no audio input. The
  // state in shared and the stats handle hold references of their own.
  std::shared_ptr<GstElement> video_src, audio_src;
  StatsHandle stats;
  std::vector<BridgeBranch> branches;
  std::shared_ptr<FreezeShared> shared;
  lifecycle::Watch bus_watch;  // errors of the bridge pipeline
};

void BridgeDeleter::operator()(FileFreezeBridge* b) const {
  // The push thread is stopped and joined before the bridge goes. The state is still null when the
  // attach failed early, and then there is no thread to end.
  if (b && b->shared) {
    b->shared->stop = true;
    end_push_thread(*b->shared, false);
  }
  delete b;
}

// Adds a reference of its own and drops it with the last copy; the caller's reference is
// untouched. Null stays null.
std::shared_ptr<GstElement> share_element(GstElement* e) {
  if (!e) return nullptr;
  gst_object_ref(e);
  return std::shared_ptr<GstElement>(e, [](GstElement* x) { gst_object_unref(x); });
}

// The time since the bridge pipeline started playing. There is none while the pipeline has no
// clock, or when the clock reads earlier than the base time.
std::optional<std::uint64_t> running_time(GstElement* src) {
  GstClock* clock = gst_element_get_clock(src);
  if (!clock) return std::nullopt;
  GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  GstClockTime base = gst_element_get_base_time(src);
  if (!GST_CLOCK_TIME_IS_VALID(now) || now < base) return std::nullopt;
  return now - base;
}

// 25/1 gives 40 000 000 ns and 30000/1001 gives 33 366 666 ns, rounded down. A zero in either part
// is read as 1, so 0/1 gives a whole second, and the result is at least 1 ns.
std::uint64_t frame_duration_ns(std::uint32_t fps_num, std::uint32_t fps_den) {
  std::uint64_t d = static_cast<std::uint64_t>(std::max<std::uint32_t>(fps_den, 1)) * kSecond /
                    std::max<std::uint32_t>(fps_num, 1);
  return std::max<std::uint64_t>(d, 1);
}

SilenceChunk silence_chunk(std::uint32_t rate, std::uint32_t bytes_per_frame) {
  std::uint64_t r = std::max<std::uint32_t>(rate, 1);
  // As long as 1024 samples at 48 kHz, rounded up to whole samples. At 44100 Hz that is 941
  // samples, or 21 337 868 ns, and 7528 bytes at 8 bytes per frame.
  std::uint64_t samples = std::max<std::uint64_t>((r * 1024 + 47999) / 48000, 1);
  return {samples, samples * kSecond / r, samples * std::max<std::uint32_t>(bytes_per_frame, 1)};
}

AudioPlacement place_audio(std::uint64_t cursor, std::uint64_t pts, std::uint64_t duration, std::uint32_t rate,
                           std::uint32_t bytes_per_frame, std::uint64_t size) {
  AudioPlacement a;
  std::uint64_t t = pts + std::max<std::uint64_t>(duration, 1);
  if (cursor >= t) {
    a.drop = true;
    a.new_cursor = cursor;
    return a;
  }
  a.new_cursor = t;
  std::uint64_t r = std::max<std::uint32_t>(rate, 1);
  std::uint64_t overlap = cursor > pts ? cursor - pts : 0;
  // Rounded up to a whole sample, so that what remains does not begin before the cursor.
  std::uint64_t cut_samples = (overlap * r + kSecond - 1) / kSecond;
  a.cut_bytes = cut_samples * bytes_per_frame;
  // Nothing is left to play, but the cursor has already moved to the buffer's end, so its time
  // counts as covered.
  if (a.cut_bytes >= size) {
    a.drop = true;
    return a;
  }
  std::uint64_t cut_ns = cut_samples * kSecond / r;
  a.pts = pts + cut_ns;
  a.duration = duration > cut_ns ? std::max<std::uint64_t>(duration - cut_ns, 1) : 1;
  return a;
}

std::string redact_bus_text(const std::string& text, const std::optional<std::string>& passphrase) {
  std::string s = text;
  if (passphrase && !passphrase->empty()) {
    // The search goes on behind the inserted stars, so a passphrase that itself occurs in "***"
    // does not make the loop run forever.
    for (std::size_t at = s.find(*passphrase); at != std::string::npos; at = s.find(*passphrase, at + 3)) {
      s.replace(at, passphrase->size(), "***");
    }
  }
  // The second pass works without knowing the value: it blanks whatever follows the key.
  // "passphrase=abc&mode=x" becomes "passphrase=***&mode=x".
  static constexpr std::string_view kKey = "passphrase=";
  std::size_t at = 0;
  while ((at = s.find(kKey, at)) != std::string::npos) {
    std::size_t v = at + kKey.size();
    std::size_t end;
    // A quoted value is blanked up to its closing quote, spaces included, and the quotes stay.
    // Without a closing quote everything to the end of the text goes.
    if (v < s.size() && (s[v] == '"' || s[v] == '\'')) {
      std::size_t close = s.find(s[v], v + 1);
      std::size_t vstart = v + 1;
      end = close == std::string::npos ? s.size() : close;
      s.replace(vstart, end - vstart, "***");
      at = vstart + 3;
    } else {
      end = s.find_first_of(" \t\n\r\f\v\"&')", v);
      if (end == std::string::npos) end = s.size();
      s.replace(v, end - v, "***");
      at = v + 3;
    }
  }
  return s;
}

Result<BridgePtr> attach_freeze_bridge(GstElement* file_pipeline, GstElement* video_tee,
                                                               GstElement* audio_tee, std::uint32_t fps_num,
                                                               std::uint32_t fps_den, BridgeSettings settings) {
  // The call can block for several seconds, as the start is retried for up to 3 s and then waited
  // for. A failure before the branches exist just drops the bridge; a later one goes through fail,
  // because by then the file pipeline has been changed.
  const std::string id = settings.output.consumer_id;
  BridgePtr bridge(new FileFreezeBridge);
  bridge->consumer_id = id;
  bridge->source_id = settings.source_id;
  bridge->passphrase = settings.passphrase;
  bridge->file_pipeline = ElementPtr(GST_ELEMENT(gst_object_ref(file_pipeline)));

  // 1. The SRT output bin.
  auto built = output_consumer::build_srt_output_bin(settings.output);
  if (!built) return built.error();
  output_consumer::SrtOutputBin& out = *built;
  // The handle shares the sink and the counters, so statistics can be read without touching the
  // bridge itself.
  bridge->stats = StatsHandle{share_element(out.srt_sink.get()), out.fps, out.last_timecode, out.bitrate};
  fps_state::install_caps_probe(out.video_input.get(), "[FILE-BRIDGE " + id + "]", out.fps);
  // The bridge's first frames come only once the file plays, which is after
  // the attach: a prerolling sink would hold the start for nothing.
  if (out.srt_sink) g_object_set(out.srt_sink.get(), "async", FALSE, nullptr);

  // 2. The bridge pipeline on the system clock, with its error watch.
  std::string pname = "file_bridge_" + id;
  bridge->pipeline = gst::adopt_element(gst_pipeline_new(pname.c_str()));
  // The bridge runs on the system clock and so keeps its own time while the file pipeline is
  // paused.
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(bridge->pipeline.get()), clock);
  gst_object_unref(clock);
  bridge->bus_watch = lifecycle::watch_bus(
      bridge->pipeline.get(),
      [id, source = settings.source_id, passphrase = settings.passphrase](GstMessage* msg) {
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) log_downstream_error(msg, id, source, passphrase);
      });
  GstBin* pbin = GST_BIN(bridge->pipeline.get());

  // 3-4. The appsrcs.
  auto make_src = [&](const std::string& name, guint max_buffers) {
    GstElement* src = gst_element_factory_make("appsrc", name.c_str());
    if (!src) return std::shared_ptr<GstElement>();
    // Timestamps are worked out in this file, so the appsrc must not add its own. The queue is
    // limited by the number of buffers only and drops the oldest when full, so a push does not
    // block a file thread behind a stuck output.
    g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "max-bytes", static_cast<guint64>(0), "do-timestamp",
                 FALSE, "max-buffers", static_cast<guint64>(max_buffers), nullptr);
    gst_util_set_object_arg(G_OBJECT(src), "stream-type", "stream");
    gst_util_set_object_arg(G_OBJECT(src), "leaky-type", "downstream");
    // Turns the floating reference into one that the shared pointer owns, so adding the element to
    // the pipeline takes a reference of its own.
    gst_object_ref_sink(src);
    return std::shared_ptr<GstElement>(src, [](GstElement* x) { gst_object_unref(x); });
  };
  bridge->video_src = make_src("file-bridge-vsrc-" + id, 4);
  if (!bridge->video_src) return Error("create video appsrc");
  if (settings.include_audio && out.audio_sink) {
    bridge->audio_src = make_src("file-bridge-asrc-" + id, 16);
    if (!bridge->audio_src) return Error("create audio appsrc");
  }

  install_key_unit_probe(out.bin.get(), bridge->video_src.get());

  // 5. Into the pipeline, video linked.
  for (GstElement* e : {bridge->video_src.get(), bridge->audio_src.get(), out.bin.get()}) {
    if (e && !gst_bin_add(pbin, e)) {
      return Error(fmt::format("add {} to the bridge pipeline", GST_OBJECT_NAME(e)));
    }
  }
  {
    PadPtr vs(gst_element_get_static_pad(bridge->video_src.get(), "src"));
    if (!vs) return Error("video appsrc missing src pad");
    if (gst_pad_link(vs.get(), out.video_sink.get()) != GST_PAD_LINK_OK) return Error("link video appsrc \u2192 SRT bin");
  }

  // 6. The audio resampled to 48 kHz.
  if (bridge->audio_src) {
    // Pushed sound can have any rate, the file's own or one relabelled for the playing speed. The
    // resampler and the filter behind it keep the output bin at 48 kHz throughout.
    ElementPtr ares = gst::adopt_element(gst_element_factory_make("audioresample", ("file-bridge-aresample-" + id).c_str()));
    if (!ares) return Error("create bridge audioresample");
    ElementPtr arate = gst::adopt_element(gst_element_factory_make("capsfilter", ("file-bridge-arate-" + id).c_str()));
    if (!arate) return Error("create bridge audio rate filter");
    gst::CapsPtr caps(gst_caps_from_string("audio/x-raw, rate=(int)48000"));
    g_object_set(arate.get(), "caps", caps.get(), nullptr);
    gst_bin_add_many(pbin, ares.get(), arate.get(), nullptr);
    if (!gst_element_link(bridge->audio_src.get(), ares.get())) return Error("link audio appsrc \u2192 audioresample");
    if (!gst_element_link(ares.get(), arate.get())) return Error("link audioresample \u2192 audio rate filter");
    PadPtr rs(gst_element_get_static_pad(arate.get(), "src"));
    if (!rs) return Error("audio rate filter missing src pad");
    if (gst_pad_link(rs.get(), out.audio_sink.get()) != GST_PAD_LINK_OK) return Error("link audio \u2192 SRT bin");
  }

  // 8 (before 7, so that no buffer reaches an appsink without its callbacks).
  auto shared = std::make_shared<FreezeShared>();
  shared->consumer_id = id;
  shared->video_src = bridge->video_src;
  shared->audio_src = bridge->audio_src;
  shared->frame_duration = frame_duration_ns(fps_num, fps_den);
  // An unknown frame rate gives 0. on_video_sample then moves the cursor only 1 ns past each
  // picture, instead of dropping pictures that come closer together than an assumed rate; the push
  // thread still repeats at frame_duration.
  shared->nominal_duration = fps_num != 0 ? shared->frame_duration : 0;
  shared->keep_pitch = settings.keep_pitch ? settings.keep_pitch : std::make_shared<std::atomic<bool>>(true);
  shared->has_tempo = bridge->audio_src && audio_tee != nullptr && tee_has_caps(audio_tee);
  // If the scaletempo plugin is not installed, the bridge falls back to the plain branch, and the
  // pitch follows the speed.
  if (shared->has_tempo) {
    GstElementFactory* f = gst_element_factory_find("scaletempo");
    shared->has_tempo = f != nullptr;
    if (f) gst_object_unref(f);
  }
  bridge->shared = shared;
  const bool file_has_audio = tee_has_caps(audio_tee);
  if (bridge->audio_src && !file_has_audio) {
    // A file without sound: the output still carries the audio it was asked
    // for, as silence, instead of a multiplexer waiting for it forever; and
    // no branch waits on the silent audio tee (it would never see the end
    // of the file, so the file's end of stream would never come).
    GstCaps* caps = gst_caps_from_string(kSilenceCaps);
    // The state takes over this reference. Once the caps are set, fill_audio_to has a format and
    // can supply silence from the start.
    shared->audio_caps = caps;
    shared->bytes_per_frame = 8;
    shared->rate = 48000;
    gst_app_src_set_caps(GST_APP_SRC(bridge->audio_src.get()), caps);
  }

  // Branch failures after this point take the linked branches out again.
  auto fail = [&](Error e) -> Result<BridgePtr> {
    // Set first, so the callbacks of branches that are already linked turn back at once while
    // their tee pads are being released.
    shared->stop = true;
    for (auto& b : bridge->branches) {
      if (b.tee_pad && gst_pad_is_linked(b.tee_pad.get())) detach_when_idle(b, id);
      std::vector<GstElement*> els;
      for (auto& e : b.elements) els.push_back(e.get());
      output_consumer::schedule_background_teardown(id, els, file_pipeline, "[FILE-BRIDGE]");
    }
    gst_element_set_state(bridge->pipeline.get(), GST_STATE_NULL);
    return e;
  };
  auto add_branch = [&](GstElement* tee, const char* kind, BranchKind bk) -> Result<void> {
    auto install = [&](GstElement* appsink) {
      GstAppSinkCallbacks cb{};
      if (bk == BranchKind::Video) {
        cb.new_preroll = video_preroll;
        cb.new_sample = on_video_sample;
        // The flush of a seek ends the hold on what came before it.
        PadPtr pad(gst_element_get_static_pad(appsink, "sink"));
        if (pad) {
          gst_pad_add_probe(
              pad.get(), GST_PAD_PROBE_TYPE_EVENT_FLUSH,
              [](GstPad*, GstPadProbeInfo* info, gpointer data) {
                GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
                // Whatever arrives after the end of the flush belongs to the new position, so
                // pictures may be stored again from here. The hold is set by hold_for_seek.
                if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_FLUSH_STOP) {
                  auto& s = **static_cast<std::shared_ptr<FreezeShared>*>(data);
                  std::lock_guard lock(s.frame_mu);
                  s.hold_for_flush = false;
                }
                return GST_PAD_PROBE_OK;
              },
              new std::shared_ptr<FreezeShared>(shared),
              [](gpointer p) { delete static_cast<std::shared_ptr<FreezeShared>*>(p); });
        }
      } else {
        cb.new_preroll = audio_preroll;
        cb.new_sample = on_audio_sample;
      }
      // Each appsink gets its own CallbackData, which GStreamer frees together with the callbacks.
      gst_app_sink_set_callbacks(GST_APP_SINK(appsink), &cb, new CallbackData{shared, bk},
                                 [](gpointer p) { delete static_cast<CallbackData*>(p); });
    };
    auto b = build_bridge_branch(file_pipeline, tee, kind, id, bk != BranchKind::Video, bk == BranchKind::Tempo,
                                 install);
    if (!b) return b.error();
    bridge->branches.push_back(std::move(*b));
    return {};
  };

  // 7. The branches on the file tees.
  if (auto r = add_branch(video_tee, "video", BranchKind::Video); !r) return fail(r.error());
  if (bridge->audio_src && file_has_audio) {
    if (auto r = add_branch(audio_tee, "audio", BranchKind::Plain); !r) return fail(r.error());
    // Both sound branches run side by side where possible. One of them discards its samples, and
    // in return the pitch setting can change during play without relinking.
    if (shared->has_tempo) {
      if (auto r = add_branch(audio_tee, "audio-tempo", BranchKind::Tempo); !r) return fail(r.error());
    }
  }

  // 9. Start, retrying while an earlier pipeline still holds the port.
  auto deadline = SteadyClock::now() + 3s;
  int attempt = 1;
  while (gst_element_set_state(bridge->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    if (SteadyClock::now() >= deadline) {
      GstBus* bus = gst_element_get_bus(bridge->pipeline.get());
      // Empties the bus of its errors into the log, since the state change itself says only that
      // it failed, not why.
      while (bus) {
        gst::MessagePtr m(gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR));
        if (!m) break;
        log_downstream_error(m.get(), id, settings.source_id, settings.passphrase);
      }
      if (bus) gst_object_unref(bus);
      return fail(Error(fmt::format("downstream freeze-bridge pipeline \u2192 Playing failed after {} attempts over 3s "
                                    "(port still held by a previous consumer?): {}",
                                    attempt, "StateChangeError")));
    }
    std::this_thread::sleep_for(150ms);
    ++attempt;
  }
  if (attempt > 1) log::linef("[native-worker] [FILE-BRIDGE] {} downstream \u2192 Playing on attempt {}", id, attempt);
  // A change to PLAYING may complete later. The attach waits at most 2 s for it and carries on in
  // either case.
  gst_element_get_state(bridge->pipeline.get(), nullptr, nullptr, 2 * GST_SECOND);

  // 10. The freeze push thread starts with the first pause: a bridge that
  // plays has no thread of its own.

  log::linef("[native-worker] [FILE-BRIDGE] {} attached (fps={}/{}, includeAudio={}, downstream=Playing)", id,
             std::max<std::uint32_t>(fps_num, 1), std::max<std::uint32_t>(fps_den, 1), settings.include_audio);

  // 12. Flow diagnostics.
  const char* flow = std::getenv("ZENTOR_FLOW_DEBUG");
  // Only the exact value "1" turns the diagnostics on. They are installed once the pipeline is
  // linked and started, because they probe only pads that exist by then.
  if (flow && std::string_view(flow) == "1") {
    install_flow_diagnostics(FlowTargets{id, share_element(bridge->pipeline.get()), share_element(out.bin.get()),
                                         bridge->stats.srt_sink, bridge->video_src, bridge->audio_src, shared});
  }
  return bridge;
}

namespace {
// How many pictures were stored so far (the last-frame lock, alone).
std::uint64_t stored_pictures(FreezeShared& s) {
  std::lock_guard lock(s.frame_mu);
  return s.last_serial;
}
}  // namespace

// The handle shares the state, so it may outlive the bridge: after a teardown the stop flag is
// set, and changing the mode or asking for a keyframe does nothing.
FreezeControl control_handle(const FileFreezeBridge& bridge) {
  return FreezeControl{bridge.consumer_id, bridge.shared, bridge.video_src};
}

bool is_frozen(const FreezeControl& c) { return c.shared && c.shared->frozen.load(); }

void set_freeze_mode(const FreezeControl& c, FreezeMode mode) {
  if (!c.shared) return;
  FreezeShared& s = *c.shared;
  if (s.stop.load()) return;
  if (mode == FreezeMode::Paused) {
    {
      // A live callback tests the mode and pushes under this same lock. Once it is released here,
      // no further live picture goes out and the cursor is the push thread's.
      std::lock_guard lock(s.timing_mu);
      s.frozen = true;
      s.silence_to_now = true;
    }
    // Called after timing_mu is released, because it may join an earlier push thread, which needs
    // that lock to finish its pass.
    const bool started = start_push_thread(c.shared);
    log::linef("[native-worker] [FILE-BRIDGE] {} mode=Paused (freeze on)", c.consumer_id);
    if (!started) {
      log::linef("[native-worker] \u274c [FILE-BRIDGE] {} spawn freeze push thread failed; the output starves while "
                 "paused",
                 c.consumer_id);
    }
    return;
  }
  bool was;
  // Counted before timing_mu is taken, so the two locks are not nested. If 120 pictures are stored
  // now, number 121 is the first that can carry the keyframe.
  const std::uint64_t stored = stored_pictures(s);
  {
    std::lock_guard lock(s.timing_mu);
    was = s.frozen.exchange(false);
    // The silence keeps up with the clock until the file's own sound comes
    // through again: a decode that comes back without sound (or later than
    // its pictures) would otherwise hold every picture in the multiplexer
    // for as long as the sound may lag, longer than the output's latency.
    s.discont_pending = true;
    s.audio_continuity = false;
    // On the first picture of the file that goes out from now on (or, when a
    // seek already asked, on the first picture since the seek).
    if (!s.keyframe_pending) s.keyframe_after = stored;
    s.keyframe_pending = true;
  }
  // The push thread needs timing_mu to end its pass, so joining it while holding that lock would
  // deadlock.
  end_push_thread(s, true);
  if (was) log::linef("[native-worker] [FILE-BRIDGE] {} mode=Live (freeze off)", c.consumer_id);
}

// Only leaves a mark; no event is sent from here. The next picture stored after the call takes the
// next key number, on the live path or through the push thread, and the probe in front of the
// encoder asks for the keyframe.
void request_keyframe(const FreezeControl& c) {
  if (!c.shared) return;
  FreezeShared& s = *c.shared;
  if (s.stop.load()) return;
  const std::uint64_t stored = stored_pictures(s);
  std::lock_guard lock(s.timing_mu);
  // Frozen, the keyframe goes with the new repeated picture.
  if (!s.keyframe_pending) s.keyframe_after = stored;
  // A second request before the first is served merges with it, and the older picture count stays
  // in force.
  s.keyframe_pending = true;
  if (s.frozen.load()) return;
  s.discont_pending = true;
  s.audio_continuity = false;
}

// Switch it on before the seek is sent, so that no picture of the old position is stored
// afterwards. The seek's flush releases it, or a call with false; until then no new picture is
// stored or sent.
void hold_for_seek(const FreezeControl& c, bool on) {
  if (!c.shared) return;
  std::lock_guard lock(c.shared->frame_mu);
  c.shared->hold_for_flush = on;
}

// Call this before attaching a consumer id again, so that the previous SRT socket has had time to
// close. Without a registered teardown it returns at once, and after 3 s it gives up waiting and
// returns.
void wait_prior_teardown(const std::string& consumer_id) {
  std::shared_ptr<Completion> flag;
  {
    std::lock_guard lock(teardown_mu());
    auto it = teardown_registry().find(consumer_id);
    if (it == teardown_registry().end()) return;
    // The flag is copied out so that the lock is free during the wait; otherwise teardowns of
    // other consumers would stall on it.
    flag = it->second;
  }
  bool done = flag->wait_for(3000ms);
  if (done) {
    log::linef("[native-worker] [FILE-BRIDGE] prior teardown for {} completed; safe to rebuild", consumer_id);
  } else {
    log::linef("[native-worker] [FILE-BRIDGE] prior teardown for {} did not signal within 3000ms; proceeding",
               consumer_id);
  }
  std::lock_guard lock(teardown_mu());
  auto it = teardown_registry().find(consumer_id);
  // A newer teardown may have put its own flag under this id during the wait. That one has to stay
  // for the next caller.
  if (it != teardown_registry().end() && it->second == flag) teardown_registry().erase(it);
}

namespace {

// Reaches `target` within 2 s, or says where it stuck.
bool step_to(GstElement* pipeline, GstState target, const std::string& id) {
  GstStateChangeReturn r = gst_element_set_state(pipeline, target);
  GstState cur = GST_STATE_VOID_PENDING;
  // A change under way is given up to 2 s to complete. After a failure the state is read without
  // waiting, only to say in the log where the pipeline stuck.
  if (r != GST_STATE_CHANGE_FAILURE) gst_element_get_state(pipeline, &cur, nullptr, 2 * GST_SECOND);
  if (r == GST_STATE_CHANGE_FAILURE) gst_element_get_state(pipeline, &cur, nullptr, 0);
  if (r != GST_STATE_CHANGE_FAILURE && cur == target) return true;
  log::linef("[native-worker] \u274c [FILE-BRIDGE] {} downstream did not reach {} (at {})", id, state_name(target),
             state_name(cur));
  return false;
}

void background_teardown(std::string id, ElementPtr pipeline, lifecycle::Watch watch, std::shared_ptr<Completion> done) {
  // The steps are taken one at a time, so the log shows which of them stuck. Together they can
  // take about 4 s, which is why this runs in the background.
  bool ready = step_to(pipeline.get(), GST_STATE_READY, id);
  bool null = step_to(pipeline.get(), GST_STATE_NULL, id);
  watch.reset();
  pipeline.reset();
  if (ready && null) {
    log::linef("[native-worker] [FILE-BRIDGE] Consumer {} torn down (pipeline NULLed, srtsink socket closed)", id);
  }
  // Set even when a step failed, and only after the pipeline reference is gone, so a waiting
  // rebuild goes ahead instead of running into its timeout.
  done->set();
}

}  // namespace

void teardown_freeze_bridge(BridgePtr bridge) {
  if (!bridge) return;
  const std::string id = bridge->consumer_id;
  log::linef("[native-worker] [FILE-BRIDGE] {} teardown start", id);
  auto done = std::make_shared<Completion>();
  {
    std::lock_guard lock(teardown_mu());
    // Registered before anything is stopped, so a rebuild that starts at this moment already finds
    // something to wait for.
    teardown_registry()[id] = done;
  }
  // The order matters: first callbacks and push thread are told to stop, then the thread is
  // joined, then the branches leave the tees, and only after that is the bridge pipeline taken
  // down.
  bridge->shared->stop = true;
  end_push_thread(*bridge->shared, false);
  bool all_detached = true;
  // Each detach may wait up to 1 s, so with three branches this loop can hold the caller for about
  // 3 s.
  for (auto& b : bridge->branches) {
    if (!detach_when_idle(b, id)) all_detached = false;
  }
  if (all_detached) {
    // The branches are off the tees: their elements leave the file pipeline
    // in the background.
    std::vector<GstElement*> els;
    for (auto& b : bridge->branches) {
      for (auto& e : b.elements) els.push_back(e.get());
    }
    output_consumer::schedule_background_teardown(id, els, bridge->file_pipeline.get(), "[FILE-BRIDGE]");
  } else {
    log::linef("[native-worker] \u274c [FILE-BRIDGE] {} tee IDLE detach timed out; leaving upstream branch parented to "
               "avoid a streaming-thread race",
               id);
  }
  // Drops the bridge's own references to the elements.
  bridge->branches.clear();
  // The pipeline and its bus watch move into the job, so they outlive the bridge object, which is
  // deleted when this function returns.
  auto job = std::make_shared<std::pair<ElementPtr, lifecycle::Watch>>(std::move(bridge->pipeline),
                                                                       std::move(bridge->bus_watch));
  lifecycle::reap("file bridge " + id, [id, job, done] {
    background_teardown(id, std::move(job->first), std::move(job->second), done);
    lifecycle::give_back_heap();
  });
  log::linef("[native-worker] [FILE-BRIDGE] {} teardown handed to background", id);
}

StatsHandle stats_handle(const FileFreezeBridge& bridge) { return bridge.stats; }

// Gives back a new reference that the caller has to release, or null without a pipeline.
GstElement* bridge_pipeline(const FileFreezeBridge& bridge) {
  return bridge.pipeline ? GST_ELEMENT(gst_object_ref(bridge.pipeline.get())) : nullptr;
}

// Works from the handle alone, so it needs neither the bridge nor any of its locks.
Json freeze_bridge_stats(const StatsHandle& h, const std::string& consumer_id, std::uint64_t uptime_ms) {
  return ndi::encoded_consumer_stats_json(consumer_id, h.srt_sink.get(), h.fps, h.timecode, h.bitrate, uptime_ms);
}

}  // namespace zentor::file_freeze_bridge
