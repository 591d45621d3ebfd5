/*
 * Follows the colour description of an SRT input and sends a JSON event when it changes. Each new
 * connection or long gap opens an epoch: buffers are marked at the source, and the colour branch
 * stays shut until a marked buffer of the current epoch reaches the tee and the branch has been
 * flushed. Parsed access units, demultiplexer caps and decoded caps then fill one state under
 * state_mu_. install_branch must run before install_epoch_probes, which needs the elements it
 * stores. The probes and signal handlers share ownership of the tracker.
 */
#include "zentor/inputs/srt_colour.h"

#include <fmt/format.h>

#include "zentor/colour/caps_colour_fields.h"
#include "zentor/colour/names.h"
#include "zentor/core/log.h"
#include "zentor/header_inject.h"

namespace zentor::srt_source {

namespace {

using Clock = std::chrono::steady_clock;

// The cast drops fractions, so whole seconds are compared: a gap of 2.9 s counts as 2 and is not
// enough, and 3.0 s is the first that is.
bool more_than_two_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count() > 2; }

std::string caps_text(const GstCaps* caps) {
  gchar* s = gst_caps_to_string(caps);
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Only fields that were coded are written, so that an absent field differs from one coded as 0.
// The object also serves to compare two descriptions.
Json vui_json(const colour::probe::VuiColourDescription& d) {
  Json o = Json::object();
  if (d.colour_primaries) o["colourPrimaries"] = *d.colour_primaries;
  if (d.transfer_characteristics) o["transferCharacteristics"] = *d.transfer_characteristics;
  if (d.matrix_coeffs) o["matrixCoefficients"] = *d.matrix_coeffs;
  if (d.video_full_range_flag) o["videoFullRangeFlag"] = *d.video_full_range_flag;
  return o;
}

// Big-endian reads without a bounds check, which is the caller's task. The bytes 03 E8 give 1000.
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

// A sum-coded SEI number (payload type or size); nothing when data runs out.
std::optional<std::size_t> read_sei_number(std::span<const std::uint8_t> d, std::size_t& pos) {
  // Each 0xFF byte adds 255 and asks for another byte; the first other byte ends the number. FF 05
  // gives 260, and a lone 90 (hex) gives 144. `pos` moves past the bytes read even when the data
  // runs out.
  std::size_t v = 0;
  while (pos < d.size()) {
    std::uint8_t b = d[pos++];
    v += b;
    if (b != 0xFF) return v;
  }
  return std::nullopt;
}

GstCustomMeta* epoch_meta(GstBuffer* buf) { return gst_buffer_get_custom_meta(buf, kEpochMetaName); }

// Empty both when the buffer has no mark and when the mark has no epoch field.
std::optional<std::uint64_t> read_epoch_mark(GstBuffer* buf) {
  GstCustomMeta* m = epoch_meta(buf);
  if (!m) return std::nullopt;
  guint64 e = 0;
  if (!gst_structure_get_uint64(gst_custom_meta_get_structure(m), "epoch", &e)) return std::nullopt;
  return e;
}

// Removes the mark from the probe's buffer, making it writable when needed.
void remove_epoch_mark(GstPadProbeInfo* info) {
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  // Unmarked buffers leave here, before the step that might copy them.
  if (!epoch_meta(buf)) return;
  // This gives up the old reference and may return a copy, so the new pointer goes back into the
  // probe info. The mark is then looked up again, because the copy carries its own.
  buf = gst_buffer_make_writable(buf);
  GST_PAD_PROBE_INFO_DATA(info) = buf;
  if (GstCustomMeta* m = epoch_meta(buf)) gst_buffer_remove_meta(buf, reinterpret_cast<GstMeta*>(m));
}

template <typename T>
void unref_pad(T*& p) {
  // Clearing the pointer makes a second call on the same field do nothing.
  if (p) gst_object_unref(p);
  p = nullptr;
}

std::string pad_name(GstPad* p) {
  gchar* n = gst_pad_get_name(p);
  std::string out = n ? n : "";
  g_free(n);
  return out;
}

// A pad that its demultiplexer has removed has no parent any more, so this tells live pads from
// ones that are only kept by a reference.
bool pad_has_element_parent(GstPad* p) {
  GstObject* parent = gst_pad_get_parent(p);
  bool ok = parent && GST_IS_ELEMENT(parent);
  if (parent) gst_object_unref(parent);
  return ok;
}

// Each probe or signal handler owns a heap-allocated shared_ptr, which keeps the tracker alive
// until the handler is removed and this deletes it. The closure form exists only to fit the
// signature GObject expects.
void delete_tracker_ref(gpointer p) { delete static_cast<std::shared_ptr<ColourTracker>*>(p); }
void delete_tracker_ref_closure(gpointer p, GClosure*) { delete_tracker_ref(p); }

ColourTracker* tracker_of(gpointer p) { return static_cast<std::shared_ptr<ColourTracker>*>(p)->get(); }

}  // namespace

void read_hdr_sei(std::span<const std::uint8_t> d, Json& sei) {
  // Expects the RBSP after the NAL header, with escape bytes already removed. Messages found
  // before broken or cut-off data stay in `sei`; reading just stops there.
  std::size_t pos = 0;
  while (pos < d.size()) {
    if (d[pos] == 0x80) return;  // RBSP trailing bits
    auto type = read_sei_number(d, pos);
    if (!type) return;
    auto size = read_sei_number(d, pos);
    if (!size) return;
    // Compared with the bytes left and not as pos + size, which could overflow for a huge coded
    // size.
    if (*size > d.size() - pos) return;
    const std::uint8_t* p = d.data() + pos;
    // Content light level: two 16-bit numbers, so 03 E8 01 90 gives maxCll 1000 and maxFall 400.
    if (*type == 144 && *size == 4) {
      sei["maxCll"] = be16(p);
      sei["maxFall"] = be16(p + 2);
    } else if (*type == 137 && *size == 24) {
      // Mastering display: eight 16-bit coordinates and two 32-bit luminances make the 24 bytes.
      // The numbers stay in their coded units.
      sei["masteringDisplay"] = fmt::format("G({},{})B({},{})R({},{})WP({},{})L({},{})", be16(p), be16(p + 2),
                                            be16(p + 4), be16(p + 6), be16(p + 8), be16(p + 10), be16(p + 12),
                                            be16(p + 14), be32(p + 16), be32(p + 20));
    }
    // Advances by the coded size, so messages of other types or unexpected sizes are skipped too.
    pos += *size;
  }
}

void read_coded_colour_description(CodedCodec codec, std::span<const std::uint8_t> au, CodedColourState& state) {
  using namespace header_inject;
  const bool h264 = codec == CodedCodec::H264;
  // The NAL header is one byte in H.264 and two in H.265.
  const std::size_t hdr = h264 ? 1 : 2;
  for (const NalUnit& nal : split_nal_units(au)) {
    if (nal.header() >= nal.end) continue;
    const std::uint8_t first = au[nal.header()];
    // The type sits in different bits: 0x67 in H.264 gives 7, an SPS, and 0x42 in H.265 gives 33,
    // also an SPS.
    const unsigned type = h264 ? (first & 0x1F) : ((first >> 1) & 0x3F);
    const bool sps = h264 ? type == 7 : type == 33;
    const bool sei = h264 ? type == 6 : (type == 39 || type == 40);
    if (sps) {
      auto bytes = au.subspan(nal.start, nal.end - nal.start);
      auto desc = h264 ? colour::probe::h264_sps_colour(bytes) : colour::probe::h265_sps_colour(bytes);
      // An SPS that cannot be read leaves the known description as it was.
      if (!desc) continue;
      Json v = vui_json(*desc);
      // HDR values belong to the description they came with, so a changed one drops them. A
      // repeated identical SPS keeps them, which matters because streams repeat it often.
      if (!state.vui || *state.vui != v) {
        state.vui = std::move(v);
        state.sei.reset();
      }
    } else if (sei && nal.header() + hdr < nal.end) {
      // Escape bytes must go first, since the SEI sizes count the unescaped payload.
      Bytes rbsp = unescape_rbsp(au.subspan(nal.header() + hdr, nal.end - nal.header() - hdr));
      // Starts from the values already held, so a unit that carries only one of the two messages
      // does not erase the other.
      Json values = state.sei.value_or(Json::object());
      read_hdr_sei(rbsp, values);
      if (!values.empty()) state.sei = std::move(values);
    }
  }
}

Json colour_event_json(const CodedColourState& s, const std::string& source_id, std::uint64_t instance,
                       std::uint64_t generation, const std::string& state_name, std::int64_t detected_at_ms) {
  // Parts not known yet are written as null, so the event has the same keys in each state.
  Json ev = Json::object();
  ev["caps"] = s.caps ? Json{{"caps", *s.caps}} : Json(nullptr);
  ev["detectedAt"] = detected_at_ms;
  ev["generation"] = generation;
  ev["sei"] = s.sei ? *s.sei : Json(nullptr);
  ev["sourceId"] = source_id;
  ev["sourceInstance"] = instance;
  ev["state"] = state_name;
  ev["type"] = "srt-colour-metadata";
  ev["videoCaps"] = s.video_caps ? Json(*s.video_caps) : Json(nullptr);
  ev["vui"] = s.vui ? *s.vui : Json(nullptr);
  return ev;
}

void register_epoch_meta() {
  // Each tracker's constructor comes here, but the meta name is global to the process and is
  // registered a single time.
  static std::once_flag once;
  std::call_once(once, [] {
    static const gchar* no_tags[] = {nullptr};
    gst_meta_register_custom(kEpochMetaName, no_tags, nullptr, nullptr, nullptr);
  });
}

ColourTracker::ColourTracker(std::string source_id, std::uint64_t instance, EventSink sink)
    : source_id_(std::move(source_id)), instance_(instance), sink_(std::move(sink)) {
  register_epoch_meta();
}

ColourTracker::~ColourTracker() {
  // Gives back the references held by the lists. No lock is taken: the handlers share ownership,
  // so none is left that could still use the tracker.
  for (auto& l : links_) {
    unref_pad(l.demux_pad);
    unref_pad(l.parser_sink);
  }
  for (auto& d : drains_) {
    unref_pad(d.demux_pad);
    unref_pad(d.parser_sink);
    if (d.sink) gst_object_unref(d.sink);
  }
}

CodedColourState ColourTracker::snapshot() {
  std::lock_guard lock(state_mu_);
  return state_;
}

// ---- Reporting -------------------------------------------------------------

void ColourTracker::emit_locked(const std::string& state_name, std::uint64_t generation) {
  // Runs with state_mu_ held, which keeps events in the order of the changes. The sink must
  // therefore not call back into anything that takes this lock, such as snapshot().
  if (!sink_) return;
  sink_(colour_event_json(state_, source_id_, instance_, generation, state_name,
                          static_cast<std::int64_t>(decklink::now_unix_ms()))
              .dump());
}

void ColourTracker::report_locked(std::uint64_t generation) {
  emit_locked(state_.empty() ? "pending" : "present", generation);
}

void ColourTracker::reset_locked() {
  // An empty state has nothing to withdraw, so neither the generation nor the receiver is
  // troubled. Otherwise the cleared state is reported as "pending" under the next generation.
  if (state_.empty()) return;
  state_.clear();
  std::uint64_t gen = generation_.fetch_add(1) + 1;
  report_locked(gen);
}

bool ColourTracker::throttled_reset_locked(bool force, Clock::time_point now) {
  bool reset = force;
  // The first buffer has no earlier one to measure from, so only `force` can reset then. The
  // arrival time is stored in each case, also when nothing is reset.
  if (!last_buffer_) {
    last_buffer_ = now;
  } else {
    Clock::duration gap = now - *last_buffer_;
    last_buffer_ = now;
    reset = reset || more_than_two_seconds(gap);
  }
  if (!reset || state_.empty()) return false;
  reset_locked();
  return true;
}

void ColourTracker::report_unavailable(std::uint64_t epoch) {
  std::lock_guard lock(state_mu_);
  // The epoch may have moved on or the quarantine ended before the lock was taken. The last test
  // limits the report to one per epoch.
  if (epoch != epoch_.load() || !quarantined_.load() || last_unavailable_.load() == epoch) return;
  state_.clear();
  last_unavailable_.store(epoch);
  emit_locked("unavailable", generation_.load());
}

void ColourTracker::stall_check() {
  std::lock_guard state_lock(state_mu_);
  std::lock_guard timer_lock(timer_mu_);
  // Both locks are held, in the same order as in on_mark: state_mu_, then timer_mu_.
  if (!last_buffer_ || !more_than_two_seconds(Clock::now() - *last_buffer_)) return;
  // Clearing the time lets one stall fire once, but leaves the next buffer no gap to measure.
  // connection_removed_ therefore makes that buffer open an epoch of its own: from epoch 4, the
  // stall gives 5 and the returning stream 6.
  last_buffer_.reset();
  quarantined_.store(true);
  epoch_.fetch_add(1);
  connection_removed_.store(true);
  reset_locked();
}

// ---- Epochs ----------------------------------------------------------------

Result<void> ColourTracker::install_epoch_probes(GstElement* srtsrc, GstElement* ts_tee) {
  GstPad* src = gst_element_get_static_pad(srtsrc, "src");
  if (!src) return Error("srtsrc has no src pad");
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, &ColourTracker::mark_probe,
                    new std::shared_ptr<ColourTracker>(shared_from_this()), &delete_tracker_ref);
  gst_object_unref(src);
  GstPad* sink = gst_element_get_static_pad(ts_tee, "sink");
  if (!sink) return Error("ts_tee has no sink pad");
  // Only tests that the gate has a src pad, so that a wrong set-up fails here and not at the first
  // marked buffer, when on_gate looks the pad up again.
  GstPad* gate_src = el_.gate ? gst_element_get_static_pad(el_.gate, "src") : nullptr;
  if (!gate_src) {
    gst_object_unref(sink);
    return Error("colour gate has no src pad");
  }
  gst_object_unref(gate_src);
  gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, &ColourTracker::gate_probe,
                    new std::shared_ptr<ColourTracker>(shared_from_this()), &delete_tracker_ref);
  gst_object_unref(sink);
  return ok();
}

