// The DeckLink verification run: the chart through the production DeckLink
// playout bin, with the caps seen at its boundaries as evidence.
#include <fmt/format.h>

#include <array>
#include <mutex>
#include <thread>

#include "verify_internal.h"
#include "zentor/core/log.h"
#include "zentor/decklink/pixel_verify.h"
#include "zentor/decklink/decklink_playout.h"

namespace zentor::decklink_pixel_verify {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTag = "[VERIFY]";
// The order is fixed: 0 and 1 are the sink and src pads of tessikconvert, 2 is the card sink's
// pad. The evidence slots, the probe targets and required() use these indices.
constexpr std::array<const char*, 3> kBoundaries{"pre-tessikconvert", "post-tessikconvert", "decklink-sink"};
constexpr const char* kNoEvidence = "no CAPS event observed before deadline";
constexpr const char* kPadAbsent = "no tessikconvert in the sink bin \u2014 pad absent";

using Slot = CapsSlot;
using Slots = std::array<Slot, 3>;

// What the streaming threads record: caps per boundary and buffers at the
// card sink.
struct Evidence {
  std::mutex mu;
  Slots slots;
  // Atomic and shared with the buffer counter on the card sink's pad, so it is read without taking
  // the mutex.
  Counter sink_buffers = std::make_shared<std::atomic<std::uint64_t>>(0);

  Slots snapshot() {
    std::lock_guard lock(mu);
    return slots;
  }
};

// Shares ownership of the evidence, so a probe that still fires after the run object has gone
// writes to live memory.
struct ProbeTarget {
  std::shared_ptr<Evidence> evidence;
  int slot = 0;
};

// Records CAPS events at one boundary. Caps A followed by caps B leave first = A, final = B and
// two events. Caps that give no text are stored as an empty string, which still counts as seen.
GstPadProbeReturn on_caps_event(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  gst::CharPtr text(caps ? gst_caps_to_string(caps) : nullptr);
  auto* t = static_cast<ProbeTarget*>(data);
  std::lock_guard lock(t->evidence->mu);
  Slot& s = t->evidence->slots[static_cast<std::size_t>(t->slot)];
  std::string caps_text = text ? text.get() : "";
  // The copy into first has to come before the move on the next line, which empties caps_text.
  if (!s.first) s.first = caps_text;
  s.final_caps = std::move(caps_text);
  // Stops at the maximum, because a wrap to zero would make a renegotiated boundary look
  // untouched.
  if (s.events < UINT32_MAX) ++s.events;
  return GST_PAD_PROBE_OK;
}

void add_probe(GstPad* pad, GstPadProbeType type, GstPadProbeCallback cb, std::shared_ptr<Evidence> ev, int slot) {
  gst_pad_add_probe(pad, type, cb, new ProbeTarget{std::move(ev), slot},
                    [](gpointer p) { delete static_cast<ProbeTarget*>(p); });
}

}  // namespace

