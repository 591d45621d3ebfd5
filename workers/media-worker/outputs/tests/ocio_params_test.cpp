/*
 * Checks the OCIO transform parser from both sides: JSON it must refuse, compared with the exact
 * error text, and JSON it must accept, compared field by field. Each case goes from text through
 * Json::parse to parse_ocio_transform, whose result is either an error or an optional transform.
 * Accepted cases mostly pass through parse_ok, which reports an unexpected refusal and hands back
 * the bare transform. The last test also calls the range and matrix parsers directly to cover
 * their synonyms. The cases share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "zentor/colour/ocio.h"

namespace ocio = zentor::colour::ocio;
using zentor::Json;

namespace {

// Failure is recorded with EXPECT, not ASSERT, because this helper returns a value. After a
// refusal the caller gets a default-constructed transform and keeps running, so further mismatches
// may follow from that first failure. An accepted result that holds no transform gives the same
// default without a message here.
ocio::OcioTransform parse_ok(const char* text) {
  Json v = Json::parse(text);
  auto r = ocio::parse_ocio_transform(&v);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().full_text());
  if (!r.ok() || !r.value()) return {};
  return *r.value();
}

}  // namespace

// The result has two layers: value() unwraps the success, has_value() tells whether a transform
// was present. A null pointer and a default-constructed Json both count as success with nothing to
// apply, not as errors.
TEST(OcioParams, NoTransform) {
  EXPECT_FALSE(ocio::parse_ocio_transform(nullptr).value().has_value());
  Json null_value;
  EXPECT_FALSE(ocio::parse_ocio_transform(&null_value).value().has_value());
}

TEST(OcioParams, Refusals) {
  // Each entry gets past the earlier checks so that the intended one answers. For example, the
  // numeric pluginPath comes with a lutFilePath, leaving only the path to object to. Some values
  // sit on edges: 266 is 256 + 10 and would pass as 10 if cut to eight bits, and 4294967296 is one
  // more than 32 unsigned bits hold. Range operation names are matched exactly, with no trimming
  // or case folding, whereas fused names are trimmed and lowercased before they are quoted back. A
  // null semanticLutSize is refused too, so its mere presence counts.
  struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"("p")", "ocioTransform must be an object"},
      {R"([])", "ocioTransform must be an object"},
      {R"({})", "ocioTransform.pluginPath is required"},
      {R"({"pluginPath": ""})", "ocioTransform.pluginPath is required"},
      {R"({"pluginPath": 5, "lutFilePath": "x"})", "ocioTransform.pluginPath is required"},
      {R"({"pluginPath": "p", "destinationColorSpace": "Rec.709"})",
       "ocioTransform needs lutFilePath, identity, or an OCIO config/src/display transform"},
      {R"({"pluginPath": "p", "sourceColorSpace": "", "dst": "x"})",
       "ocioTransform needs lutFilePath, identity, or an OCIO config/src/display transform"},
      {R"({"pluginPath": "p", "identity": true, "view": "x"})",
       "ocioTransform.identity is exclusive with lut/config/colorspace/display/view/look"},
      {R"({"pluginPath": "p", "identity": true, "lutFilePath": "l.cube"})",
       "ocioTransform.identity is exclusive with lut/config/colorspace/display/view/look"},
      {R"({"pluginPath": "p", "config": "c", "sourceDisplay": "d", "src": "a"})",
       "ocioTransform.sourceDisplay and ocioTransform.sourceView must be provided together"},
      {R"({"pluginPath": "p", "src": "a", "rangeOperations": "full-to-legal"})",
       "ocioTransform.rangeOperations must be an array"},
      {R"({"pluginPath": "p", "src": "a", "rangeOperations": [1]})",
       "ocioTransform.rangeOperations entries must be strings"},
      {R"({"pluginPath": "p", "src": "a", "rangeOperations": [" full-to-legal"], "rangeBitDepth": 10})",
       "unknown range operation \" full-to-legal\" (expected full-to-legal or legal-to-full)"},
      {R"({"pluginPath": "p", "src": "a", "rangeOperations": ["Full-To-Legal"], "rangeBitDepth": 10})",
       "unknown range operation \"Full-To-Legal\" (expected full-to-legal or legal-to-full)"},
      {R"({"pluginPath": "p", "src": "a", "rangeBitDepth": 10,
           "rangeOperations": ["full-to-legal", "legal-to-full", "full-to-legal"]})",
       "ocioTransform.rangeOperations supports at most two ordered operations"},
      {R"({"pluginPath": "p", "src": "a", "rangeOperations": ["full-to-legal"]})",
       "ocioTransform.rangeBitDepth must be 8, 10, 12, or 16 when rangeOperations are present"},
      {R"({"pluginPath": "p", "src": "a", "rangeOperations": ["full-to-legal"], "rangeBitDepth": 9})",
       "ocioTransform.rangeBitDepth must be 8, 10, 12, or 16 when rangeOperations are present"},
      {R"({"pluginPath": "p", "src": "a", "rangeOperations": ["full-to-legal"], "rangeBitDepth": 266})",
       "ocioTransform.rangeBitDepth must be 8, 10, 12, or 16 when rangeOperations are present"},
      {R"({"pluginPath": "p", "src": "a", "fullGpuMode": false})",
       "ocioTransform Full mode is analytic-only; fullGpuMode and semanticLutSize are unsupported"},
      {R"({"pluginPath": "p", "src": "a", "semanticLutSize": null})",
       "ocioTransform Full mode is analytic-only; fullGpuMode and semanticLutSize are unsupported"},
      {R"({"pluginPath": "p", "identity": true, "fusedIngress": "uyvy"})",
       "ocioTransform.fusedIngress: ocioTransform.fusedIngress must be an object"},
      {R"({"pluginPath": "p", "identity": true, "fusedIngress": {"range": "full", "matrix": "bt709"}})",
       "ocioTransform.fusedIngress: fusedIngress is missing \"format\""},
      {R"({"pluginPath": "p", "identity": true, "fusedEgress": {"format": " NV12 ", "range": "full"}})",
       "ocioTransform.fusedEgress: unknown fused ingress format \"nv12\" (expected \"UYVY\" or \"v210\")"},
      {R"({"pluginPath": "p", "identity": true, "fusedIngress": {"format": "uyvy", "matrix": "bt709"}})",
       "ocioTransform.fusedIngress: fusedIngress is missing \"range\""},
      {R"({"pluginPath": "p", "identity": true, "fusedIngress": {"format": "uyvy", "range": "Studio"}})",
       "ocioTransform.fusedIngress: unknown fused ingress range \"studio\" (expected \"limited\" or \"full\")"},
      {R"({"pluginPath": "p", "identity": true, "fusedIngress": {"format": "uyvy", "range": "tv"}})",
       "ocioTransform.fusedIngress: fusedIngress is missing \"matrix\""},
      {R"({"pluginPath": "p", "identity": true,
           "fusedIngress": {"format": "uyvy", "range": "tv", "matrix": "BT601"}})",
       "ocioTransform.fusedIngress: unsupported fused ingress matrix \"bt601\" (fused decode implements bt709 and "
       "bt2020 only)"},
      {R"({"pluginPath": "p", "identity": true,
           "fusedIngress": {"format": "uyvy", "range": "tv", "matrix": "bt709", "bitDepth": "8"}})",
       "ocioTransform.fusedIngress: fusedIngress.bitDepth must be an integer"},
      {R"({"pluginPath": "p", "identity": true,
           "fusedIngress": {"format": "v210", "range": "full", "matrix": "bt709", "bitDepth": 8}})",
       "ocioTransform.fusedIngress: fused ingress bit depth 8 contradicts v210 container (10-bit)"},
      {R"({"pluginPath": "p", "identity": true,
           "fusedEgress": {"format": "uyvy", "range": "full", "matrix": "bt709", "bitDepth": 10}})",
       "ocioTransform.fusedEgress: fused ingress bit depth 10 contradicts UYVY container (8-bit)"},
      {R"({"pluginPath": "p", "src": "a", "outputPixelDescriptor": {"primaries": 9, "transfer": 16}})",
       "ocioTransform.outputPixelDescriptor.matrix must be an ISO integer"},
      {R"({"pluginPath": "p", "src": "a", "outputPixelDescriptor": [9, 16, 9]})",
       "ocioTransform.outputPixelDescriptor.primaries must be an ISO integer"},
      {R"({"pluginPath": "p", "src": "a",
           "outputPixelDescriptor": {"primaries": 9, "transfer": 4294967296, "matrix": 9}})",
       "ocioTransform.outputPixelDescriptor.transfer must be an ISO integer"},
      {R"({"pluginPath": "p", "src": "a", "outputPixelDescriptor": {"primaries": -1, "transfer": 1, "matrix": 1}})",
       "ocioTransform.outputPixelDescriptor.primaries must be an ISO integer"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    auto r = ocio::parse_ocio_transform(&v);
    // Stops the whole test on an accepted input, since the next line reads the error, which exists
    // only in a refused result.
    ASSERT_FALSE(r.ok()) << c.json;
    // The whole text is compared, including the path prefix. Fused egress errors differ from
    // ingress ones mainly in that prefix, as the message behind it still says "fused ingress".
    EXPECT_EQ(r.error().full_text(), c.error) << c.json;
  }
}

TEST(OcioParams, FieldsAndAliases) {
  // Uses the short spellings src, dst, bake and bakeSize with their primary keys absent, so the
  // values below can only have come through the aliases.
  auto t = parse_ok(R"({"pluginPath": "  ", "configPath": "/c.ocio", "src": "ACEScg", "dst": "Rec.709",
      "sourceDisplay": "sRGB", "sourceView": "Film", "display": "P3", "view": "PQ", "egressColorSpace": "bt2020",
      "look": "warm", "bake": true, "bakeSize": 65, "lutFilePath": "", "identity": "yes",
      "rangeOperations": ["legal-to-full", "full-to-legal"], "rangeBitDepth": 10})");
  EXPECT_EQ(t.plugin_path, "  ");  // blanks are kept
  EXPECT_EQ(t.config_path, "/c.ocio");
  EXPECT_EQ(t.source_color_space, "ACEScg");
  EXPECT_EQ(t.destination_color_space, "Rec.709");
  EXPECT_EQ(t.source_display, "sRGB");
  EXPECT_EQ(t.source_view, "Film");
  EXPECT_EQ(t.display, "P3");
  EXPECT_EQ(t.view, "PQ");
  EXPECT_EQ(t.egress_color_space, "bt2020");
  EXPECT_EQ(t.look, "warm");
  // An empty string counts as not given, unlike the blank pluginPath above, which is kept.
  EXPECT_FALSE(t.lut_file_path);
  // The string "yes" does not switch identity on. If it did, this input would be refused, because
  // identity excludes the config, colour space, display, view and look keys given here.
  EXPECT_FALSE(t.identity);
  EXPECT_TRUE(t.fast_render);
  EXPECT_EQ(t.fast_render_lut_size, 65u);
  // The order of the operations is significant and has to survive parsing, so the vector is
  // compared as a sequence.
  EXPECT_EQ(t.range_operations,
            (std::vector{ocio::RangeOperation::LegalToFull, ocio::RangeOperation::FullToLegal}));
  EXPECT_EQ(t.range_bit_depth, 10);

  // A present primary key hides its alias, even when unusable.
  auto hidden = parse_ok(R"({"pluginPath": "p", "sourceColorSpace": "", "src": "a", "configPath": "c",
      "fastRender": false, "bake": true, "fastRenderLutSize": -3, "bakeSize": 17})");
  // The empty sourceColorSpace leaves the field unset instead of falling back to "a" from src. The
  // parse still succeeds because configPath alone satisfies the need for a transform.
  EXPECT_FALSE(hidden.source_color_space);
  EXPECT_FALSE(hidden.fast_render);
  // A size of -3 is dropped without an error, and bakeSize 17 does not step in for it.
  EXPECT_FALSE(hidden.fast_render_lut_size);

  // A config alone, identity alone, empty operations without a depth, and a
  // depth without operations (kept unchecked).
  EXPECT_EQ(parse_ok(R"({"pluginPath": "p", "configPath": "c"})").config_path, "c");
  EXPECT_TRUE(parse_ok(R"({"pluginPath": "p", "identity": true})").identity);
  // The depth is demanded only when there is at least one operation, so an empty array passes
  // without rangeBitDepth.
  EXPECT_TRUE(parse_ok(R"({"pluginPath": "p", "src": "a", "rangeOperations": []})").range_operations.empty());
  // Null operations count as none. The depth 9, refused in the table above when an operation is
  // present, is therefore stored as it is.
  EXPECT_EQ(parse_ok(R"({"pluginPath": "p", "src": "a", "rangeOperations": null, "rangeBitDepth": 9})")
                .range_bit_depth,
            9);
}

TEST(OcioParams, FusedDescriptorsAndPixelDescriptor) {
  auto t = parse_ok(R"({"pluginPath": "p", "identity": true,
      "fusedIngress": {"format": " UYVY ", "range": " TV", "matrix": "BT2020NC "},
      "fusedEgress": {"format": "v210", "range": "jpeg", "matrix": "bt709", "bitDepth": 10},
      "outputPixelDescriptor": {"primaries": 9, "transfer": 4294967295, "matrix": 9}})");
  // The assertion guards the dereferences below; an empty optional must end the test here.
  ASSERT_TRUE(t.fused_ingress);
  // The surrounding blanks in " UYVY " are trimmed and case is ignored, as for the range and
  // matrix.
  EXPECT_EQ(t.fused_ingress->format, ocio::FusedFormat::Uyvy);
  EXPECT_EQ(t.fused_ingress->range, ocio::FusedRange::Limited);
  EXPECT_EQ(t.fused_ingress->matrix, ocio::FusedMatrix::Bt2020);
  // No bitDepth was given, so it is filled in from the container: 8 for UYVY. The egress below
  // states 10 explicitly, which agrees with v210.
  EXPECT_EQ(t.fused_ingress->bit_depth, 8);
  ASSERT_TRUE(t.fused_egress);
  EXPECT_EQ(t.fused_egress->format, ocio::FusedFormat::V210);
  EXPECT_EQ(t.fused_egress->range, ocio::FusedRange::Full);
  EXPECT_EQ(t.fused_egress->bit_depth, 10);
  ASSERT_TRUE(t.output_pixel_descriptor);
  // 4294967295 is the largest 32-bit unsigned value and must come through unchanged; the next
  // integer is in the refusal table.
  EXPECT_EQ(t.output_pixel_descriptor->transfer, 4294967295u);

  // The synonyms are tried on the parser itself, without a surrounding transform. Blanks and upper
  // case are accepted here too, so the normalising is part of this function.
  for (const char* range : {"limited", "tv", "mpeg", " MPEG "}) {
    EXPECT_EQ(ocio::parse_fused_range(range).value(), ocio::FusedRange::Limited) << range;
  }
  for (const char* range : {"full", "pc", "JPEG"}) EXPECT_EQ(ocio::parse_fused_range(range).value(), ocio::FusedRange::Full);
  // The nc and c variants both collapse into one matrix value, so the distinction is gone after
  // parsing.
  for (const char* m : {"bt2020", "bt2020nc", "bt2020c"}) {
    EXPECT_EQ(ocio::parse_fused_matrix(m).value(), ocio::FusedMatrix::Bt2020);
  }
  // A null descriptor means absent, whereas a string in the same place is refused as not being an
  // object.
  EXPECT_FALSE(parse_ok(R"({"pluginPath": "p", "identity": true, "fusedIngress": null})").fused_ingress);
}