GstPadProbeReturn ColourTracker::mark_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  return tracker_of(data)->on_mark(info);
}

GstPadProbeReturn ColourTracker::on_mark(GstPadProbeInfo* info) {
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf) return GST_PAD_PROBE_OK;
  // The exchange comes first so that the flag is used up even when the buffer is also marked
  // DISCONT. In the other order it would survive and open a second epoch on the next buffer.
  bool force = connection_removed_.exchange(false) || GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT);
  bool quarantined = false;
  std::uint64_t epoch = 0;
  {
    std::lock_guard state_lock(state_mu_);
    std::lock_guard timer_lock(timer_mu_);
    Clock::time_point now = Clock::now();
    // Must be worked out before throttled_reset_locked, which overwrites last_buffer_ with the
    // current time.
    bool new_epoch = last_buffer_ ? (force || more_than_two_seconds(now - *last_buffer_)) : force;
    if (new_epoch) {
      quarantined_.store(true);
      epoch_.fetch_add(1);
    }
    throttled_reset_locked(force, now);
    // Read under the lock, so that the mark carries the epoch this buffer belongs to. Outside a
    // quarantine buffers pass unmarked, which spares a possible copy.
    quarantined = quarantined_.load();
    if (quarantined) epoch = epoch_.load();
  }
  if (!quarantined) return GST_PAD_PROBE_OK;

  buf = gst_buffer_make_writable(buf);
  GST_PAD_PROBE_INFO_DATA(info) = buf;
  GstCustomMeta* m = epoch_meta(buf);
  if (!m) m = gst_buffer_add_custom_meta(buf, kEpochMetaName);
  // Without a mark the gate cannot recognise the epoch, so the colour is reported as unavailable
  // while the media goes on. Comparing `before` logs this only for the call that made the report.
  if (!m) {
    std::uint64_t before = last_unavailable_.load();
    report_unavailable(epoch);
    if (last_unavailable_.load() == epoch && before != epoch) {
      log::line("[SRT-SRC] coded epoch mark failed: mark coded input epoch");
    }
    return GST_PAD_PROBE_OK;
  }
  gst_structure_set(gst_custom_meta_get_structure(m), "epoch", G_TYPE_UINT64, static_cast<guint64>(epoch), nullptr);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn ColourTracker::gate_probe(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  return tracker_of(data)->on_gate(pad, info);
}

