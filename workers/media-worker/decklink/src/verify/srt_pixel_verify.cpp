// The SRT verification run: the chart through the production SRT output bin
// to an independent receiver that listens elsewhere.
#include <fmt/format.h>

#include <thread>

#include "verify_internal.h"
#include "zentor/colour/names.h"
#include "zentor/core/log.h"
#include "zentor/decklink/pixel_verify.h"
#include "zentor/inputs/srt_stats.h"
#include "zentor/outputs/srt_output_bin.h"
#include "zentor/outputs/srt_output_keys.h"

namespace zentor::decklink_pixel_verify {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using colour::ocio::FusedFormat;
using colour::ocio::FusedPacking;

constexpr const char* kTag = "[SRT-VERIFY]";
// A fixed label that common() copies into the records. It takes no part in any check; play() looks
// at the real caps around tessikconvert itself.
constexpr const char* kBoundary = "rgb-or-packed-source->tessikconvert->v210->I420_10LE->x265";

// What the case's "srt" object adds to the common case fields. The optional texts stay unset when
// the key is absent, not a string or blank, so the output bin sees "not given" and not an empty
// value.
struct SrtVerifySpec {
  std::string url;
  std::string codec;  // "h264", "h265" or "hevc"
  std::string profile;
  std::uint64_t bitrate_bps = 0;
  // Used when latencyMs is absent or null; an explicit 0 replaces it.
  std::uint64_t latency_ms = 120;
  OptText preferred_encoder;
  OptText pixel_format;
  OptText h26x_profile;
  OptText chroma;
  OptText colour_signalling;
};

// Reads the "srt" object in two passes: this function's own checks first, with messages that name
// the srt.* key, then the shared output key reader. The first failure ends the parse, so a later
// check may rely on the earlier ones.
Result<SrtVerifySpec> parse_srt_spec(const Json& raw) {
  auto it = raw.find("srt");
  if (it == raw.end() || !it->is_object()) return Error("case is missing \"srt\" object");
  const Json& o = *it;
  // Trims, and treats a missing key, a non-string and a blank text alike. An optional key of the
  // wrong type is therefore ignored, while the same mistake in a required key is reported as
  // missing.
  auto text = [&](const char* key) -> OptText {
    auto f = o.find(key);
    if (f == o.end() || !f->is_string()) return std::nullopt;
    std::string t = trim(f->get<std::string>());
    if (t.empty()) return std::nullopt;
    return t;
  };
  SrtVerifySpec s;
  auto required = [&](const char* key, std::string& out) -> Result<void> {
    auto v = text(key);
    if (!v) return Error(fmt::format("srt.{} is required", key));
    out = *v;
    return ok();
  };
  if (auto r = required("url", s.url); !r) return r.error();
  // A plain substring test on the whole URL: the text mode=caller must appear in it, and a URL
  // that leaves the mode out is refused even if caller would be the default.
  if (s.url.find("mode=caller") == std::string::npos) {
    return Error("srt.url must explicitly use mode=caller; the independent receiver owns listener mode");
  }
  if (auto r = required("codec", s.codec); !r) return r.error();
  if (s.codec != "h264" && s.codec != "h265" && s.codec != "hevc") return Error("srt.codec must be h264|h265");
  if (auto r = required("profile", s.profile); !r) return r.error();
  auto bitrate = o.find("bitrateBps");
  // The unsigned test also rejects negative numbers, fractions such as 8e6 written as a float, and
  // strings. Zero is unsigned, so it needs its own test.
  if (bitrate == o.end() || !bitrate->is_number_unsigned() || bitrate->get<std::uint64_t>() == 0) {
    return Error("srt.bitrateBps must be positive");
  }
  s.bitrate_bps = bitrate->get<std::uint64_t>();
  // Null counts as absent and keeps the default; any other value that is not an unsigned integer
  // is an error, not a fallback.
  if (auto latency = o.find("latencyMs"); latency != o.end() && !latency->is_null()) {
    if (!latency->is_number_unsigned()) return Error("srt.latencyMs must be a non-negative integer");
    s.latency_ms = latency->get<std::uint64_t>();
  }
  s.preferred_encoder = text("preferredEncoder");
  s.pixel_format = text("pixelFormat");
  s.h26x_profile = text("h26xProfile");
  s.chroma = text("chroma");
  s.colour_signalling = text("colourSignalling");
  // What every SRT output refuses (a port outside 1-65535, a passphrase of
  // the wrong length, a latency the SRT elements cannot take), checked by
  // the reader every SRT output command uses, under this case's key names.
  output_consumer::SrtOutputKeyRules rules;
  rules.url_key = "url";
  rules.latency_key = "latencyMs";
  rules.bitrate_key = "bitrateBps";
  rules.reads_stamper_source = false;
  // The reader gets a copy of the object with the trimmed URL put in, so that it judges the same
  // text this function has checked.
  Json keys = o;
  keys["url"] = s.url;
  auto read = output_consumer::read_srt_output_keys(keys, rules);
  if (!read) return read.error().context("srt");
  // The reader's results replace the values parsed above, so the run uses exactly what the shared
  // reader accepted.
  s.url = read->params.srt_url;
  s.latency_ms = read->params.latency_ms;
  return s;
}

// h265 and hevc are two spellings of one codec. build() hands the output bin only "h265", while
// the records keep the spelling from the case.
bool is_h265(const std::string& codec) { return codec == "h265" || codec == "hevc"; }

// The fused descriptors a transformed output must carry on this road.
Result<void> check_transform(const PixelVerifyCase& c, const SrtVerifySpec& s, ChartFormat chart) {
  // The caller must have tested c.transform, because it is dereferenced here without a check. Only
  // 10-bit H.265 has its fused descriptors compared; 8-bit H.265 and H.264 go straight on to the
  // GL memory check.
  const auto& t = *c.transform;
  if (is_h265(s.codec) && c.bit_depth == 10) {
    // The expected egress below is always built with limited range, so a full-range output could
    // never match it. Refusing it here gives the real reason and not a descriptor mismatch.
    if (c.output.range == Range::Full) return Error("SRT Main10 packed egress requires canonical limited output range");
    auto out_matrix = colour::ocio::parse_fused_matrix(c.output.matrix);
    if (!out_matrix) return out_matrix.error().context("SRT Main10 packed egress output matrix");
    const FusedPacking want_out = expected_packed_v210(Range::Limited, *out_matrix);
    if (!t.fused_egress) {
      return Error(fmt::format("SRT transformed Main10 requires product-provided fusedEgress {}", fused_debug(want_out)));
    }
    if (!same_fused(*t.fused_egress, want_out)) {
      return Error(fmt::format("SRT fusedEgress {} contradicts canonical output descriptor {}",
                               fused_debug(*t.fused_egress), fused_debug(want_out)));
    }
    // A packed v210 chart must be described by a fused ingress, and any other chart must have
    // none. The two branches keep the descriptor in step with what the chart source will really
    // push.
    if (chart == ChartFormat::V210) {
      auto in_matrix = colour::ocio::parse_fused_matrix(c.input.matrix);
      if (!in_matrix) return in_matrix.error().context("SRT packed input fusedIngress matrix");
      const FusedPacking want_in = expected_packed_v210(c.input.range, *in_matrix);
      if (!t.fused_ingress) {
        return Error(fmt::format("SRT packed input requires product-provided fusedIngress {}", fused_debug(want_in)));
      }
      if (!same_fused(*t.fused_ingress, want_in)) {
        return Error(fmt::format("SRT fusedIngress {} contradicts packed input descriptor {}",
                                 fused_debug(*t.fused_ingress), fused_debug(want_in)));
      }
    } else if (t.fused_ingress) {
      return Error(fmt::format("SRT RGB input must not provide fusedIngress {}", fused_debug(*t.fused_ingress)));
    }
  } else if (s.codec == "h264" && c.bit_depth >= 9) {
    // Only the transformed road is checked here. An H.264 case of 9 bits or more without a
    // transform does not reach this function.
    return Error(fmt::format("SRT H.264 transform cannot preserve {}-bit output", c.bit_depth));
  }
  // What GL memory of this GStreamer cannot carry fails here, not as a
  // negotiation error at the readiness deadline.
  const bool v210_in = t.fused_ingress && t.fused_ingress->format == FusedFormat::V210;
  const bool v210_out = t.fused_egress && t.fused_egress->format == FusedFormat::V210;
  const bool rgba64 = colour::ocio::working_gl_format(true, c.bit_depth, s.pixel_format) == "RGBA64_LE";
  if (auto gap = gl_memory_gap(v210_in, v210_out, rgba64)) return Error(*gap);
  return ok();
}

// Describes the plugin that supplied the encoder, so a record shows which build did the encoding.
// Returns JSON null when the element has no factory or the factory no plugin.
Json plugin_info(GstElement* encoder) {
  GstElementFactory* f = gst_element_get_factory(encoder);
  GstPlugin* plugin = f ? gst_plugin_feature_get_plugin(GST_PLUGIN_FEATURE(f)) : nullptr;
  if (!plugin) return nullptr;
  const gchar* file = gst_plugin_get_filename(plugin);
  // The name, version and file name belong to the plugin object. They are copied into the JSON
  // here, before the reference taken above is dropped.
  Json out{{"name", gst_plugin_get_name(plugin)},
           {"version", gst_plugin_get_version(plugin)},
           {"filename", file ? Json(file) : Json(nullptr)}};
  gst_object_unref(plugin);
  return out;
}

// Reads the encoder's keyframe interval for the records. g_object_get writes through a bare
// pointer, so the variable must have the property's exact type: signed for x265enc, unsigned for
// x264enc. Other encoders report null, as asking for a property they lack would only raise a GLib
// warning.
Json key_int_max(GstElement* encoder) {
  const std::string factory = factory_of(encoder);
  if (factory == "x265enc") {
    gint v = 0;
    g_object_get(encoder, "key-int-max", &v, nullptr);
    return v;
  }
  if (factory == "x264enc") {
    guint v = 0;
    g_object_get(encoder, "key-int-max", &v, nullptr);
    return v;
  }
  return nullptr;
}

// One verification run, used once: run() builds the output bin, then either reports it (dry run)
// or plays the chart through it. Each early return may leave elements running, and the
// destructor's stop() brings them down.
class SrtRun {
 public:
  SrtRun(const PixelVerifyOptions& o, const PixelVerifyCase& c, SrtVerifySpec s)
      : options_(o), case_(c), spec_(std::move(s)), name_(verify_name(c.case_id)), chart_format_(chart_format_for(c)) {}
  ~SrtRun() { stop(); }

