/*
 * Finds out which video codecs the machine can use, in two ways. The quick guess turns the flags
 * of each GPU into encoder and decoder entries without asking GStreamer. The probes walk the
 * candidate tables in order and keep what works in this process: an encoder once a one-frame
 * pipeline reaches end of stream, a decoder once its element can be created. Both probes
 * initialise GStreamer first and return its error in place of a list if that fails, while a single
 * candidate that fails is logged and left out.
 */
#include "kelvo/inspector/codecs.h"

#include <fmt/format.h>
#include <gst/gst.h>

#include <memory>

#include "kelvo/inspector/log.h"
#include "kelvo/inspector/monitor.h"
#include "zentor/gst_owners.h"

namespace kelvo::inspector {

namespace {
constexpr AccelKind GPU = AccelKind::GpuHardware;
constexpr AccelKind CPUHW = AccelKind::CpuHardware;
constexpr AccelKind SW = AccelKind::CpuSoftware;
}  // namespace

// Row order matters: probe_encoders() reports its finds in this order. The property pairs are
// written into the probe pipeline as text, so names and values must be ones gst_parse_launch
// accepts for that element. The vector is filled at program start, so static initialisers in other
// source files must not rely on it.
const std::vector<EncoderCandidate> ENCODERS = {
    {"nvenc_h264", "nvh264enc", "h264", "nvidia", {}, GPU},
    {"nvenc_h265", "nvh265enc", "h265", "nvidia", {}, GPU},
    {"nvenc_av1", "nvav1enc", "av1", "nvidia", {}, GPU},
    {"amf_h264", "amfh264enc", "h264", "amd", {}, GPU},
    {"amf_h265", "amfh265enc", "h265", "amd", {}, GPU},
    {"amf_av1", "amfav1enc", "av1", "amd", {}, GPU},
    {"vt_h264", "vtenc_h264_hw", "h264", "apple", {}, GPU},
    {"vt_h265", "vtenc_h265_hw", "h265", "apple", {}, GPU},
    {"qsv_h264", "qsvh264enc", "h264", "intel", {}, CPUHW},
    {"qsv_h265", "qsvh265enc", "h265", "intel", {}, CPUHW},
    {"qsv_av1", "qsvav1enc", "av1", "intel", {}, CPUHW},
    {"vaapi_h264", "vaapih264enc", "h264", "vaapi", {}, CPUHW},
    {"vaapi_h265", "vaapih265enc", "h265", "vaapi", {}, CPUHW},
    {"vaapi_av1", "vaav1enc", "av1", "vaapi", {}, CPUHW},
    {"va_h264", "vah264enc", "h264", "vaapi", {}, CPUHW},
    {"va_h265", "vah265enc", "h265", "vaapi", {}, CPUHW},
    {"sw_h264", "x264enc", "h264", "software", {{"speed-preset", "ultrafast"}, {"tune", "zerolatency"}}, SW},
    {"sw_h265", "x265enc", "h265", "software", {{"speed-preset", "ultrafast"}, {"tune", "zerolatency"}}, SW},
    {"sw_av1", "svtav1enc", "av1", "software", {}, SW},
    {"sw_av1_aom", "av1enc", "av1", "software", {}, SW},
};

// These rows carry no properties because a decoder is only created by its probe, not run in a
// pipeline.
const std::vector<DecoderCandidate> DECODERS = {
    {"nvdec_h264", "nvh264dec", "h264", "nvidia", GPU},
    {"nvdec_h265", "nvh265dec", "h265", "nvidia", GPU},
    {"nvdec_av1", "nvav1dec", "av1", "nvidia", GPU},
    {"vt_dec", "vtdec_hw", "h264", "apple", GPU},
    {"qsv_h264_dec", "qsvh264dec", "h264", "intel", CPUHW},
    {"qsv_h265_dec", "qsvh265dec", "h265", "intel", CPUHW},
    {"qsv_av1_dec", "qsvav1dec", "av1", "intel", CPUHW},
    {"vaapi_h264_dec", "vaapih264dec", "h264", "vaapi", CPUHW},
    {"vaapi_h265_dec", "vaapih265dec", "h265", "vaapi", CPUHW},
    {"vaapi_av1_dec", "vaav1dec", "av1", "vaapi", CPUHW},
    {"va_h264_dec", "vah264dec", "h264", "vaapi", CPUHW},
    {"va_h265_dec", "vah265dec", "h265", "vaapi", CPUHW},
    {"sw_h264_dec", "avdec_h264", "h264", "software", SW},
    {"sw_h265_dec", "avdec_h265", "h265", "software", SW},
    {"sw_av1_dec", "av1dec", "av1", "software", SW},
};

// Exact, case-sensitive match. The result points into ENCODERS, so the caller must not free it,
// and it is null for an unknown id.
const EncoderCandidate* find_encoder_by_id(std::string_view id) {
  for (const auto& e : ENCODERS) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// No element name appears twice in ENCODERS, so the first match is the only one; a second row with
// the same element would be hidden from this lookup.
const EncoderCandidate* find_encoder_by_element(std::string_view element) {
  for (const auto& e : ENCODERS) {
    if (e.element == element) return &e;
  }
  return nullptr;
}

// ---------------------------------------------------------------- quick guess

namespace {

// One family of hardware codecs implied by a GPU flag.
struct HwFamily {
  // A pointer to member lets one loop test a different bool of GpuInfo for each row.
  bool GpuInfo::*flag;
  HwAccelBackend backend;
  const char* h264_element;
  const char* h264_description;
  const char* h265_element;
  const char* h265_description;
  // The NVENC row, for example, yields 4096x4096 for H.264 and 8192x8192 for H.265, both at 120
  // fps.
  std::uint32_t max_fps, h264_size, h265_size;  // width = height = size, except VideoToolbox
  bool decoders;                                // VideoToolbox also decodes
};

// When one GPU sets several flags, the earliest row here supplies the recommended encoder.
const HwFamily kFamilies[] = {
    {&GpuInfo::videotoolbox, HwAccelBackend::VideoToolbox, "vtenc_h264_hw", "VideoToolbox H.264 (Hardware)",
     "vtenc_h265_hw", "VideoToolbox H.265 (Hardware)", 60, 4096, 4096, true},
    {&GpuInfo::nvenc, HwAccelBackend::Nvenc, "nvh264enc", "NVIDIA NVENC H.264", "nvh265enc", "NVIDIA NVENC H.265", 120,
     4096, 8192, false},
    {&GpuInfo::quicksync, HwAccelBackend::QuickSync, "qsvh264enc", "Intel QuickSync H.264", "qsvh265enc",
     "Intel QuickSync H.265", 60, 4096, 4096, false},
    {&GpuInfo::amf, HwAccelBackend::Amf, "amfh264enc", "AMD AMF H.264", "amfh265enc", "AMD AMF H.265", 60, 4096, 4096,
     false},
};

}  // namespace

// Walks the GPUs in order and, for each, the families in table order; the first flag found set
// fixes the recommendation. One GPU with only quicksync set gives qsvh264enc, qsvh265enc, x264enc,
// x265enc and recommends qsvh264enc. Two GPUs with the same flag give that family's entries twice,
// as nothing is merged. The two software encoders come last whatever the GPUs are, so the encoder
// list is never empty, while the decoder list is empty unless a GPU has videotoolbox set.
HwAccelCapabilities detect_hw_accel_capabilities(const std::vector<GpuInfo>& gpus) {
  HwAccelCapabilities caps;
  for (const auto& g : gpus) {
    log(LogLevel::Debug,
        fmt::format("Checking hardware acceleration for GPU name={} vendor={}", g.name, gpu_vendor_name(g.vendor)));
    for (const auto& f : kFamilies) {
      if (!(g.*f.flag)) continue;
      // VideoToolbox entries are 4096x2160; the others square.
      const bool vt = f.backend == HwAccelBackend::VideoToolbox;
      auto entry = [&](const char* codec, const char* element, const char* desc, std::uint32_t size) {
        return HwAccelCodec{codec, element, desc, f.max_fps, size, vt ? 2160u : size, f.backend};
      };
      caps.encoders.push_back(entry("h264", f.h264_element, f.h264_description, f.h264_size));
      caps.encoders.push_back(entry("h265", f.h265_element, f.h265_description, f.h265_size));
      if (f.decoders) {
        caps.decoders.push_back(entry("h264", "vtdec_h264", "VideoToolbox H.264 Decoder", 4096));
        caps.decoders.push_back(entry("h265", "vtdec_h265", "VideoToolbox H.265 Decoder", 4096));
      }
      if (!caps.recommended_encoder) caps.recommended_encoder = f.h264_element;
    }
  }
  caps.encoders.push_back(
      HwAccelCodec{"h264", "x264enc", "x264 (Software)", std::nullopt, 7680, 4320, HwAccelBackend::Software});
  caps.encoders.push_back(
      HwAccelCodec{"h265", "x265enc", "x265 (Software)", std::nullopt, 7680, 4320, HwAccelBackend::Software});
  // From here on the optional holds a value, which the dereference in the log call below depends
  // on.
  if (!caps.recommended_encoder) caps.recommended_encoder = "x264enc";
  log(LogLevel::Info, fmt::format("Hardware acceleration detection complete encoders={} decoders={} recommended={}",
                                  caps.encoders.size(), caps.decoders.size(), *caps.recommended_encoder));
  return caps;
}

// Reads the devices afresh from the provider. A caller that already holds GpuInfo records should
// use the overload above, as SystemMonitor::create() does.
HwAccelCapabilities detect_hw_accel_capabilities(PlatformProvider& platform) {
  std::vector<GpuInfo> gpus;
  for (const auto& d : platform.gpu_devices()) gpus.push_back(detect_gpu_info(d, platform.has_videotoolbox()));
  return detect_hw_accel_capabilities(gpus);
}

HwAccelCapabilities detect_hw_accel_capabilities() { return detect_hw_accel_capabilities(*default_platform_provider()); }

// ---------------------------------------------------------------- probes

Outcome<bool> ensure_gst_init() {
  // Makes repeated calls cheap, so each function that needs GStreamer can call this itself. The
  // value is only ever true; failure comes back as the error, so callers test the Outcome and not
  // the bool inside it.
  if (gst_is_initialized()) return true;
  GError* err = nullptr;
  if (!gst_init_check(nullptr, nullptr, &err)) {
    // The text is copied out before the GError that owns it is freed.
    std::string text = err && err->message ? err->message : "unknown error";
    if (err) g_error_free(err);
    return InspectorError(InspectorError::Kind::GStreamer, text);
  }
  return true;
}

namespace {

using zentor::gst::BusPtr;
using zentor::gst::ElementPtr;
using zentor::gst::FactoryPtr;

// The copy into a std::string supplies the terminating NUL that the C call needs and a string_view
// does not promise. The result is null when no such element is registered.
FactoryPtr find_factory(std::string_view name) {
  return FactoryPtr(gst_element_factory_find(std::string(name).c_str()));
}

// The bitrate property the element really has.
std::optional<std::string> bitrate_property(std::string_view element) {
  // Initialises GStreamer here because encoder_probe_pipeline() can be called without a probe
  // having run. Any failure ends in nullopt, which makes the pipeline text leave the bitrate out.
  if (!ensure_gst_init()) return std::nullopt;
  FactoryPtr factory = find_factory(element);
  if (!factory) return std::nullopt;
  GstElement* raw = gst_element_factory_create(factory.get(), nullptr);
  if (!raw) return std::nullopt;
  // A new element starts with a floating reference; sinking it gives ElementPtr a real one to
  // drop.
  ElementPtr el(GST_ELEMENT(gst_object_ref_sink(raw)));
  GObjectClass* klass = G_OBJECT_GET_CLASS(el.get());
  for (const char* name : {"bitrate", "target-bitrate"}) {
    if (g_object_class_find_property(klass, name)) return std::string(name);
  }
  return std::nullopt;
}

// Expects an error message; the caller keeps ownership of it. The parsed error and debug string
// are fresh allocations and are both freed here.
std::string gst_error_text(GstMessage* msg) {
  GError* err = nullptr;
  gchar* dbg = nullptr;
  gst_message_parse_error(msg, &err, &dbg);
  std::string text = err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  g_free(dbg);
  return text;
}

// Runs the row's pipeline and passes it only on end of stream. A parse error, a refused state
// change, an error message or ten seconds of silence all count as failure, so the call can block
// for that long.
bool run_encoder_row(const EncoderCandidate& row) {
  std::string text = encoder_probe_pipeline(row);
  GError* err = nullptr;
  GstElement* raw = gst_parse_launch(text.c_str(), &err);
  if (err) {
    log(LogLevel::Debug, fmt::format("Failed to parse pipeline pipeline={} error={}", text, err->message));
    g_error_free(err);
    // gst_parse_launch can report an error and still return a partly built pipeline, which has to
    // be released too.
    if (raw) gst_object_unref(raw);
    return false;
  }
  if (!raw) return false;
  ElementPtr pipeline(GST_ELEMENT(gst_object_ref_sink(raw)));
  BusPtr bus(gst_element_get_bus(pipeline.get()));
  if (!bus) return false;
  // An asynchronous state change is not a failure; its outcome arrives later on the bus.
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    return false;
  }
  bool passed = false;
  // Returns null on timeout, which leaves passed false.
  GstMessage* msg = gst_bus_timed_pop_filtered(bus.get(), 10 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (msg) {
    if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
      passed = true;
    } else {
      log(LogLevel::Debug, fmt::format("Pipeline error error={}", gst_error_text(msg)));
    }
    gst_message_unref(msg);
  }
  // GStreamer requires an element to be in the NULL state before its last reference goes, and
  // ElementPtr drops that reference on return.
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return passed;
}

}  // namespace

// Builds the text that run_encoder_row() launches. If x264enc is installed and has a bitrate
// property, its part reads "x264enc speed-preset=ultrafast tune=zerolatency bitrate=1000". The
// single source buffer matters: the stream ends after one frame, and that end is what the runner
// waits for.
std::string encoder_probe_pipeline(const EncoderCandidate& row) {
  std::string extras;
  for (const auto& [k, v] : row.extra_properties) {
    if (!extras.empty()) extras += ' ';
    extras += fmt::format("{}={}", k, v);
  }
  std::string rate;
  if (auto prop = bitrate_property(row.element)) rate = fmt::format(" {}=1000", *prop);
  return fmt::format(
      "videotestsrc num-buffers=1 ! video/x-raw,format=NV12,width=320,height=240,framerate=1/1 ! videoconvert ! "
      "{} {}{} ! fakesink",
      row.element, extras, rate);
}

// Tests the rows one after another and keeps no result between calls. Each installed element may
// use up its full ten-second wait, so a call can take long.
Outcome<std::vector<EncoderCapability>> probe_encoders() {
  auto init = ensure_gst_init();
  if (!init) return init.error();
  std::vector<EncoderCapability> out;
  for (const auto& row : ENCODERS) {
    if (!find_factory(row.element)) {
      log(LogLevel::Debug, fmt::format("encoder not found element={}", row.element));
      continue;
    }
    bool passed = run_encoder_row(row);
    log(LogLevel::Debug,
        fmt::format("encoder probed id={} element={} passed={}", row.id, row.element, passed ? "true" : "false"));
    if (passed) {
      out.push_back(EncoderCapability{std::string(row.id), std::string(row.element), std::string(row.codec),
                                      std::string(row.vendor), true, row.accel});
    }
  }
  log(LogLevel::Info, fmt::format("encoder probing complete found={}", out.size()));
  return out;
}

// Creates each decoder and drops it at once without feeding it data, so an entry here tells that
// the element could be instantiated.
Outcome<std::vector<DecoderCapability>> probe_decoders() {
  auto init = ensure_gst_init();
  if (!init) return init.error();
  std::vector<DecoderCapability> out;
  for (const auto& row : DECODERS) {
    FactoryPtr factory = find_factory(row.element);
    if (!factory) {
      log(LogLevel::Debug, fmt::format("decoder not found element={}", row.element));
      continue;
    }
    GstElement* raw = gst_element_factory_create(factory.get(), nullptr);
    bool created = raw != nullptr;
    if (raw) gst_object_unref(gst_object_ref_sink(raw));
    log(LogLevel::Debug,
        fmt::format("decoder probed id={} element={} created={}", row.id, row.element, created ? "true" : "false"));
    if (created) {
      out.push_back(DecoderCapability{std::string(row.id), std::string(row.element), std::string(row.codec),
                                      std::string(row.vendor), true, row.accel});
    }
  }
  log(LogLevel::Info, fmt::format("decoder probing complete found={}", out.size()));
  return out;
}

}  // namespace kelvo::inspector