GstPadProbeReturn ColourTracker::on_gate(GstPad* tee_sink, GstPadProbeInfo* info) {
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf) return GST_PAD_PROBE_OK;
  std::optional<std::uint64_t> mark = read_epoch_mark(buf);
  // With no quarantine a mark has done its work and is removed, so that nothing behind the tee
  // sees it.
  if (!quarantined_.load()) {
    if (mark) remove_epoch_mark(info);
    return GST_PAD_PROBE_OK;
  }
  // Shuts only the colour branch. The probe answers OK on each path, so the buffer still reaches
  // the tee and its other branches.
  g_object_set(el_.gate, "drop", TRUE, nullptr);
  if (!mark) return GST_PAD_PROBE_OK;
  // A mark from an earlier epoch was overtaken by a newer connection. Only a buffer of the current
  // epoch may start the flush below.
  if (*mark != epoch_.load()) {
    remove_epoch_mark(info);
    return GST_PAD_PROBE_OK;
  }

  // Pushed from the gate's src pad, so the flush runs through the colour branch and not the
  // others. No tracker lock is held meanwhile, because the pad handlers this may set off take
  // those locks themselves.
  GstPad* gate_src = gst_element_get_static_pad(el_.gate, "src");
  bool all_ok = gate_src != nullptr;
  if (gate_src) {
    // The flush empties the queue, the demultiplexer and the parsers. Its
    // answer is not a verdict: a demultiplexer that has not yet seen a
    // program (the first epoch of every input) flushes and answers false.
    gst_pad_push_event(gate_src, gst_event_new_flush_start());
    gst_pad_push_event(gate_src, gst_event_new_flush_stop(FALSE));
    // The branch needs stream-start, caps and segment again, in this order, before it takes data.
    // Caps may be missing; the other two may not.
    GstEvent* ss = gst_pad_get_sticky_event(tee_sink, GST_EVENT_STREAM_START, 0);
    GstEvent* caps = gst_pad_get_sticky_event(tee_sink, GST_EVENT_CAPS, 0);
    GstEvent* seg = gst_pad_get_sticky_event(tee_sink, GST_EVENT_SEGMENT, 0);
    if (!ss || !seg) all_ok = false;
    if (all_ok) {
      // Pushing hands over the reference even when it fails, so the pointer is cleared. The events
      // never pushed are released below.
      all_ok = gst_pad_push_event(gate_src, ss);
      ss = nullptr;
      if (all_ok && caps) {
        all_ok = gst_pad_push_event(gate_src, caps);
        caps = nullptr;
      }
      if (all_ok) {
        all_ok = gst_pad_push_event(gate_src, seg);
        seg = nullptr;
      }
    }
    if (ss) gst_event_unref(ss);
    if (caps) gst_event_unref(caps);
    if (seg) gst_event_unref(seg);
    gst_object_unref(gate_src);
  }

  if (all_ok) {
    bool lifted = false;
    {
      std::lock_guard lock(state_mu_);
      // A newer epoch may have begun during the flush. The quarantine then stays, and a buffer of
      // that epoch repeats the work.
      if (*mark == epoch_.load()) {
        state_.clear();
        quarantined_.store(false);
        lifted = true;
      }
    }
    // Opened before the probe returns, so this same buffer is the first to enter the flushed
    // branch.
    if (lifted) g_object_set(el_.gate, "drop", FALSE, nullptr);
  } else {
    bool reported = false;
    {
      std::lock_guard lock(state_mu_);
      // A failed flush keeps the gate shut and is reported once per epoch, while each later buffer
      // with this mark tries again.
      if (*mark == epoch_.load() && quarantined_.load() && last_unavailable_.load() != *mark) {
        state_.clear();
        last_unavailable_.store(*mark);
        emit_locked("unavailable", generation_.load());
        reported = true;
      }
    }
    if (reported) log::line("[SRT-SRC] coded colour branch flush failed; retaining quarantine");
  }
  remove_epoch_mark(info);
  return GST_PAD_PROBE_OK;
}