  Result<void> run();

 private:
  Result<void> build();
  Result<void> play();
  Json common(const char* type) const;
  // Asks the srtsink for its running total. It is polled during the readiness wait and must be
  // read a last time before stop().
  std::uint64_t bytes_sent() const {
    return ndi::read_srt_sink_stats(bin_.srt_sink.get(), Clock::now(), 0).bytes_sent_total;
  }
  GstStateChangeReturn stop();

  PixelVerifyOptions options_;
  PixelVerifyCase case_;
  SrtVerifySpec spec_;
  std::string name_;
  ChartFormat chart_format_;
  output_consumer::SrtOutputBin bin_;
  // A borrowed pointer: it stays valid only while bin_ holds the element, and it is null until
  // build() has found the encoder. common() uses it, so it must not run before build() succeeds.
  GstElement* encoder_ = nullptr;  // owned by the bin
  Json plugin_;
  Json key_int_max_;
  gst::ElementPtr pipeline_;
  ChartSource chart_;
  Counter sink_buffers_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  bool stopped_ = false;
};

// Turns the case and the SRT settings into the parameters of the production output bin, builds it
// and finds its encoder. Nothing is started, which lets the dry run share this code.
Result<void> SrtRun::build() {
  const auto& c = case_;
  OptText hdr;
  // Only the two HDR transfers set a mode: smpte2084 gives hdr10 and arib-std-b67 gives hlg. With
  // any other transfer, or none, the mode stays unset.
  if (c.output.transfer == OptText("smpte2084")) hdr = "hdr10";
  if (c.output.transfer == OptText("arib-std-b67")) hdr = "hlg";
  if (c.transform) {
    if (auto r = check_transform(c, spec_, chart_format_); !r) return r;
  }

  output_consumer::SrtOutputParams p;
  p.consumer_id = name_;
  p.tag = kTag;
  p.srt_url = spec_.url;
  // Clamped before narrowing, because a plain cast would wrap: 4294967297 would turn into a
  // latency of 1 ms.
  p.latency_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(spec_.latency_ms, UINT32_MAX));
  p.codec = is_h265(spec_.codec) ? "h265" : "h264";
  p.profile = spec_.profile;
  p.bitrate = spec_.bitrate_bps;
  p.preferred_encoder = spec_.preferred_encoder;
  p.pixel_format = spec_.pixel_format;
  p.h26x_profile = spec_.h26x_profile;
  p.chroma = spec_.chroma;
  p.bit_depth = c.bit_depth;
  p.target_width = static_cast<std::uint32_t>(c.width);
  p.target_height = static_cast<std::uint32_t>(c.height);
  p.output_frame_rate = fps_state::Rational{c.fps_num, c.fps_den};
  p.colour_primaries = c.output.primaries;
  p.colour_transfer = c.output.transfer;
  p.colour_matrix = c.output.matrix;
  p.colour_range = std::string(range_name(c.output.range));
  // A signalling mode from the case wins. Otherwise it is derived from the four colour fields of
  // p, so those must be assigned before this statement.
  p.colour_metadata_mode = spec_.colour_signalling
                               ? spec_.colour_signalling
                               : colour::colour_vui_mode(p.colour_primaries, p.colour_transfer, p.colour_matrix,
                                                         p.colour_range);
  p.hdr_mode = hdr;
  if (c.transform) p.colour_transform = std::make_shared<const colour::ocio::OcioTransform>(*c.transform);
  p.include_audio = false;
  auto bin = output_consumer::build_srt_output_bin(p);
  if (!bin) return bin.error().context("build_srt_output_bin failed");
  bin_ = std::move(*bin);

