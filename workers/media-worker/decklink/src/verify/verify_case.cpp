// Verification options and cases: the argument list after the mode word, the
// case JSON and its checks.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "verify_internal.h"
#include "zentor/decklink/pixel_verify.h"
#include "zentor/decklink/decklink_playout.h"

namespace zentor::decklink_pixel_verify {

namespace {

using colour::ocio::FusedFormat;
using colour::ocio::FusedPacking;

std::string_view mode_word(Variant v) { return v == Variant::Srt ? "srt-pixel-verify" : "decklink-pixel-verify"; }

// A decimal number as the whole text: digits with an optional sign,
// fraction and exponent, or inf / infinity / nan. Nothing otherwise.
std::optional<double> parse_decimal(const std::string& text) {
  // strtod would skip leading white space and accept hexadecimal, so both are refused beforehand.
  // The end pointer then refuses trailing text: "2.5" and "1e1" pass, while "2.5s" and " 2" do
  // not.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  if (text.find_first_of("xX") != std::string::npos) return std::nullopt;  // no hexadecimal
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0') return std::nullopt;
  return v;
}

// The options' numbers become time limits: finite and not negative.
Result<double> seconds_value(const std::string& flag, const std::string& value, Variant variant) {
  // Two steps, because inf and nan are well-formed decimals: parse_decimal() lets them through and
  // the finite test below refuses them. A number too large for a double, such as 1e999, becomes
  // infinity and is refused there too.
  auto v = parse_decimal(value);
  if (!v) {
    // The SRT variant keeps the flag in the main message and hands over the detail separately; the
    // other variant puts everything in one message.
    if (variant == Variant::Srt) {
      return Error(fmt::format("invalid {}", flag), {fmt::format("invalid float literal {}", debug_quoted(value))});
    }
    return Error(fmt::format("invalid {} {}", flag, debug_quoted(value)));
  }
  if (!std::isfinite(*v) || *v < 0.0) {
    const std::string why = "must be a finite number of seconds, 0 or more";
    if (variant == Variant::Srt) {
      return Error(fmt::format("invalid {}", flag), {fmt::format("{} {}", debug_quoted(value), why)});
    }
    return Error(fmt::format("invalid {} {}: {}", flag, debug_quoted(value), why));
  }
  return *v;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// ---- JSON readers -----------------------------------------------------------

const Json* field(const Json& obj, const char* key) {
  // Tells an absent key (null pointer) from a key whose value is JSON null (a pointer to that
  // null). Callers that treat both alike must test is_null() themselves.
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}

// Empty for a missing value, a non-integer or one outside the signed range, so callers see a
// single kind of failure.
std::optional<std::int64_t> as_i64(const Json* v) {
  if (!v) return std::nullopt;
  // Unsigned must be tested first: is_number_integer() is also true for unsigned values, and
  // reading 9223372036854775808 as signed would give a negative number.
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// A number written as a float is refused even when it is whole, so 10 passes and 10.0 does not.
std::optional<std::uint64_t> as_u64(const Json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::string> as_text(const Json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Parses one side of a frame rate such as "30000/1001". Spaces around the number and one leading
// plus are accepted; a minus, a fraction or an empty side is not. The whole text is passed along
// only for the messages.
Result<std::uint32_t> parse_u32_side(const std::string& side, const std::string& whole, const char* which) {
  std::string t = trim(side);
  std::string digits = !t.empty() && t.front() == '+' ? t.substr(1) : t;
  bool ok = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
  std::uint64_t v = 0;
  if (ok) {
    for (char c : digits) {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after each digit, so v is at most 4294967295 before the next step and the 64-bit
      // product cannot overflow, however long the text is.
      if (v > std::numeric_limits<std::uint32_t>::max()) {
        ok = false;
        break;
      }
    }
  }
  if (!ok) return Error(fmt::format("invalid framerate {} in {}", which, debug_quoted(whole)));
  // Zero is refused on both sides: as a denominator it would be a division by zero later, and as a
  // numerator it would give frames of endless duration.
  if (v == 0) return Error(fmt::format("framerate {} must be non-zero", debug_quoted(whole)));
  return static_cast<std::uint32_t>(v);
}

// The accepted names. Matching is exact and case-sensitive, and the same lists are printed in the
// error messages, so a name added here is both accepted and advertised. A name here may still be
// refused later, when a fused descriptor is needed for its matrix.
constexpr std::array<std::string_view, 6> kMatrices{"bt709", "bt2020nc", "bt2020c", "bt470bg", "smpte170m", "fcc"};
constexpr std::array<std::string_view, 6> kPrimaries{"bt709", "bt2020", "smpte170m", "bt470bg", "smpte431", "smpte432"};
constexpr std::array<std::string_view, 11> kTransfers{"bt709",      "srgb",     "smpte2084", "arib-std-b67",
                                                      "bt2020-10",  "bt2020-12", "gamma22",   "gamma28",
                                                      "smpte170m", "linear",    "smpte428"};

template <std::size_t N>
bool known(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto k : list) {
    if (k == v) return true;
  }
  return false;
}
// Writes the list as "a, b, c" for the error messages.
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& list) {
  std::string out;
  for (auto k : list) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

// Reads one colour descriptor; "which" is "input" or "output" and serves only the messages. Range
// and matrix are required, primaries and transfer are optional.
Result<ColourDescriptor> parse_descriptor(const Json& v, const char* which) {
  if (!v.is_object()) return Error(fmt::format("{} descriptor must be an object", which));
  ColourDescriptor d;
  auto range = as_text(field(v, "range"));
  if (!range) return Error(fmt::format("{} descriptor is missing \"range\"", which));
  auto parsed_range = colour::ocio::parse_fused_range(*range);
  if (!parsed_range) {
    return Error(fmt::format("{} descriptor range", which),
                 {fmt::format("unknown colour range {} (expected \"limited\" or \"full\")", debug_quoted(*range))});
  }
  d.range = *parsed_range;
  auto matrix = as_text(field(v, "matrix"));
  // The matrix is trimmed before it is looked up and the trimmed form is stored. A missing,
  // non-string or blank matrix gives the same message.
  const std::string m = matrix ? trim(*matrix) : std::string();
  if (m.empty()) return Error(fmt::format("{} descriptor is missing \"matrix\"", which));
  if (!known(kMatrices, m)) {
    return Error(fmt::format("{} descriptor has unknown matrix {} (known: {})", which, debug_quoted(m),
                             joined(kMatrices)));
  }
  d.matrix = m;
  // Absent and null both leave the field unset. A value that is present must be a known name
  // exactly as written, since it is not trimmed.
  auto optional_name = [&](const char* key, auto& list, OptText& out) -> Result<void> {
    const Json* f = field(v, key);
    if (!f || f->is_null()) return ok();
    if (!f->is_string()) return Error(fmt::format("{} descriptor \"{}\" must be a string", which, key));
    const std::string text = f->get<std::string>();
    if (!known(list, text)) {
      return Error(fmt::format("{} descriptor has unknown {} {} (known: {})", which, key, debug_quoted(text),
                               joined(list)));
    }
    out = text;
    return ok();
  };
  if (auto r2 = optional_name("primaries", kPrimaries, d.primaries); !r2) return r2.error();
  if (auto r2 = optional_name("transfer", kTransfers, d.transfer); !r2) return r2.error();
  return d;
}

// Reads one patch: an id, the three RGB values and, if given, the Y, Cb and Cr codes. The index
// identifies the patch in messages until its id is known.
Result<ChartPatch> parse_patch(const Json& v, std::size_t index) {
  if (!v.is_object()) return Error(fmt::format("patch[{}] must be an object", index));
  auto id = as_text(field(v, "id"));
  if (!id || id->empty()) return Error(fmt::format("patch[{}] is missing \"id\"", index));
  ChartPatch p;
  p.id = *id;
  const std::string qid = debug_quoted(p.id);
  const char* const code_keys[] = {"y", "cb", "cr"};
  int present = 0;
  // Counts the keys, not valid values. A code given as null counts as present and then fails the
  // integer test below, so it cannot pass for an omitted one.
  for (const char* k : code_keys) present += field(v, k) != nullptr ? 1 : 0;
  if (present != 0 && present != 3) {
    return Error(fmt::format("patch {} must specify all of \"y\",\"cb\",\"cr\" or none", qid));
  }
  if (present == 3) {
    std::uint16_t* targets[] = {&p.y, &p.cb, &p.cr};
    for (int i = 0; i < 3; ++i) {
      auto code = as_u64(field(v, code_keys[i]));
      if (!code) return Error(fmt::format("patch {} \"{}\" must be a non-negative integer code", qid, code_keys[i]));
      // Checked before the cast to 16 bits, where a larger value could wrap: 65600 would become 64
      // and pass as an ordinary code.
      if (*code > 1023) {
        return Error(fmt::format("patch {} \"{}\" code {} exceeds 10-bit max 1023", qid, code_keys[i], *code));
      }
      *targets[i] = static_cast<std::uint16_t>(*code);
    }
    // Set only after all three codes have been stored. The packed chart check in parse_case()
    // relies on it.
    p.has_codes = true;
  }
  const char* const rgb_keys[] = {"r", "g", "b"};
  double* rgb[] = {&p.r, &p.g, &p.b};
  // RGB is required even when codes are given. Values outside 0 to 1 are allowed here, and
  // base_report() lists those patches.
  for (int i = 0; i < 3; ++i) {
    const Json* f = field(v, rgb_keys[i]);
    if (!f || !f->is_number()) return Error(fmt::format("patch {} is missing numeric \"{}\"", qid, rgb_keys[i]));
    *rgb[i] = f->get<double>();
  }
  return p;
}

}  // namespace

// ---- Shared text helpers ----------------------------------------------------

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  // Nothing but white space gives an empty text. Returning here also keeps npos out of the length
  // computed below.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  // Read as unsigned, so the bytes of UTF-8 sequences are 0x80 and above and are copied unchanged;
  // as signed char they would be negative and fall under the control character test.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string_view range_name(Range r) { return r == Range::Full ? "full" : "limited"; }

// Prints a descriptor for the mismatch messages. Ingress and egress share the type, so the same
// label is printed for both, and the surrounding message says which one is meant.
std::string fused_debug(const FusedPacking& p) {
  return fmt::format("FusedIngress {{ format: {}, range: {}, matrix: {}, bit_depth: {} }}",
                     p.format == FusedFormat::V210 ? "V210" : "Uyvy",
                     p.range == colour::ocio::FusedRange::Full ? "Full" : "Limited",
                     p.matrix == colour::ocio::FusedMatrix::Bt2020 ? "Bt2020" : "Bt709", p.bit_depth);
}

// Compares all four fields, which is why messages print both descriptors in full: a difference in
// any one of them is a contradiction.
bool same_fused(const FusedPacking& a, const FusedPacking& b) {
  return a.format == b.format && a.range == b.range && a.matrix == b.matrix && a.bit_depth == b.bit_depth;
}

// Builds the descriptor that a 10-bit v210 stream of this range and matrix must have. parse_case()
// and the SRT checks compare the supplied descriptors against it.
FusedPacking expected_packed_v210(Range range, colour::ocio::FusedMatrix matrix) {
  FusedPacking p;
  p.format = FusedFormat::V210;
  p.range = range;
  p.matrix = matrix;
  p.bit_depth = 10;
  return p;
}

// ---- Options ----------------------------------------------------------------

Result<PixelVerifyOptions> parse_options(const std::vector<std::string>& args, Variant variant) {
  PixelVerifyOptions o;
  // Steps over everything before the mode word, and the ++i below steps over the word itself. If
  // the word is missing, i starts past the end, the loop does not run and the defaults are
  // returned.
  std::size_t i = 0;
  while (i < args.size() && args[i] != mode_word(variant)) ++i;
  for (++i; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--dry-run") {
      o.dry_run = true;
    } else if (a == "--duration-secs" || a == "--caps-timeout-secs") {
      if (i + 1 >= args.size()) return Error(fmt::format("{} needs a value", a));
      // Takes the next argument whatever it looks like, so "--duration-secs -5" is refused as a
      // value and not as an unknown flag.
      auto v = seconds_value(a, args[++i], variant);
      if (!v) return v.error();
      (a == "--duration-secs" ? o.duration_secs : o.caps_timeout_secs) = *v;
    } else if (a == "-") {
      // A lone dash means standard input. It is tested before the leading-dash rule, which would
      // call it an unknown flag.
      o.case_source = "-";
    } else if (!a.empty() && a.front() == '-') {
      return Error(fmt::format("unknown flag {}", debug_quoted(a)));
    } else {
      // With more than one path, the last one wins.
      o.case_source = a;
    }
  }
  return o;
}

// Returns the case text from standard input or from a file. No source and "-" mean the same. After
// an error the part already read is dropped, so the caller never parses half a case.
Result<std::string> read_case_text(const PixelVerifyOptions& o, Variant variant) {
  const bool from_stdin = !o.case_source || *o.case_source == "-";
  std::string text;
  int err = 0;
  if (from_stdin) {
    char buf[65536];
    for (;;) {
      // Reads until end of input. A pipe may deliver the text in pieces, so a short read is not
      // the end, and a read interrupted by a signal is tried again.
      ssize_t n = ::read(0, buf, sizeof buf);
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        err = errno;
        break;
      }
    }
  } else {
    std::ifstream in(*o.case_source, std::ios::binary);
    if (!in) {
      // The fallback code matters: err decides below between success and failure, and a failed
      // open that left errno at 0 would otherwise pass as an empty case.
      err = errno != 0 ? errno : ENOENT;
    } else {
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      if (in.bad()) err = errno != 0 ? errno : EIO;
    }
  }
  if (err == 0) return text;
  if (variant == Variant::Srt) return Error(os_error_text(err));
  return Error(from_stdin ? std::string("reading case JSON from stdin") : "reading case JSON from " + *o.case_source,
               {os_error_text(err)});
}

// ---- Case -------------------------------------------------------------------

Result<PixelVerifyCase> parse_case(const Json& v) {
  // Checks the case field by field and stops at the first fault. The order matters: the id comes
  // first because the messages quote it, and the packed chart rules come last because they need
  // depth, patches, descriptors and transform.
  if (!v.is_object()) return Error("case must be a JSON object");
  PixelVerifyCase c;
  auto id = as_text(field(v, "caseId"));
  if (!id) return Error("case is missing \"caseId\"");
  c.case_id = *id;
  const std::string q = debug_quoted(c.case_id);

  // 2. The device.
  c.persistent_id = as_i64(field(v, "persistentId"));
  const Json* device = field(v, "deviceNumber");
  auto device_number = as_i64(device);
  // Either key is enough and both may be given. A value of the wrong type counts as absent, so a
  // deviceNumber written as a string is reported here if there is no usable persistentId.
  if (!c.persistent_id && !device_number) {
    return Error(fmt::format("case {} must select a device via \"persistentId\" or \"deviceNumber\"", q));
  }
  if (device_number) {
    // A negative number would lock one card's file while the sink opens another.
    if (*device_number < 0 || *device_number > std::numeric_limits<std::int32_t>::max()) {
      return Error(fmt::format("case {} has out-of-range \"deviceNumber\" {}", q, *device_number));
    }
    c.device_number = static_cast<std::int32_t>(*device_number);
  }

  // 3-4. Mode and output tuple.
  auto mode = as_text(field(v, "mode"));
  if (!mode) return Error(fmt::format("case {} is missing \"mode\"", q));
  c.mode = *mode;
  auto encoding = as_text(field(v, "pixelEncoding"));
  if (!encoding || encoding->empty()) return Error(fmt::format("case {} is missing \"pixelEncoding\"", q));
  c.pixel_encoding = *encoding;
  auto depth = as_u64(field(v, "bitDepth"));
  if (!depth) return Error(fmt::format("case {} is missing \"bitDepth\"", q));
  // Must come before the cast to 8 bits: 266 would wrap to 10 and pass as an ordinary depth.
  if (*depth >= 256) return Error(fmt::format("case {} has out-of-range \"bitDepth\"", q));
  c.bit_depth = static_cast<std::uint8_t>(*depth);
  // Only asks whether this encoding and depth form a known output; the format found is not kept.
  if (auto f = output_consumer::decklink_output_format(c.pixel_encoding, c.bit_depth); !f) {
    return f.error().context(fmt::format("case {} output tuple", q));
  }

  // 5. Picture size.
  auto positive = [&](const char* key) -> std::optional<std::int32_t> {
    auto n = as_i64(field(v, key));
    // Missing, non-integer, zero, negative and over-large values all end as "missing positive",
    // and the result fits the 32-bit size fields.
    if (!n || *n <= 0 || *n > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(*n);
  };
  auto width = positive("width");
  if (!width) return Error(fmt::format("case {} is missing positive \"width\"", q));
  auto height = positive("height");
  if (!height) return Error(fmt::format("case {} is missing positive \"height\"", q));
  c.width = *width;
  c.height = *height;
  if (c.width % 2 != 0) return Error(fmt::format("case {} width {} must be even for 4:2:2 patch alignment", q, c.width));

  // 6. Frame rate.
  auto rate = as_text(field(v, "framerate"));
  if (!rate) return Error(fmt::format("case {} is missing \"framerate\"", q));
  {
    const std::string t = trim(*rate);
    const auto slash = t.find('/');
    // Without a slash, substr() takes the whole text as the numerator and the denominator stays 1,
    // so "25" means 25/1. A second slash, as in "30/1/2", lands in the denominator and is refused
    // as not being digits.
    auto num = parse_u32_side(t.substr(0, slash), *rate, "numerator");
    if (!num) return num.error().context(fmt::format("case {} framerate", q));
    std::uint32_t den = 1;
    if (slash != std::string::npos) {
      auto d = parse_u32_side(t.substr(slash + 1), *rate, "denominator");
      if (!d) return d.error().context(fmt::format("case {} framerate", q));
      den = *d;
    }
    c.fps_num = *num;
    c.fps_den = den;
  }

  // 7. Descriptors.
  for (auto [key, target] : {std::pair{"input", &c.input}, std::pair{"output", &c.output}}) {
    const Json* d = field(v, key);
    if (!d) return Error(fmt::format("case {} is missing \"{}\" descriptor", q, key));
    auto parsed = parse_descriptor(*d, key);
    if (!parsed) return parsed.error();
    *target = std::move(*parsed);
  }

  // 8. Patches, every one inside the frame.
  const Json* patches = field(v, "patches");
  if (!patches || !patches->is_array() || patches->empty()) {
    return Error(fmt::format("case {} needs a non-empty \"patches\" array", q));
  }
  for (std::size_t i = 0; i < patches->size(); ++i) {
    auto p = parse_patch((*patches)[i], i);
    if (!p) return p.error();
    c.patches.push_back(std::move(*p));
  }
  // A width of 1920 allows 960 patches. An integer division is exact here, because an odd width
  // was refused above.
  const std::size_t max_patches = static_cast<std::size_t>(c.width) / 2;
  if (c.patches.size() > max_patches) {
    return Error(fmt::format(
        "case {} has {} patches but width {} holds at most {} (every patch column is at least 2 pixels wide)", q,
        c.patches.size(), c.width, max_patches));
  }

  // 9. Colour transform.
  auto transform = colour::ocio::parse_ocio_transform(field(v, "ocioTransform"));
  // The key is passed on even when absent, as a null pointer, and c.transform may be empty
  // afterwards.
  if (!transform) return transform.error().context(fmt::format("case {} ocioTransform", q));
  c.transform = std::move(*transform);

  // 10. Frame count.
  if (const Json* frames = field(v, "frames"); frames && !frames->is_null()) {
    auto n = as_u64(frames);
    if (!n) return Error(fmt::format("case {} \"frames\" must be a non-negative integer", q));
    c.frames = *n;
  }

  // 11. Packed chart.
  if (auto format = as_text(field(v, "chartFormat"))) {
    if (*format != "v210") {
      return Error(
          fmt::format("case {} has unknown chartFormat {} (expected \"v210\" or omit)", q, debug_quoted(*format)));
    }
    if (c.bit_depth != 10) return Error(fmt::format("case {} chartFormat \"v210\" requires bitDepth 10", q));
    // A packed chart is written from Y, Cb and Cr codes, so one patch with RGB alone refuses the
    // whole case.
    for (const auto& p : c.patches) {
      if (!p.has_codes) {
        return Error(fmt::format("case {} chartFormat \"v210\" needs y/cb/cr codes on patch {}", q, debug_quoted(p.id)));
      }
    }
    c.packed_v210 = true;
  }

  // 12. A packed chart through a transform: the fused descriptors must
  // describe exactly the chart and the output.
  if (c.packed_v210 && c.transform) {
    const auto& t = *c.transform;
    if (!t.fused_ingress) {
      return Error(fmt::format("case {} packed v210 transform requires product-provided fusedIngress", q));
    }
    auto in_matrix = colour::ocio::parse_fused_matrix(c.input.matrix);
    if (!in_matrix) return in_matrix.error().context(fmt::format("case {} fused v210 ingress matrix", q));
    const FusedPacking want_in = expected_packed_v210(c.input.range, *in_matrix);
    if (!same_fused(*t.fused_ingress, want_in)) {
      return Error(fmt::format("case {} provided fusedIngress {} contradicts raw v210 input descriptor (expected {})", q,
                               fused_debug(*t.fused_ingress), fused_debug(want_in)));
    }
    if (!t.fused_egress) {
      return Error(fmt::format("case {} packed v210 transform requires product-provided fusedEgress", q));
    }
    auto out_matrix = colour::ocio::parse_fused_matrix(c.output.matrix);
    if (!out_matrix) return out_matrix.error().context(fmt::format("case {} fused v210 egress matrix", q));
    const FusedPacking want_out = expected_packed_v210(c.output.range, *out_matrix);
    if (!same_fused(*t.fused_egress, want_out)) {
      return Error(fmt::format("case {} provided fusedEgress {} contradicts output descriptor (expected {})", q,
                               fused_debug(*t.fused_egress), fused_debug(want_out)));
    }
  }
  return c;
}

// Makes a name for pipeline elements from the case id. Every byte other than an ASCII letter or
// digit becomes an underscore: "hdr-1.a" gives "verify_hdr_1_a". Different ids can give the same
// name, so it is not a key.
std::string verify_name(const std::string& case_id) {
  std::string out = "verify_";
  for (char ch : case_id) {
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    out.push_back(alnum ? ch : '_');
  }
  return out;
}

// An explicit count wins over the duration, and the result is never below one. Otherwise the
// product is rounded up: 10 s at 30000/1001 is 299.7 and gives 300 frames.
std::uint64_t frames_to_push(const PixelVerifyCase& c, double duration_secs) {
  if (c.frames) return std::max<std::uint64_t>(*c.frames, 1);
  const double n = std::ceil(duration_secs * c.fps_num / c.fps_den);
  // Written as a negation so that a NaN would also give one frame.
  if (!(n >= 1.0)) return 1;
  // The limit lies just below 2 to the 64th, about 1.845e19. Converting a double beyond that range
  // to an integer is undefined, so the largest count is returned instead.
  if (n >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(n);
}

// Collects the facts of a case that are known before anything runs. The patch ids listed as
// clamped are those with a channel below 0 or above 1: r = 1.05 puts its patch on the list,
// exactly 1.0 does not.
Json base_report(const PixelVerifyCase& c) {
  const ChartFormat f = chart_format_for(c);
  Json clamped = Json::array();
  for (const auto& p : c.patches) {
    auto out = [](double x) { return x < 0.0 || x > 1.0; };
    if (out(p.r) || out(p.g) || out(p.b)) clamped.push_back(p.id);
  }
  return Json{{"caseId", c.case_id},
              {"persistentId", c.persistent_id ? Json(*c.persistent_id) : Json(nullptr)},
              {"deviceNumber", c.device_number},
              {"mode", c.mode},
              {"chartFormat", std::string(chart_format_name(f))},
              {"chartMaxCode", chart_max_code(f)},
              {"width", c.width},
              {"height", c.height},
              {"framerate", fmt::format("{}/{}", c.fps_num, c.fps_den)},
              {"bitDepth", c.bit_depth},
              {"transform", c.transform.has_value()},
              {"inputRange", std::string(range_name(c.input.range))},
              {"outputRange", std::string(range_name(c.output.range))},
              {"inputMatrix", c.input.matrix},
              {"outputMatrix", c.output.matrix},
              {"patchCount", c.patches.size()},
              {"clampedExcursionPatches", clamped}};
}

}  // namespace zentor::decklink_pixel_verify

namespace zentor::decklink_pixel_verify {

// Goes from arguments to options, text, JSON and checked case, and returns the first error. The
// raw JSON is kept beside the parsed case because a variant may have its own keys, such as "srt",
// which parse_case() does not look at.
Result<LoadedCase> load_case(const std::vector<std::string>& args, Variant variant) {
  auto options = parse_options(args, variant);
  if (!options) return options.error();
  auto text = read_case_text(*options, variant);
  if (!text) return text.error();
  LoadedCase out;
  // The JSON library reports bad syntax by throwing. The exception is turned into an ordinary
  // error here, with the parser's own message as the detail.
  try {
    out.raw = Json::parse(*text);
  } catch (const Json::exception& e) {
    return Error("case JSON is not valid JSON", {e.what()});
  }
  auto parsed = parse_case(out.raw);
  if (!parsed) return parsed.error();
  out.options = std::move(*options);
  out.parsed = std::move(*parsed);
  return out;
}

}  // namespace zentor::decklink_pixel_verify