// ---- Parsed access units and decoded caps -----------------------------------

GstPadProbeReturn ColourTracker::parse_probe_h264(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) tracker_of(data)->on_parsed(CodedCodec::H264, b);
  return GST_PAD_PROBE_OK;
}
GstPadProbeReturn ColourTracker::parse_probe_h265(GstPad*, GstPadProbeInfo* info, gpointer data) {
  if (GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info)) tracker_of(data)->on_parsed(CodedCodec::H265, b);
  return GST_PAD_PROBE_OK;
}

void ColourTracker::on_parsed(CodedCodec codec, GstBuffer* buf) {
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return;
  {
    std::lock_guard lock(state_mu_);
    // Units still coming out of the parsers during a quarantine may belong to the old connection
    // and are ignored. The test is made under the lock, so a new quarantine cannot start between
    // it and the update.
    if (!quarantined_.load()) {
      CodedColourState before = state_;
      read_coded_colour_description(codec, std::span<const std::uint8_t>(map.data, map.size), state_);
      // Many units repeat what is known, so an event goes out only when the state differs from the
      // copy taken before parsing.
      if (!(state_ == before)) report_locked(generation_.load());
    }
  }
  gst_buffer_unmap(buf, &map);
}

void ColourTracker::install_decoded_caps_probe(GstPad* pad) {
  gst_pad_add_probe(pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                    &ColourTracker::decoded_caps_probe, new std::shared_ptr<ColourTracker>(shared_from_this()),
                    &delete_tracker_ref);
}

