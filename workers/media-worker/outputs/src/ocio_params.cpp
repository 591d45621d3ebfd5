// "ocioTransform" → OcioTransform.
#include <fmt/format.h>

#include <limits>

#include "zentor/colour/ocio.h"

namespace zentor::colour::ocio {

namespace {

// A JSON integer of at least zero.
std::optional<std::uint64_t> non_negative(const Json& v) {
  // A non-negative integer literal is stored as unsigned when parsed, but a value built in code
  // from a signed int is stored as signed, so both forms are tried. The sign test comes before the
  // cast because a negative number would otherwise wrap to a huge one.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  // Negative numbers, strings, booleans and floats end here, so 8.0 is refused although 8 is
  // accepted.
  return std::nullopt;
}

template <typename T>
std::optional<T> non_negative_as(const Json& v) {
  auto n = non_negative(v);
  // The range is tested before narrowing: read as 8 bits, 266 would wrap to 10 and pass for a
  // valid bit depth.
  if (!n || *n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*n);
}

// A key's value, or its alias's when the key itself is absent.
const Json* lookup(const Json& obj, const char* key, const char* alias = nullptr) {
  auto it = obj.find(key);
  // A key that is present wins whatever it holds, so a null under the main key hides a usable
  // alias. The pointer refers into `obj` and is valid only as long as that object is unchanged.
  if (it != obj.end()) return &*it;
  if (alias) {
    auto a = obj.find(alias);
    if (a != obj.end()) return &*a;
  }
  return nullptr;
}

std::optional<std::string> text_field(const Json& obj, const char* key, const char* alias = nullptr) {
  const Json* v = lookup(obj, key, alias);
  // A wrong type and an empty string both count as absent, not as errors. An empty "pluginPath" is
  // therefore reported as missing.
  if (!v || !v->is_string()) return std::nullopt;
  auto s = v->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

bool flag_field(const Json& obj, const char* key, const char* alias = nullptr) {
  const Json* v = lookup(obj, key, alias);
  // Only a JSON true sets the flag; 1 and "true" read as false.
  return v && v->is_boolean() && v->get<bool>();
}

// Trimmed, ASCII lower case.
std::string normalise(std::string_view s) {
  auto begin = s.find_first_not_of(" \t\r\n\f\v");
  auto end = s.find_last_not_of(" \t\r\n\f\v");
  // Empty or all-blank text has no first character to keep and gives an empty string. `end` is the
  // index of the last kept character, hence the + 1: " TV " has begin 1 and end 2, so two
  // characters are copied.
  std::string out = begin == std::string_view::npos ? "" : std::string(s.substr(begin, end - begin + 1));
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// These spellings must match the ones parse_range_operation accepts, or written values can't be
// read back.
std::string_view range_operation_text(RangeOperation op) {
  return op == RangeOperation::FullToLegal ? "full-to-legal" : "legal-to-full";
}

std::string_view fused_format_text(FusedFormat f) { return f == FusedFormat::Uyvy ? "UYVY" : "v210"; }

// Serves both as the default depth and as the only depth check_fused_bit_depth accepts.
std::uint8_t container_depth(FusedFormat f) { return f == FusedFormat::Uyvy ? 8 : 10; }

// The match is exact: unlike the fused parsers, this one neither trims nor lowers the text.
Result<RangeOperation> parse_range_operation(const std::string& text) {
  if (text == "full-to-legal") return RangeOperation::FullToLegal;
  if (text == "legal-to-full") return RangeOperation::LegalToFull;
  return Error(fmt::format("unknown range operation \"{}\" (expected full-to-legal or legal-to-full)", text));
}

Result<FusedRange> parse_fused_range(std::string_view text) {
  std::string n = normalise(text);
  if (n == "limited" || n == "tv" || n == "mpeg") return FusedRange::Limited;
  if (n == "full" || n == "pc" || n == "jpeg") return FusedRange::Full;
  return Error(fmt::format("unknown fused ingress range \"{}\" (expected \"limited\" or \"full\")", n));
}

Result<FusedMatrix> parse_fused_matrix(std::string_view text) {
  std::string n = normalise(text);
  if (n == "bt709") return FusedMatrix::Bt709;
  // All three spellings fold into one value, so which one was given can't be told afterwards.
  if (n == "bt2020" || n == "bt2020nc" || n == "bt2020c") return FusedMatrix::Bt2020;
  return Error(fmt::format("unsupported fused ingress matrix \"{}\" (fused decode implements bt709 and bt2020 only)", n));
}

// The depth arrives in 64 bits so that it is compared before any narrowing; as 8 bits, 264 would
// look like 8.
Result<void> check_fused_bit_depth(FusedFormat format, std::uint64_t depth) {
  if (depth == container_depth(format)) return ok();
  return Error(fmt::format("fused ingress bit depth {} contradicts {} container ({}-bit)", depth,
                           fused_format_text(format), container_depth(format)));
}

// The format is read first because the depth check at the end depends on it. The first problem
// found ends the parse.
Result<FusedPacking> parse_fused_descriptor(const Json& value) {
  if (!value.is_object()) return Error("ocioTransform.fusedIngress must be an object");
  FusedPacking out;

  const Json* format = lookup(value, "format");
  if (!format || !format->is_string()) return Error("fusedIngress is missing \"format\"");
  std::string f = normalise(format->get<std::string>());
  if (f == "uyvy") {
    out.format = FusedFormat::Uyvy;
  } else if (f == "v210") {
    out.format = FusedFormat::V210;
  } else {
    return Error(fmt::format("unknown fused ingress format \"{}\" (expected \"UYVY\" or \"v210\")", f));
  }

  const Json* range = lookup(value, "range");
  if (!range || !range->is_string()) return Error("fusedIngress is missing \"range\"");
  auto r = parse_fused_range(range->get<std::string>());
  if (!r) return r.error();
  out.range = r.value();

  const Json* matrix = lookup(value, "matrix");
  if (!matrix || !matrix->is_string()) return Error("fusedIngress is missing \"matrix\"");
  auto m = parse_fused_matrix(matrix->get<std::string>());
  if (!m) return m.error();
  out.matrix = m.value();

  // An absent or null "bitDepth" takes the container's depth. A given one can only confirm it: 10
  // passes with v210 and fails with UYVY.
  std::uint64_t depth = container_depth(out.format);
  const Json* bit_depth = lookup(value, "bitDepth");
  if (bit_depth && !bit_depth->is_null()) {
    auto d = non_negative(*bit_depth);
    if (!d) return Error("fusedIngress.bitDepth must be an integer");
    depth = *d;
  }
  if (auto c = check_fused_bit_depth(out.format, depth); !c) return c.error();
  // Nothing is lost in this cast, since only 8 or 10 gets past the check above.
  out.bit_depth = static_cast<std::uint8_t>(depth);
  return out;
}

Result<std::uint32_t> read_pixel_descriptor_code(const Json& descriptor, const std::string& key) {
  // A descriptor that isn't an object is handled like a missing key, so both give the same error
  // naming the key.
  const Json* v = descriptor.is_object() ? lookup(descriptor, key.c_str()) : nullptr;
  auto code = v ? non_negative_as<std::uint32_t>(*v) : std::nullopt;
  if (!code) return Error(fmt::format("ocioTransform.outputPixelDescriptor.{} must be an ISO integer", key));
  return *code;
}

Result<std::optional<OcioTransform>> parse_ocio_transform(const Json* value) {
  // Absent or null is a success holding an empty optional, so callers must tell "no transform"
  // apart from an error.
  if (!value || value->is_null()) return std::optional<OcioTransform>();
  if (!value->is_object()) return Error("ocioTransform must be an object");
  const Json& obj = *value;
  OcioTransform t;

  auto plugin = text_field(obj, "pluginPath");
  if (!plugin) return Error("ocioTransform.pluginPath is required");
  t.plugin_path = *plugin;

  t.lut_file_path = text_field(obj, "lutFilePath");
  t.config_path = text_field(obj, "configPath");
  t.source_color_space = text_field(obj, "sourceColorSpace", "src");
  t.destination_color_space = text_field(obj, "destinationColorSpace", "dst");
  t.source_display = text_field(obj, "sourceDisplay");
  t.source_view = text_field(obj, "sourceView");
  t.display = text_field(obj, "display");
  t.view = text_field(obj, "view");
  t.egress_color_space = text_field(obj, "egressColorSpace");
  t.look = text_field(obj, "look");

  t.identity = flag_field(obj, "identity");
  t.fast_render = flag_field(obj, "fastRender", "bake");
  if (const Json* size = lookup(obj, "fastRenderLutSize", "bakeSize")) {
    // A size that is negative, not an integer or too large for 32 bits leaves the field empty
    // without an error.
    t.fast_render_lut_size = non_negative_as<std::uint32_t>(*size);
  }

  if (const Json* ops = lookup(obj, "rangeOperations"); ops && !ops->is_null()) {
    if (!ops->is_array()) return Error("ocioTransform.rangeOperations must be an array");
    for (const auto& entry : *ops) {
      if (!entry.is_string()) return Error("ocioTransform.rangeOperations entries must be strings");
      auto op = parse_range_operation(entry.get<std::string>());
      if (!op) return op.error();
      t.range_operations.push_back(op.value());
    }
    // Counted after the loop, so an unknown name in a third entry is reported before the excess.
    // Order is kept and repeats are allowed.
    if (t.range_operations.size() > 2) {
      return Error("ocioTransform.rangeOperations supports at most two ordered operations");
    }
  }

  // An unusable depth just leaves the field empty here; it becomes an error only when there are
  // range operations to apply.
  if (const Json* depth = lookup(obj, "rangeBitDepth")) t.range_bit_depth = non_negative_as<std::uint8_t>(*depth);
  if (!t.range_operations.empty()) {
    auto d = t.range_bit_depth;
    if (!d || (*d != 8 && *d != 10 && *d != 12 && *d != 16)) {
      return Error("ocioTransform.rangeBitDepth must be 8, 10, 12, or 16 when rangeOperations are present");
    }
  }

  // Mere presence is refused, even with a null or false value.
  if (obj.contains("fullGpuMode") || obj.contains("semanticLutSize")) {
    return Error("ocioTransform Full mode is analytic-only; fullGpuMode and semanticLutSize are unsupported");
  }

  struct Fused {
    const char* key;
    std::optional<FusedPacking>* field;
  };
  // Each key is paired with the address of its field in `t`, so ingress and egress share one parse
  // and the error names the right key.
  for (const Fused& f : {Fused{"fusedIngress", &t.fused_ingress}, Fused{"fusedEgress", &t.fused_egress}}) {
    const Json* v = lookup(obj, f.key);
    if (!v || v->is_null()) continue;
    auto p = parse_fused_descriptor(*v);
    // The reply carries only the message: the reason goes into it.
    if (!p) return Error(fmt::format("ocioTransform.{}: {}", f.key, p.error().full_text()));
    *f.field = p.value();
  }

  if (const Json* d = lookup(obj, "outputPixelDescriptor"); d && !d->is_null()) {
    OutputPixelDescriptor desc;
    // All three codes are required once the descriptor is given.
    for (auto [key, field] : {std::pair{"primaries", &desc.primaries}, std::pair{"transfer", &desc.transfer},
                              std::pair{"matrix", &desc.matrix}}) {
      auto code = read_pixel_descriptor_code(*d, key);
      if (!code) return code.error();
      *field = code.value();
    }
    t.output_pixel_descriptor = desc;
  }

  // Both or neither: an empty "sourceView" beside a set "sourceDisplay" fails too, since empty
  // text counts as absent.
  if (t.source_display.has_value() != t.source_view.has_value()) {
    return Error("ocioTransform.sourceDisplay and ocioTransform.sourceView must be provided together");
  }
  // `source_view` needs no mention, because the pair check above ensures it is set only along with
  // `source_display`.
  if (t.identity && (t.lut_file_path || t.config_path || t.source_color_space || t.destination_color_space ||
                     t.source_display || t.display || t.view || t.egress_color_space || t.look)) {
    return Error("ocioTransform.identity is exclusive with lut/config/colorspace/display/view/look");
  }
  // A destination, view, egress space or look doesn't count as a transform by itself, whereas a
  // config path alone is enough.
  if (!t.identity && !t.lut_file_path && !t.config_path && !t.source_color_space && !t.source_display &&
      !t.display) {
    return Error("ocioTransform needs lutFilePath, identity, or an OCIO config/src/display transform");
  }
  return std::optional<OcioTransform>(std::move(t));
}

}  // namespace zentor::colour::ocio