  // Takes the first direct child whose factory name ends in "enc" and does not contain "audio",
  // for example x265enc. The collected references end with the loop, but the bin's own reference
  // keeps encoder_ valid.
  for (auto& e : gst::collect<GstElement>(gst_bin_iterate_elements(GST_BIN(bin_.bin.get())))) {
    const std::string f = factory_of(e.get());
    if (f.size() >= 3 && f.compare(f.size() - 3, 3, "enc") == 0 && f.find("audio") == std::string::npos) {
      encoder_ = e.get();
      break;
    }
  }
  if (!encoder_) return Error("production SRT bin contains no video encoder");
  plugin_ = plugin_info(encoder_);
  key_int_max_ = key_int_max(encoder_);
  return ok();
}

// The fields shared by the dry-run and ready records, so both describe the encoder in the same
// way. The final done record is built separately and carries only counts.
Json SrtRun::common(const char* type) const {
  return Json{{"type", type},
              {"caseId", case_.case_id},
              {"destination", "srt"},
              {"transformBoundary", kBoundary},
              {"usesPackedEgress", case_.transform && case_.transform->fused_egress.has_value()},
              {"encoder", factory_of(encoder_)},
              {"codec", spec_.codec},
              {"profile", spec_.profile},
              {"bitrateBps", spec_.bitrate_bps},
              {"keyIntMax", key_int_max_},
              {"plugin", plugin_}};
}