GstPadProbeReturn ColourTracker::decoded_caps_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  ColourTracker* self = tracker_of(data);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(ev) == GST_EVENT_STREAM_START) {
      // A new stream makes caps that no buffer has followed yet obsolete.
      std::lock_guard lock(self->pending_mu_);
      self->pending_caps_.reset();
    } else if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) {
      GstCaps* caps = nullptr;
      gst_event_parse_caps(ev, &caps);
      std::lock_guard lock(self->pending_mu_);
      self->pending_caps_ = caps_text(caps);
    }
    return GST_PAD_PROBE_OK;
  }
  // Caps are held back until a buffer follows, so they are reported once decoded frames really use
  // them. The swap also empties the slot, so later buffers find nothing to do, and pending_mu_ is
  // released before state_mu_ is taken.
  std::optional<std::string> pending;
  {
    std::lock_guard lock(self->pending_mu_);
    pending.swap(self->pending_caps_);
  }
  if (!pending) return GST_PAD_PROBE_OK;
  std::lock_guard lock(self->state_mu_);
  if (self->state_.video_caps != pending) {
    self->state_.video_caps = std::move(pending);
    self->report_locked(self->generation_.load());
  }
  return GST_PAD_PROBE_OK;
}

// ---- The colour branch's demultiplexer pads ---------------------------------

