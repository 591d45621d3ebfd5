/*
 * Checks the codec side of the inspector: the guess made from GPU names, the encoder and decoder
 * tables, the pipeline text for probing an encoder, and the real probes run through GStreamer.
 * Small helpers reduce codec lists to element names or ids, so that one comparison covers both
 * content and order. The probe test expects a certain set of installed codecs and fails on a
 * machine with a different set.
 */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "kelvo/inspector/inspector.h"

namespace kelvo::inspector {
namespace {

std::vector<std::string> elements(const std::vector<HwAccelCodec>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.element);
  return out;
}

// Builds the GpuInfo from a name alone, with both memory figures left empty. The flag defaults to
// a platform that has VideoToolbox.
GpuInfo gpu(const char* name, bool videotoolbox = true) { return detect_gpu_info(GpuDevice{name, {}, {}}, videotoolbox); }

TEST(HwAccelGuess, FromGpuVendors) {
  auto apple = detect_hw_accel_capabilities({gpu("Apple M2 Max")});
  // Hardware entries come first and the two software encoders last; the index checks below rely on
  // this order, with 0 as hardware H.264 and 2 as x264enc.
  EXPECT_EQ(elements(apple.encoders), (std::vector<std::string>{"vtenc_h264_hw", "vtenc_h265_hw", "x264enc", "x265enc"}));
  EXPECT_EQ(elements(apple.decoders), (std::vector<std::string>{"vtdec_h264", "vtdec_h265"}));
  EXPECT_EQ(apple.recommended_encoder, "vtenc_h264_hw");
  EXPECT_EQ(apple.encoders[0].max_height, 2160u);
  EXPECT_EQ(apple.encoders[0].backend, HwAccelBackend::VideoToolbox);
  EXPECT_FALSE(apple.encoders[2].max_fps.has_value());
  EXPECT_EQ(apple.encoders[2].max_width, 7680u);

  auto nvidia = detect_hw_accel_capabilities({gpu("NVIDIA GeForce GT 750M")});
  // This NVIDIA name brings no hardware entry, so only the software encoders remain and the first
  // of them is recommended.
  EXPECT_EQ(elements(nvidia.encoders), (std::vector<std::string>{"x264enc", "x265enc"}));
  EXPECT_TRUE(nvidia.decoders.empty());
  EXPECT_EQ(nvidia.recommended_encoder, "x264enc");

  auto intel = detect_hw_accel_capabilities({gpu("Intel Iris Plus Graphics")});
  // With VideoToolbox present an Intel GPU brings both hardware families, VideoToolbox ahead of
  // Quick Sync, and the recommendation matches the first entry.
  EXPECT_EQ(elements(intel.encoders), (std::vector<std::string>{"vtenc_h264_hw", "vtenc_h265_hw", "qsvh264enc",
                                                                "qsvh265enc", "x264enc", "x265enc"}));
  EXPECT_EQ(intel.recommended_encoder, "vtenc_h264_hw");

  // Not de-duplicated: two GPUs of one family add their entries twice.
  auto two = detect_hw_accel_capabilities({gpu("Apple M1"), gpu("Apple M1")});
  // Two hardware encoders for each GPU plus the software pair once: 2 * 2 + 2 = 6.
  EXPECT_EQ(two.encoders.size(), 6u);

  // Where the platform has no VideoToolbox an Intel GPU implies Quick Sync only.
  auto linux_intel = detect_hw_accel_capabilities({gpu("Intel UHD Graphics", false)});
  EXPECT_EQ(elements(linux_intel.encoders),
            (std::vector<std::string>{"qsvh264enc", "qsvh265enc", "x264enc", "x265enc"}));
  EXPECT_EQ(linux_intel.recommended_encoder, "qsvh264enc");
}

TEST(CandidateTables, RowsAndLookups) {
  // The size checks are ASSERTs because the front, back and index reads below need tables that are
  // long enough.
  ASSERT_EQ(ENCODERS.size(), 20u);
  ASSERT_EQ(DECODERS.size(), 15u);
  EXPECT_EQ(ENCODERS.front().id, "nvenc_h264");
  EXPECT_EQ(ENCODERS.back().element, "av1enc");
  EXPECT_EQ(DECODERS[3].element, "vtdec_hw");
  // The lookup returns null for an unknown id, so this has to stop the test before the next line
  // dereferences the result.
  ASSERT_NE(find_encoder_by_id("sw_h265"), nullptr);
  EXPECT_EQ(find_encoder_by_id("sw_h265")->extra_properties.size(), 2u);
  // A Quick Sync element counts as CPU hardware here, not as GPU hardware.
  EXPECT_EQ(find_encoder_by_element("qsvav1enc")->accel, AccelKind::CpuHardware);
  EXPECT_EQ(find_encoder_by_id("SW_H265"), nullptr) << "ids compare exactly";
  EXPECT_EQ(accel_kind_json(AccelKind::GpuHardware), "gpu_hw");
  EXPECT_EQ(accel_kind_label(AccelKind::CpuSoftware), "CPU Software");
}

TEST(ProbePipeline, UsesTheBitratePropertyTheEncoderHas) {
  // GStreamer has to be initialised before its registry can be asked about elements and their
  // properties.
  ASSERT_TRUE(ensure_gst_init().ok());
  EXPECT_EQ(encoder_probe_pipeline(*find_encoder_by_id("sw_h264")),
            "videotestsrc num-buffers=1 ! video/x-raw,format=NV12,width=320,height=240,framerate=1/1 ! videoconvert ! "
            "x264enc speed-preset=ultrafast tune=zerolatency bitrate=1000 ! fakesink");
  const auto av1 = encoder_probe_pipeline(*find_encoder_by_id("sw_av1_aom"));
  // The match includes the two blanks between the element and its property, so it depends on the
  // exact spacing of the pipeline text.
  EXPECT_NE(av1.find("av1enc  target-bitrate=1000 ! fakesink"), std::string::npos) << av1;
  // The leading blank matters: "target-bitrate=" also contains "bitrate=", but after a hyphen, so
  // only a separate bitrate property would match.
  EXPECT_EQ(av1.find(" bitrate="), std::string::npos) << av1;
}

std::vector<std::string> ids(const std::vector<CodecCapability>& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) out.push_back(c.id);
  return out;
}