// Runs once; later calls return success without touching anything, so the error paths, play() and
// the destructor may all call it. The chart source stops first, so that it no longer pushes into a
// pipeline that is going down.
GstStateChangeReturn SrtRun::stop() {
  if (stopped_) return GST_STATE_CHANGE_SUCCESS;
  stopped_ = true;
  chart_.stop();
  if (pipeline_) return set_null_bounded(pipeline_.get(), 5s);
  // Without a pipeline, as in a dry run, the bin has no parent to take it to NULL, so it is done
  // directly.
  if (bin_.bin) return gst_element_set_state(bin_.bin.get(), GST_STATE_NULL);
  return GST_STATE_CHANGE_SUCCESS;
}

// Links chart and bin, waits until data reaches the srtsink, reports the negotiated caps, lets the
// chart play out and then judges the result. The steps depend on this order: caps exist only once
// data flows, and the totals can be read only before stop().
Result<void> SrtRun::play() {
  const auto& c = case_;
  pipeline_ = new_run_pipeline("srt_verify_pipeline_" + name_);
  const std::uint64_t frames = frames_to_push(c, options_.duration_secs);

  auto chart = build_chart_source(c, chart_format_, frames);
  if (!chart) return chart.error();
  chart_ = std::move(*chart);
  gst_bin_add_many(GST_BIN(pipeline_.get()), chart_.element(), bin_.bin.get(), nullptr);
  gst::PadPtr src(gst_element_get_static_pad(chart_.element(), "src"));
  if (!src) return Error("chart appsrc has no src pad");
  if (gst_pad_link(src.get(), bin_.video_sink.get()) != GST_PAD_LINK_OK) return Error("link chart to production SRT bin");

  // The counter goes on before the pipeline starts, so that the first buffers are not missed.
  gst::PadPtr sink_pad(gst_element_get_static_pad(bin_.srt_sink.get(), "sink"));
  if (!sink_pad) return Error("production srtsink has no sink pad");
  // The multiplexer hands the sink lists of seven-packet buffers: each counts.
  count_buffers(sink_pad.get(), sink_buffers_);

  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Error("SRT production pipeline failed to reach PLAYING");
  }
  // Started only after the state change has been accepted, so the appsrc is active when the first
  // frame is pushed.
  chart_.start();

  // Readiness: a buffer at the srtsink, or bytes on the wire.
  const auto deadline = deadline_after(options_.caps_timeout_secs);
  while (sink_buffers_->load() == 0 && bytes_sent() == 0 && Clock::now() < deadline && !interrupted()) {
    std::this_thread::sleep_for(25ms);
  }
  // Looks at the counters again and not at the clock, so data that arrived just at the deadline
  // still counts. An interrupt before any data ends here too, with the same message.
  if (sink_buffers_->load() == 0 && bytes_sent() == 0) {
    stop();
    return Error("no MPEG-TS buffers reached production srtsink before readiness deadline");
  }

  gst::ElementPtr tessik;
  for (auto& e : gst::collect<GstElement>(gst_bin_iterate_elements(GST_BIN(bin_.bin.get())))) {
    if (factory_of(e.get()) == "tessikconvert") tessik = std::move(e);
  }
  const OptText encoder_caps = current_caps(encoder_, "sink");
  const OptText pre = tessik ? current_caps(tessik.get(), "sink") : std::nullopt;
  const OptText post = tessik ? current_caps(tessik.get(), "src") : std::nullopt;
  const bool packed = c.transform && c.transform->fused_egress.has_value();
  // Caps of any other format would mean that the transform did not deliver the packed output the
  // case asks for. A bin without tessikconvert has no such caps and fails as well.
  if (packed && (!post || post->find("format=(string)v210") == std::string::npos)) {
    stop();
    return Error(fmt::format("packed SRT egress failed to negotiate v210 after tessikconvert: {}",
                             post ? fmt::format("Some({})", debug_quoted(*post)) : std::string("None")));
  }

  Json ready = common("ready");
  ready["hardwareOpened"] = true;
  ready["buffersAtSink"] = sink_buffers_->load();
  ready["bytesSentTotal"] = bytes_sent();
  ready["capsBoundariesObserved"] = Json::array({"pre-tessikconvert", "post-tessikconvert", "encoder-sink", "srt-sink"});
  ready["preOcioCaps"] = opt_json(pre);
  ready["postOcioCaps"] = opt_json(post);
  ready["encoderSinkCaps"] = opt_json(encoder_caps);
  emit_record(ready);

  // The chart's length plus two seconds to drain, and never under three. For example, 300 frames
  // at 30000/1001 last 10.01 s and get 12.01 s, while one frame at 25/1 comes to 2.04 s and gets 3
  // s.
  const double seconds = static_cast<double>(frames) * c.fps_den / c.fps_num + 2.0;
  const PlayoutEnd end = play_out(pipeline_.get(), deadline_after(std::max(seconds, 3.0)));
  // What the sink handed to SRT, read while it still exists.
  const std::uint64_t sent = bytes_sent();
  const std::uint64_t at_sink = sink_buffers_->load();
  const GstStateChangeReturn stopped = stop();
  // ASYNC is a failure here as well: the pipeline had not reached NULL within the time stop()
  // allows. This is reported ahead of a stream error from the play-out.
  if (stopped == GST_STATE_CHANGE_FAILURE || stopped == GST_STATE_CHANGE_ASYNC) {
    return Error(fmt::format("SRT production pipeline failed to stop: {}", gst_element_state_change_return_get_name(stopped)));
  }
  if (end.error) return Error("production SRT output error: " + *end.error);
  // A run that reached no receiver proves nothing: it must not pass.
  if (sent == 0) {
    return Error(fmt::format(
        "no bytes reached an SRT receiver: the production srtsink sent 0 bytes ({} buffers at the sink); is the "
        "independent receiver listening?",
        at_sink));
  }
  emit_record({{"type", "done"}, {"caseId", c.case_id}, {"framesPushed", frames}, {"buffersAtSink", at_sink}});
  return ok();
}

// The runtime must be started before build() creates the first element.
Result<void> SrtRun::run() {
  if (auto r = start_runtime(); !r) return r;
  if (auto r = build(); !r) return r;
  // The dry run creates the real bin and lists its elements, but makes no chart and no pipeline,
  // so no data is sent.
  if (options_.dry_run) {
    Json rec = common("dry-run");
    rec["hardwareOpened"] = false;
    rec["elements"] = child_factories(bin_.bin.get());
    emit_record(rec);
    stop();
    return ok();
  }
  return play();
}

}  // namespace

// load_case() checks the fields all cases share and also keeps the raw JSON, from which the "srt"
// object is read here. Both must pass before the first element is created.
Result<void> run_srt_pixel_verify(const std::vector<std::string>& args) {
  auto loaded = load_case(args, Variant::Srt);
  if (!loaded) return loaded.error();
  auto spec = parse_srt_spec(loaded->raw);
  if (!spec) return spec.error();
  SrtRun run(loaded->options, loaded->parsed, std::move(*spec));
  return run.run();
}

}  // namespace zentor::decklink_pixel_verify