Result<void> ColourTracker::install_branch(const Elements& elements, GstElement* demux) {
  // Stored before any handler is connected, because the pad handlers look up parsers and pipeline
  // here.
  el_ = elements;
  struct P {
    GstElement* parser;
    GstPadProbeCallback cb;
  };
  for (P p : {P{el_.h264parse, &ColourTracker::parse_probe_h264}, P{el_.h265parse, &ColourTracker::parse_probe_h265}}) {
    GstPad* src = gst_element_get_static_pad(p.parser, "src");
    if (!src) return Error("coded parser has no src pad");
    gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, p.cb, new std::shared_ptr<ColourTracker>(shared_from_this()),
                      &delete_tracker_ref);
    gst_object_unref(src);
  }
  g_signal_connect_data(demux, "pad-added", G_CALLBACK(&ColourTracker::demux_pad_added),
                        new std::shared_ptr<ColourTracker>(shared_from_this()), &delete_tracker_ref_closure,
                        GConnectFlags(0));
  g_signal_connect_data(demux, "pad-removed", G_CALLBACK(&ColourTracker::demux_pad_removed),
                        new std::shared_ptr<ColourTracker>(shared_from_this()), &delete_tracker_ref_closure,
                        GConnectFlags(0));
  return ok();
}

void ColourTracker::demux_pad_added(GstElement*, GstPad* pad, gpointer data) { tracker_of(data)->on_pad_added(pad); }
void ColourTracker::demux_pad_removed(GstElement*, GstPad* pad, gpointer data) {
  tracker_of(data)->on_pad_removed(pad);
}

GstPad* ColourTracker::parser_sink_for(const char* media) {
  GstElement* parser = nullptr;
  if (g_strcmp0(media, "video/x-h264") == 0) parser = el_.h264parse;
  if (g_strcmp0(media, "video/x-h265") == 0) parser = el_.h265parse;
  // The pad comes with a reference that the caller must release. Media other than H.264 and H.265
  // gives null.
  return parser ? gst_element_get_static_pad(parser, "sink") : nullptr;
}