// Checks that both boundaries after the transform carried v210 caps and did not renegotiate. It
// gathers the faults into one message instead of stopping at the first, and an empty result means
// the contract held.
std::optional<std::string> packed_contract_failure(const CapsSlot& post_transform, const CapsSlot& card_sink) {
  std::vector<std::string> faults;
  std::optional<std::string> first_colorimetry, final_colorimetry;
  for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    const char* boundary = kBoundaries[i];
    const Slot& slot = i == 1 ? post_transform : card_sink;
    // The number of events is what counts, so a second CAPS event is a fault even if it repeats
    // the same caps.
    if (slot.events > 1) faults.push_back(fmt::format("{} renegotiated through {} CAPS events", boundary, slot.events));
    for (auto [word, text] : {std::pair{"first", &slot.first}, std::pair{"final", &slot.final_caps}}) {
      if (!*text) {
        faults.push_back(fmt::format("{} has no {} caps", boundary, word));
        continue;
      }
      gst::CapsPtr caps(gst_caps_from_string((*text)->c_str()));
      // Caps that fail to parse and caps without a structure both end as a null structure. The
      // strings read from it point into caps and live until the end of this pass.
      const GstStructure* st = caps && gst_caps_get_size(caps.get()) > 0 ? gst_caps_get_structure(caps.get(), 0) : nullptr;
      const char* format = st ? gst_structure_get_string(st, "format") : nullptr;
      const char* colorimetry = st ? gst_structure_get_string(st, "colorimetry") : nullptr;
      if (!st || !format || !colorimetry) {
        const char* why = !st ? "caps do not parse" : !format ? "no \"format\" string" : "no \"colorimetry\" string";
        faults.push_back(fmt::format("{} {}: {}", boundary, word, why));
        continue;
      }
      if (std::string_view(format) != "v210") {
        faults.push_back(fmt::format("{} {} format {} != packed {}", boundary, word, format, "v210"));
      }
      // Assigning to a std::string copies the text before caps is freed. Colorimetry is kept for
      // the post-transform boundary alone; at the card sink it must be present but is not
      // compared.
      if (i == 1) (std::string_view(word) == "first" ? first_colorimetry : final_colorimetry) = colorimetry;
    }
  }
  if (first_colorimetry && final_colorimetry && *first_colorimetry != *final_colorimetry) {
    faults.push_back(fmt::format("post-tessikconvert colorimetry changed {} -> {}", *first_colorimetry,
                                 *final_colorimetry));
  }
  if (faults.empty()) return std::nullopt;
  std::string joined;
  // Two faults are joined as "a; b", with no separator before the first.
  for (const auto& f : faults) joined += (joined.empty() ? "" : "; ") + f;
  return "packed post-plugin videoconvert contract failed: " + joined;
}

namespace {

// Runs one case once: build the bin, then either report a dry run or play the chart. The
// destructor tears down too, so a step in play() can return an error without cleaning up first. An
// object cannot be reused, because torn_down_ stays set.
class DecklinkRun {
 public:
  DecklinkRun(const PixelVerifyOptions& o, const PixelVerifyCase& c)
      : options_(o), case_(c), name_(verify_name(c.case_id)), format_(chart_format_for(c)) {}
  ~DecklinkRun() { teardown(); }

  Result<void> run();

 private:
  Result<void> build_bin();
  Result<void> play();
  // Readiness: true when every required boundary has caps and a buffer
  // reached the card.
  bool ready(const Slots& s) const;
  std::vector<int> required() const;
  void print_caps(const Slots& s) const;
  void teardown();