// The find call hands over a reference, which is released here; afterwards the pointer is only
// compared with null. The copy into std::string supplies the terminating zero that a string_view
// does not promise.
bool installed(std::string_view element) {
  GstElementFactory* f = gst_element_factory_find(std::string(element).c_str());
  if (f) gst_object_unref(f);
  return f != nullptr;
}

TEST(Probes, FindTheSoftwareCodecsOfThisMachine) {
  auto enc = probe_encoders();
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  // x264, x265 and libaom are installed here; the hardware rows are absent.
  EXPECT_EQ(ids(enc.value()), (std::vector<std::string>{"sw_h264", "sw_h265", "sw_av1_aom"}));
  for (const auto& c : enc.value()) {
    EXPECT_TRUE(c.verified);
    EXPECT_EQ(c.accel, AccelKind::CpuSoftware);
    EXPECT_EQ(c.vendor, "software");
  }
  // Checks one direction only: a row whose element is not installed must not be reported. An
  // installed element that the probe leaves out passes this loop.
  for (const auto& row : ENCODERS) {
    const bool found = std::any_of(enc.value().begin(), enc.value().end(), [&](auto& c) { return c.element == row.element; });
    if (!installed(row.element)) {
      EXPECT_FALSE(found) << row.element;
    }
  }

  auto dec = probe_decoders();
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  EXPECT_EQ(ids(dec.value()), (std::vector<std::string>{"sw_h264_dec", "sw_h265_dec", "sw_av1_dec"}));
  EXPECT_EQ(dec.value()[0].element, "avdec_h264");
}

// Samples three kinds; the cause has to follow the prefix unchanged.
TEST(InspectorError, MessagesCarryTheCause) {
  EXPECT_EQ(InspectorError(InspectorError::Kind::GStreamer, "no plugins").message(), "GStreamer error: no plugins");
  EXPECT_EQ(InspectorError(InspectorError::Kind::SystemMonitorInit, "x").message(),
            "Failed to initialize system monitor: x");
  EXPECT_EQ(InspectorError(InspectorError::Kind::Io, "gone").message(), "I/O error: gone");
}

}  // namespace
}  // namespace kelvo::inspector