void ColourTracker::on_pad_added(GstPad* pad) {
  if (stopping_.load()) return;
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A new pad may have no negotiated caps yet; the ones it could produce are then used instead.
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* st = (caps && gst_caps_get_size(caps) > 0) ? gst_caps_get_structure(caps, 0) : nullptr;
  GstPad* parser_sink = nullptr;
  if (st) {
    const char* name = gst_structure_get_name(st);
    if (g_str_has_prefix(name, "video/")) {
      std::string text = caps_text(caps);
      std::lock_guard lock(state_mu_);
      if (!quarantined_.load() && state_.caps != text) {
        state_.caps = std::move(text);
        report_locked(generation_.load());
      }
    }
    parser_sink = parser_sink_for(name);
  }
  if (caps) gst_caps_unref(caps);

  if (parser_sink) {
    auto r = attach_parser(pad, parser_sink);
    if (!r) {
      // The pad still needs somewhere to send its data, so it gets a drain. The drain remembers
      // the wanted parser, which lets the pad take it over later.
      log::linef("[SRT-SRC] coded colour parser link failed: {}", r.error().full_text());
      std::lock_guard lock(drains_mu_);
      auto d = add_drain_locked(pad, parser_sink);
      if (!d) log::linef("[SRT-SRC] coded colour parser fallback drain failed: {}", d.error().full_text());
    }
    gst_object_unref(parser_sink);
    return;
  }
  // Audio and other streams are drained too: pushing into an unlinked pad fails, and a
  // demultiplexer can pass that failure upstream.
  std::lock_guard lock(drains_mu_);
  auto d = add_drain_locked(pad, nullptr);
  if (!d) log::linef("[SRT-SRC] coded colour drain link failed: {}", d.error().full_text());
}

Result<ColourTracker::LinkOutcome> ColourTracker::try_link_parser(GstPad* pad, GstPad* parser_sink) {
  GstPad* peer = gst_pad_get_peer(parser_sink);
  if (peer == pad) {
    gst_object_unref(peer);
    return LinkOutcome::Linked;
  }
  if (peer) {
    // A peer that still has a parent is in use, so the caller must wait its turn. One without a
    // parent is left from a removed stream and is unlinked to make room.
    if (pad_has_element_parent(peer)) {
      gst_object_unref(peer);
      return LinkOutcome::Busy;
    }
    if (!gst_pad_unlink(peer, parser_sink)) {
      Error e(fmt::format("failed to unlink prior coded pad {}", pad_name(peer)));
      gst_object_unref(peer);
      return e;
    }
    gst_object_unref(peer);
  }
  GstPadLinkReturn r = gst_pad_link(pad, parser_sink);
  if (r != GST_PAD_LINK_OK) {
    return Error(fmt::format("failed to link coded pad {}", pad_name(pad)), {gst_pad_link_get_name(r)});
  }
  return LinkOutcome::Linked;
}

Result<void> ColourTracker::attach_parser(GstPad* pad, GstPad* parser_sink) {
  // links_mu_ is taken before drains_mu_, as in on_pad_removed; keep this order to avoid a
  // deadlock.
  std::lock_guard links_lock(links_mu_);
  std::lock_guard drains_lock(drains_mu_);
  auto r = try_link_parser(pad, parser_sink);
  if (!r) return r.error();
  if (*r == LinkOutcome::Busy) return add_drain_locked(pad, parser_sink);
  // The parser now belongs to `pad`, so entries tying it to other pads are stale and give back
  // their references.
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->parser_sink == parser_sink && it->demux_pad != pad) {
      unref_pad(it->demux_pad);
      unref_pad(it->parser_sink);
      it = links_.erase(it);
    } else {
      ++it;
    }
  }
  // A pad that was already linked is not entered twice.
  bool present = false;
  for (auto& l : links_) present = present || (l.demux_pad == pad && l.parser_sink == parser_sink);
  if (!present) {
    links_.push_back(Link{GST_PAD(gst_object_ref(pad)), GST_PAD(gst_object_ref(parser_sink))});
  }
  return ok();
}

Result<void> ColourTracker::add_drain_locked(GstPad* pad, GstPad* parser_sink) {
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (!sink) return Error("coded drain: no fakesink element");
  // async off matters in a running pipeline: the new sink must not make it wait for a first
  // buffer.
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_object_ref(sink);  // ours, beside the pipeline's
  if (!gst_bin_add(GST_BIN(el_.pipeline), sink)) {
    gst_object_unref(sink);
    return Error("coded drain: cannot add fakesink to the pipeline");
  }
  auto drop = [&] {
    gst_element_set_state(sink, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(el_.pipeline), sink);
    gst_object_unref(sink);
  };
  GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
  if (!sink_pad) {
    drop();
    return Error("coded drain has no sink pad");
  }
  GstPadLinkReturn lr = gst_pad_link(pad, sink_pad);
  gst_object_unref(sink_pad);
  if (lr != GST_PAD_LINK_OK) {
    drop();
    return Error(gst_pad_link_get_name(lr));
  }
  // The entry takes over the sink reference made above and adds its own for the pads. The caller
  // holds drains_mu_.
  drains_.push_back(Drain{GST_PAD(gst_object_ref(pad)), sink,
                          parser_sink ? GST_PAD(gst_object_ref(parser_sink)) : nullptr});
  // The new sink starts in NULL and must catch up with the pipeline to accept data. If it cannot,
  // the entry leaves the list before its references are released.
  if (!gst_element_sync_state_with_parent(sink)) {
    Drain d = drains_.back();
    drains_.pop_back();
    remove_drain(d);
    return Error("coded drain: failed to sync state with the pipeline");
  }
  return ok();
}