  PixelVerifyOptions options_;
  PixelVerifyCase case_;
  std::string name_;
  ChartFormat format_;
  std::string planned_format_;
  gst::ElementPtr bin_;
  gst::ElementPtr pipeline_;
  ChartSource chart_;
  std::shared_ptr<Evidence> evidence_ = std::make_shared<Evidence>();
  // Set once both transform pads have probes. From then on boundaries 0 and 1 are required as well
  // as the card sink.
  bool tessik_present_ = false;
  bool torn_down_ = false;
};

Result<void> DecklinkRun::build_bin() {
  const auto& c = case_;
  // A packed chart enters the transform packed: GL memory must carry v210.
  if (c.transform && c.transform->fused_ingress &&
      c.transform->fused_ingress->format == colour::ocio::FusedFormat::V210) {
    if (auto gap = gl_memory_gap(true, false, false)) return Error(*gap);
  }
  // A chart that is not V210 is treated as RGB: it is declared sRGB here and as a full-range RGB
  // source in the config. A V210 chart takes its colorimetry from the case's input range, transfer
  // and matrix.
  const bool rgb_chart = format_ != ChartFormat::V210;
  OptText declared = rgb_chart ? OptText("sRGB")
                               : output_consumer::decklink_declared_colorimetry(c.input.range == Range::Full,
                                                                                c.input.transfer, c.input.matrix);
  const OptText colorimetry = output_consumer::decklink_output_colorimetry(declared, c.transform);

  output_consumer::DecklinkOutputConfig cfg;
  cfg.device_number = c.device_number;
  cfg.persistent_id = c.persistent_id;
  cfg.video_connection = "auto";
  cfg.mode = c.mode;
  cfg.pixel_encoding = c.pixel_encoding;
  cfg.bit_depth = c.bit_depth;
  cfg.width = c.width;
  cfg.height = c.height;
  cfg.framerate = fmt::format("{}/{}", c.fps_num, c.fps_den);
  cfg.ocio_transform = c.transform;
  cfg.color_primaries = c.output.primaries;
  cfg.color_transfer = c.output.transfer;
  cfg.color_matrix = c.output.matrix;
  cfg.range = c.output.range;
  // An RGB chart is a full-range RGB reference signal.
  cfg.source_is_rgb = rgb_chart;
  cfg.source_rgb_full_range = rgb_chart;

  // Encoding, depth and raster are checked before the bin is built, so a bad case fails while bin_
  // is empty and teardown has nothing to undo.
  auto format = output_consumer::decklink_output_format(cfg.pixel_encoding, cfg.bit_depth);
  if (!format) return format.error();
  if (auto raster = output_consumer::check_mode_raster(cfg.mode, cfg.width, cfg.height); !raster) {
    return raster.error();
  }
  planned_format_ = format->raw_format;

  output_consumer::DecklinkBuildInputs inputs = output_consumer::decklink_build_inputs(cfg, nullptr);
  // Puts the colorimetry worked out above, from the chart and the transform, in place of what the
  // inputs were built with.
  inputs.signal_colorimetry = colorimetry;
  auto bin = output_consumer::build_decklink_sink_bin(kTag, name_, inputs);
  if (!bin) return bin.error().context("build_decklink_sink_bin failed");
  bin_ = std::move(*bin);
  return ok();
}

std::vector<int> DecklinkRun::required() const {
  if (tessik_present_) return {0, 1, 2};
  return {2};
}

// Caps alone are not enough, since they travel ahead of the data; at least one buffer must also
// have reached the card sink.
bool DecklinkRun::ready(const Slots& s) const {
  if (evidence_->sink_buffers->load() == 0) return false;
  for (int i : required()) {
    if (!s[static_cast<std::size_t>(i)].first) return false;
  }
  return true;
}

void DecklinkRun::print_caps(const Slots& s) const {
  for (std::size_t i = 0; i < kBoundaries.size(); ++i) {
    // Must agree with required(). A boundary that is not required still gets a record, marked
    // absent with the reason, so the output has the same three records in both cases.
    const bool is_required = i == 2 || tessik_present_;
    const Slot& slot = s[i];
    Json rec{{"type", "caps"}, {"caseId", case_.case_id}, {"boundary", kBoundaries[i]}};
    if (is_required) {
      rec["present"] = slot.first.has_value();
      rec["caps"] = opt_json(slot.first);
      rec["finalCaps"] = opt_json(slot.final_caps);
      rec["events"] = slot.events;
      rec["renegotiated"] = slot.events > 1;
      rec["reason"] = slot.first ? Json(nullptr) : Json(kNoEvidence);
    } else {
      rec["present"] = false;
      rec["caps"] = nullptr;
      rec["finalCaps"] = nullptr;
      rec["events"] = 0;
      rec["renegotiated"] = false;
      rec["reason"] = kPadAbsent;
    }
    emit_record(rec);
  }
}

// Plays the chart through the bin. The steps up to readiness share one deadline, and a failure
// returns at once and leaves the cleanup to teardown().
Result<void> DecklinkRun::play() {
  const auto& c = case_;
  // 1-3: pipeline, chart, the bin started inside it.
  pipeline_ = new_run_pipeline("verify_pipeline_" + name_);
  const std::uint64_t frames = frames_to_push(c, options_.duration_secs);
  auto chart = build_chart_source(c, format_, frames);
  if (!chart) return chart.error();
  chart_ = std::move(*chart);
  if (!gst_bin_add(GST_BIN(pipeline_.get()), chart_.element())) {
    return Error("failed to add chart appsrc to pipeline");
  }
  auto started = output_consumer::start_decklink_sink_bin(pipeline_.get(), bin_.get(), c.device_number, kTag);
  if (!started) return started.error().context("start_decklink_sink_bin failed");
  output_consumer::register_decklink_output(std::move(*started));

  // 4: evidence probes.
  gst::ElementPtr tessik(gst_bin_get_by_name(GST_BIN(bin_.get()), ("tessik_" + name_).c_str()));
  // Without this check a case with a transform could pass on the card sink's evidence alone, as if
  // the transform had run.
  if (c.transform && !tessik) return Error("transform requested but no tessikconvert element exists in the sink bin");
  if (tessik) {
    gst::PadPtr in(gst_element_get_static_pad(tessik.get(), "sink"));
    if (!in) return Error("tessikconvert has no sink pad");
    gst::PadPtr out(gst_element_get_static_pad(tessik.get(), "src"));
    if (!out) return Error("tessikconvert has no src pad");
    // The probes go on before the chart is linked and started, so the first CAPS event it causes
    // is recorded.
    add_probe(in.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_caps_event, evidence_, 0);
    add_probe(out.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_caps_event, evidence_, 1);
    tessik_present_ = true;
  }
  gst::ElementPtr sink(gst_bin_get_by_name(GST_BIN(bin_.get()), ("decklinkvideosink_" + name_).c_str()));
  if (!sink) return Error("sink bin has no decklinkvideosink element");
  gst::PadPtr sink_pad(gst_element_get_static_pad(sink.get(), "sink"));
  if (!sink_pad) return Error("decklinkvideosink has no sink pad");
  add_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, on_caps_event, evidence_, 2);
  count_buffers(sink_pad.get(), evidence_->sink_buffers);

