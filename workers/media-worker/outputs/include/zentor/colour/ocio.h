// Colour transforms of output consumers: the "ocioTransform" parameters, the
// loader of the tessikconvert plug-in and the GL element chain built around it.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/core/result.h"

namespace zentor::colour::ocio {

enum class RangeOperation { FullToLegal, LegalToFull };
// "full-to-legal" / "legal-to-full".
std::string_view range_operation_text(RangeOperation op);

// H.273 code points the output claims.
struct OutputPixelDescriptor {
  std::uint32_t primaries = 0;
  std::uint32_t transfer = 0;
  std::uint32_t matrix = 0;
};

enum class FusedFormat { Uyvy, V210 };
enum class FusedRange { Limited, Full };
enum class FusedMatrix { Bt709, Bt2020 };

// Packed Y'CbCr decoded or encoded on the GPU.
struct FusedPacking {
  FusedFormat format = FusedFormat::Uyvy;
  FusedRange range = FusedRange::Limited;
  FusedMatrix matrix = FusedMatrix::Bt709;
  std::uint8_t bit_depth = 8;  // the container's depth
};
// "UYVY" / "v210", and the container depth (8 / 10).
std::string_view fused_format_text(FusedFormat f);
std::uint8_t container_depth(FusedFormat f);

struct OcioTransform {
  std::string plugin_path;
  std::vector<RangeOperation> range_operations;
  std::optional<std::string> lut_file_path;
  std::optional<std::string> config_path;
  std::optional<std::string> source_color_space;
  std::optional<std::string> source_display;
  std::optional<std::string> source_view;
  std::optional<std::string> destination_color_space;
  std::optional<std::string> display;
  std::optional<std::string> view;
  std::optional<std::string> egress_color_space;
  std::optional<std::string> look;
  std::optional<std::uint32_t> fast_render_lut_size;
  std::optional<OutputPixelDescriptor> output_pixel_descriptor;
  std::optional<FusedPacking> fused_ingress;
  std::optional<FusedPacking> fused_egress;
  std::optional<std::uint8_t> range_bit_depth;
  bool identity = false;
  bool fast_render = false;
};

// The command's "ocioTransform" value (nullptr when the key is missing).
// Nothing for a missing key or null; a refusal names the offending field.
Result<std::optional<OcioTransform>> parse_ocio_transform(const Json* value);

Result<RangeOperation> parse_range_operation(const std::string& text);
Result<FusedPacking> parse_fused_descriptor(const Json& value);
// Texts after trimming and lower-casing: limited/tv/mpeg, full/pc/jpeg.
Result<FusedRange> parse_fused_range(std::string_view text);
// bt709; bt2020, bt2020nc, bt2020c.
Result<FusedMatrix> parse_fused_matrix(std::string_view text);
Result<void> check_fused_bit_depth(FusedFormat format, std::uint64_t depth);
Result<std::uint32_t> read_pixel_descriptor_code(const Json& descriptor, const std::string& key);

// ---- The GL chain ----

struct ObjectUnref {
  void operator()(gpointer p) const {
    if (p) gst_object_unref(p);
  }
};
using ElementRef = std::unique_ptr<GstElement, ObjectUnref>;

// "RGBA", "RGB10A2_LE" or "RGBA64_LE": the format carried into and out of
// tessikconvert, from what the consumer delivers after the chain.
std::string working_gl_format(bool output_known, std::uint8_t output_bit_depth,
                              const std::optional<std::string>& output_format);

// The chain's elements, in link order, named with `suffix`. Loads the plug-in
// on the first build of the process.
Result<std::vector<ElementRef>> build_ocio_chain(const std::string& suffix, const OcioTransform& transform,
                                                 bool output_known, std::uint8_t output_bit_depth,
                                                 const std::optional<std::string>& output_format);

void apply_transform_properties(GstElement* element, const OcioTransform& transform);

// GStreamer's colorimetry text for packed output with `descriptor`'s
// transfer and primaries.
std::string packed_output_colorimetry(const FusedPacking& packing, const OutputPixelDescriptor& descriptor);
Result<ElementRef> build_output_colorimetry_setter(const FusedPacking& packing,
                                                   const OutputPixelDescriptor& descriptor);

}  // namespace zentor::colour::ocio

namespace zentor::colour {

// Registers tessikconvert from `plugin_path` unless it already is. Runs once
// per process; every call returns that one outcome.
Result<void> ensure_tessik_plugin(const std::string& plugin_path);

// The plug-in file from ZENTOR_TESSIK_PLUGIN_PATH, else from the plug-in
// directory of the GStreamer framework found upward from the executable.
std::optional<std::string> resolve_tessik_plugin_path();

// Hands `element` (a GL element, or a bin whose GL elements should share it)
// the worker's own GL display when GStreamer GL cannot open one itself, as
// on a server with no window system. Does nothing otherwise.
void provide_gl_display(GstElement* element);

}  // namespace zentor::colour