void ColourTracker::remove_drain(Drain& d) {
  // Unlinks first, so that the demultiplexer no longer pushes into a sink that is being stopped.
  // The caller has already taken the entry off the list and holds drains_mu_.
  if (GstPad* peer = gst_pad_get_peer(d.demux_pad)) {
    gst_pad_unlink(d.demux_pad, peer);
    gst_object_unref(peer);
  }
  gst_element_set_state(d.sink, GST_STATE_NULL);
  if (!gst_bin_remove(GST_BIN(el_.pipeline), d.sink)) {
    gchar* n = gst_element_get_name(d.sink);
    log::linef("[SRT-SRC] failed to remove coded drain {}: {}", n ? n : "", "not in the pipeline");
    g_free(n);
  }
  gst_object_unref(d.sink);
  d.sink = nullptr;
  unref_pad(d.demux_pad);
  unref_pad(d.parser_sink);
}

void ColourTracker::on_pad_removed(GstPad* pad) {
  if (stopping_.load()) return;
  bool was_linked = false;
  {
    std::lock_guard links_lock(links_mu_);
    std::lock_guard drains_lock(drains_mu_);
    for (auto it = drains_.begin(); it != drains_.end(); ++it) {
      // A drained pad added nothing to the coded description, so its removal ends here without a
      // reset.
      if (it->demux_pad == pad) {
        Drain d = *it;
        drains_.erase(it);
        remove_drain(d);
        return;
      }
    }
    for (auto it = links_.begin(); it != links_.end(); ++it) {
      if (it->demux_pad != pad) continue;
      Link l = *it;
      links_.erase(it);
      was_linked = true;
      GstPad* peer = gst_pad_get_peer(pad);
      if (peer == l.parser_sink) gst_pad_unlink(pad, l.parser_sink);
      if (peer) gst_object_unref(peer);
      // A pad that waited for this parser takes it over.
      for (auto dit = drains_.begin(); dit != drains_.end(); ++dit) {
        // Looks for a live pad that was parked for this very parser. With two H.264 streams, the
        // second is drained while the first is linked, and it gets the parser when the first goes
        // away.
        if (dit->parser_sink != l.parser_sink || !pad_has_element_parent(dit->demux_pad)) continue;
        Drain d = *dit;
        drains_.erase(dit);
        // remove_drain releases the drain's reference, so the pad needs another to survive until
        // it is linked again.
        GstPad* waiting = GST_PAD(gst_object_ref(d.demux_pad));
        remove_drain(d);
        auto r = try_link_parser(waiting, l.parser_sink);
        if (r && *r == LinkOutcome::Linked) {
          // The new link takes over this reference; clearing `waiting` keeps it from being
          // released below.
          links_.push_back(Link{waiting, GST_PAD(gst_object_ref(l.parser_sink))});
          waiting = nullptr;
        } else {
          if (!r) log::linef("[SRT-SRC] coded replacement parser link failed: {}", r.error().full_text());
          auto dr = add_drain_locked(waiting, l.parser_sink);
          if (!dr) log::linef("[SRT-SRC] coded replacement fallback drain failed: {}", dr.error().full_text());
        }
        if (waiting) gst_object_unref(waiting);
        break;
      }
      unref_pad(l.demux_pad);
      unref_pad(l.parser_sink);
      break;
    }
  }
  if (!was_linked) return;
  // The described stream is gone, so the state starts afresh even if another pad took its place.
  // The link and drain locks are released by now, so state_mu_ is not nested with them.
  std::lock_guard lock(state_mu_);
  reset_locked();
}

}  // namespace zentor::srt_source