  // 5: the chart into the bin.
  gst::PadPtr src(gst_element_get_static_pad(chart_.element(), "src"));
  if (!src) return Error("chart appsrc has no src pad");
  gst::PadPtr bin_in(gst_element_get_static_pad(bin_.get(), "video_sink"));
  if (!bin_in || gst_pad_link(src.get(), bin_in.get()) != GST_PAD_LINK_OK) {
    return Error("failed to link chart appsrc to sink bin");
  }

  // 6: PLAYING, within the readiness time.
  const auto deadline = deadline_after(options_.caps_timeout_secs);
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Error("pipeline failed to reach PLAYING");
  }
  // The chart starts before the wait because a sink normally needs a first buffer to complete its
  // state change.
  chart_.start();
  // Clamped at zero, because a negative remainder cast to the unsigned GstClockTime would be an
  // almost endless wait.
  const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
  // Only an outright failure ends the run here. A change still in progress when the time is up
  // goes on to the readiness check, which decides.
  if (gst_element_get_state(pipeline_.get(), nullptr, nullptr,
                            static_cast<GstClockTime>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count())) ==
      GST_STATE_CHANGE_FAILURE) {
    return Error("pipeline failed to reach PLAYING");
  }

  // 8: readiness.
  Slots seen = evidence_->snapshot();
  while (!ready(seen) && Clock::now() < deadline && !interrupted()) {
    std::this_thread::sleep_for(25ms);
    seen = evidence_->snapshot();
  }
  // Printed before the verdict, so a run that fails on readiness still leaves its caps evidence.
  print_caps(seen);
  if (!ready(seen)) {
    std::string message;
    if (interrupted()) {
      message = "interrupted before readiness evidence arrived";
    } else {
      // Names the required boundaries without caps. The list is empty when the caps arrived but no
      // buffer did, and the count after it then shows 0.
      std::string missing;
      for (int i : required()) {
        if (seen[static_cast<std::size_t>(i)].first) continue;
        missing += (missing.empty() ? "" : ", ") + debug_quoted(kBoundaries[static_cast<std::size_t>(i)]);
      }
      message = fmt::format("readiness evidence incomplete before deadline: missing caps at [{}], buffers at sink = {}",
                            missing, evidence_->sink_buffers->load());
    }
    emit_record({{"type", "error"}, {"caseId", c.case_id}, {"stage", "readiness"}, {"message", message}});
    return Error(message);
  }

  // 9: a packed chart through a transform must stay packed to the card.
  if (format_ == ChartFormat::V210 && c.transform) {
    // Slot 1 is filled here: a transform without its element has already returned an error, and
    // readiness required caps at that boundary.
    if (auto fault = packed_contract_failure(seen[1], seen[2])) {
      emit_record({{"type", "error"}, {"caseId", c.case_id}, {"stage", "packed-passthrough"}, {"message", *fault}});
      return Error(*fault);
    }
  }

  // 10: ready, then play out.
  Json ready_rec = base_report(c);
  ready_rec["type"] = "ready";
  ready_rec["hardwareOpened"] = true;
  ready_rec["buffersAtSink"] = evidence_->sink_buffers->load();
  ready_rec["tessikconvertInBin"] = tessik_present_;
  Json names = Json::array();
  for (int i : required()) names.push_back(kBoundaries[static_cast<std::size_t>(i)]);
  ready_rec["capsBoundariesObserved"] = names;
  emit_record(ready_rec);

  // Playing time plus 1.5 s of slack, and at least 2 s. 300 frames at 30000/1001 give 10.01 + 1.5
  // = 11.51 s; 10 frames at 50/1 give 1.7 s, raised to 2. The cast comes first so that the
  // division is not an integer one.
  const double seconds = static_cast<double>(frames) * c.fps_den / c.fps_num + 1.5;
  const PlayoutEnd end = play_out(pipeline_.get(), deadline_after(std::max(seconds, 2.0)));
  // Torn down before the last snapshot, so caps events that arrive while the pipeline stops are
  // included; they are printed again if something changed since readiness.
  teardown();
  const Slots final_seen = evidence_->snapshot();
  if (final_seen != seen) print_caps(final_seen);
  if (end.error) {
    emit_record({{"type", "error"}, {"caseId", c.case_id}, {"stage", "playout"}, {"message", *end.error}});
    return Error("verification playout error: " + *end.error);
  }
  emit_record({{"type", "done"},
               {"caseId", c.case_id},
               {"framesPushed", frames},
               {"buffersAtSink", evidence_->sink_buffers->load()},
               {"interrupted", end.interrupted},
               {"renegotiated", final_seen[2].events > 1}});
  return ok();
}

Result<void> DecklinkRun::run() {
  if (auto r = start_runtime(); !r) return r;
  if (auto r = build_bin(); !r) return r;
  // A dry run returns before play(), so there is no pipeline and teardown sets the lone bin to
  // NULL itself.
  if (options_.dry_run) {
    Json rec = base_report(case_);
    rec["type"] = "dry-run";
    rec["hardwareOpened"] = false;
    rec["message"] = "built production sink bin; card not opened, no play-out proven";
    rec["plannedCardFormat"] = planned_format_;
    rec["binElements"] = child_factories(bin_.get());
    emit_record(rec);
    teardown();
    return ok();
  }
  return play();
}

// Once, on every path after the bin exists: the chart stops, the pipeline
// (or the lone bin) goes to NULL and the card is given back.
void DecklinkRun::teardown() {
  // Without a bin the flag stays clear and nothing is released, which covers a run that failed
  // while building.
  if (torn_down_ || !bin_) return;
  torn_down_ = true;
  // The chart stops first so that it does not push into a pipeline that is shutting down.
  chart_.stop();
  if (pipeline_) {
    if (set_null_bounded(pipeline_.get(), 5s) != GST_STATE_CHANGE_SUCCESS) {
      log::linef("[native-worker] {} {} pipeline did not reach NULL within 5 s", kTag, name_);
    }
    output_consumer::release_decklink_outputs_in(pipeline_.get());
  }
  // A bin inside the pipeline follows it to NULL. One without a parent, as in a dry run or when
  // the start failed before adding it, has to be set here.
  if (!pipeline_ || GST_OBJECT_PARENT(bin_.get()) == nullptr) gst_element_set_state(bin_.get(), GST_STATE_NULL);
  output_consumer::release_decklink_output_device(case_.device_number);
}

}  // namespace

Result<void> run_decklink_pixel_verify(const std::vector<std::string>& args) {
  auto loaded = load_case(args, Variant::DeckLink);
  if (!loaded) return loaded.error();
  // The run lives on the stack, so its destructor gives the card back before this function
  // returns, on errors too.
  DecklinkRun run(loaded->options, loaded->parsed);
  return run.run();
}

}  // namespace zentor::decklink_pixel_verify
