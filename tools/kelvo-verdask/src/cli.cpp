/*
 * Turns the argument list into a ParseOutcome: a filled argument struct for one subcommand, or
 * text and an exit code for help and errors. Every parse builds a fresh Tree, which owns the CLI11
 * app, the raw option texts and the argument structs they end up in. CLI11 stores and checks texts
 * only; the conversions to numbers, sizes and optionals are queued in a Binder per subcommand and
 * run by finish() once the parse has succeeded. parse() therefore has a fixed order: plain checks
 * on the arguments, the CLI11 parse, the help subcommand, the conversions, and last the choice of
 * the struct to return.
 */
#include "kelvo_verdask/cli.h"

#include <cctype>
#include <charconv>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "kelvo_verdask/report.h"
#include "kelvo_verdask/tuning.h"

namespace kelvo_verdask::cli {
namespace {

constexpr std::uint64_t kU32Max = 0xFFFFFFFFull;
// Bound for the cooldown timeout, whose target is 64 bits wide; the other unsigned options use the
// 32-bit bound.
constexpr std::uint64_t kU64Max = ~0ull;

const char* const kPatternHelp = "Video test pattern: smpte, snow, black, white, smpte100, ball, or a raw integer ID";

// Decodes each sequence to its code point and checks the result, not just the bit patterns. For E2
// 82 AC the lead gives 0x2, the next byte makes it 0x82 and the last 0x20AC, which a three-byte
// sequence may hold. An empty string is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) { ++i; continue; }
    // The lead byte's high bits give the length and its low bits start the code point. A
    // continuation byte (10xxxxxx) in lead position matches none of the masks and is refused.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return false;
    // Must come before the loop below, which reads up to s[i + len - 1] without a bounds check of
    // its own.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses values written in more bytes than they need, values past the Unicode range, and
    // surrogates. C0 80 decodes to 0 with len 2, and since 0 is below 0x80 it fails here although
    // both bytes have the right pattern.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

// Accepts a number only when it fills the whole text, so "0.9x" is refused because ptr stops
// before the end. Reading does not depend on the locale: the decimal separator is a point.
std::optional<double> parse_float(std::string_view text) {
  std::string_view t = text;
  // std::from_chars takes a leading "-" but no "+", so one plus is removed by hand. The second
  // sign check is needed because "+-5" would otherwise be read as -5.
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) return std::nullopt;
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

// Options are read as text and converted after a successful parse; the
// validators below make sure the conversion cannot fail by then.
class Binder {
 public:
  // The app pointer is not owned; the subcommand has to outlive the binder, which holds because
  // both live in the same Tree.
  explicit Binder(CLI::App* app) : app_(app) {}

  // Binds directly to the target, since text needs no conversion and so no queued step. The
  // default shown in the help is whatever the target holds at this call.
  CLI::Option* text(const std::string& names, std::string& target, const std::string& help, const char* type) {
    auto* o = app_->add_option(names, target, help)->type_name(type);
    o->capture_default_str();
    return o;
  }

  CLI::Option* optional_text(const std::string& names, std::optional<std::string>& target, const std::string& help,
                             const char* type) {
    auto& raw = store();
    auto* o = app_->add_option(names, raw, help)->type_name(type);
    // The count check keeps "not given" apart from "given": without it an absent option would turn
    // the target into an empty string instead of leaving it nullopt.
    finals_.push_back([o, &raw, &target] {
      if (o->count() > 0) target = raw;
    });
    return o;
  }

  // The target's current value becomes the default text, so finish() writes the same value back
  // when the option is absent. Validator and conversion must use the same max, because the
  // conversion dereferences the result unchecked. A T narrower than 32 bits needs a smaller max
  // than the default, or the cast drops the high bits.
  template <typename T>
  CLI::Option* unsigned_number(const std::string& names, T& target, const std::string& help, const char* type,
                               std::uint64_t max = kU32Max) {
    auto& raw = store();
    raw = std::to_string(target);
    auto* o = app_->add_option(names, raw, help)->type_name(type);
    o->capture_default_str();
    // CLI11 reads an empty return as acceptance and any other text as the error message, which
    // parse() later prints after "error: ".
    o->check(CLI::Validator(
        [max](std::string& v) -> std::string {
          std::string reason;
          if (config::parse_unsigned(v, max, &reason)) return {};
          return fmt::format("invalid value '{}': {}", v, reason);
        },
        "", ""));
    finals_.push_back([&raw, &target, max] { target = static_cast<T>(*config::parse_unsigned(raw, max)); });
    return o;
  }

  CLI::Option* optional_u32(const std::string& names, std::optional<std::uint32_t>& target, const std::string& help,
                            const char* type) {
    auto& raw = store();
    auto* o = app_->add_option(names, raw, help)->type_name(type);
    o->check(CLI::Validator(
        [](std::string& v) -> std::string {
          std::string reason;
          if (config::parse_unsigned(v, kU32Max, &reason)) return {};
          return fmt::format("invalid value '{}': {}", v, reason);
        },
        "", ""));
    // Unlike unsigned_number, raw has no default text here, so the conversion may run only when
    // the option was given and its validator has seen the text.
    finals_.push_back([o, &raw, &target] {
      if (o->count() > 0) target = static_cast<std::uint32_t>(*config::parse_unsigned(raw, kU32Max));
    });
    return o;
  }

  // The default comes from default_text, not from the target: finish() overwrites the target's
  // initial value even when the option is absent. Passing text also keeps the help at exactly
  // "0.9" instead of a printed float. The validator does not see the default, so default_text
  // itself has to be a number parse_float accepts.
  template <typename T>
  CLI::Option* float_number(const std::string& names, T& target, const std::string& help, const char* type,
                            const char* default_text) {
    auto& raw = store();
    raw = default_text;
    auto* o = app_->add_option(names, raw, help)->type_name(type);
    o->capture_default_str();
    o->check(CLI::Validator(
        [](std::string& v) -> std::string {
          if (parse_float(v)) return {};
          return fmt::format("invalid value '{}': invalid float literal", v);
        },
        "", ""));
    finals_.push_back([&raw, &target] { target = static_cast<T>(*parse_float(raw)); });
    return o;
  }

  // The default is written in the form parse_resolution reads, so it survives the round trip:
  // {1280, 720} becomes "1280x720" and then the same pair again.
  CLI::Option* resolution(const std::string& names, Resolution& target) {
    auto& raw = store();
    raw = fmt::format("{}x{}", target.first, target.second);
    auto* o = app_->add_option(names, raw, "")->type_name("RESOLUTION");
    o->capture_default_str();
    o->check(CLI::Validator(
        [](std::string& v) -> std::string {
          std::string reason;
          if (parse_resolution(v, &reason)) return {};
          return fmt::format("invalid value '{}': {}", v, reason);
        },
        "", ""));
    finals_.push_back([&raw, &target] { target = *parse_resolution(raw); });
    return o;
  }

  CLI::Option* pattern(const std::string& names, std::uint32_t& target) {
    auto& raw = store();
    // This default replaces whatever the target held before, as finish() converts raw whether or
    // not the option was given.
    raw = "smpte";
    auto* o = app_->add_option(names, raw, kPatternHelp)->type_name("PATTERN");
    o->capture_default_str();
    o->check(CLI::Validator(
        [](std::string& v) -> std::string {
          std::string reason;
          if (config::parse_pattern(v, &reason)) return {};
          return fmt::format("invalid value '{}': {}", v, reason);
        },
        "", ""));
    finals_.push_back([&raw, &target] { target = *config::parse_pattern(raw); });
    return o;
  }

  // Each occurrence takes one value, split at every ","; occurrences append.
  CLI::Option* list(const std::string& names, std::optional<std::vector<std::string>>& target, const std::string& help,
                    const char* type) {
    auto& raw = store_list();
    // One value per occurrence keeps the option from swallowing the words after it. "--codec
    // h264,hevc --codec av1" yields three items.
    auto* o = app_->add_option(names, raw, help)->type_name(type)->allow_extra_args(false)->delimiter(',');
    // An absent option has to stay nullopt rather than become an empty list: for
    // codec_matches_filter no filter matches everything, while an empty one matches nothing.
    finals_.push_back([o, &raw, &target] {
      if (o->count() > 0) target = raw;
    });
    return o;
  }

  // Call only after a successful parse, when every given text has passed its validator; the
  // conversions do not check again. The targets hold their initial values until then.
  void finish() {
    for (auto& f : finals_) f();
  }

 private:
  std::string& store() { return strings_.emplace_back(); }
  std::vector<std::string>& store_list() { return lists_.emplace_back(); }

  CLI::App* app_;
  // CLI11 and the queued conversions keep references to these elements while more options are
  // added. A deque leaves them valid when it grows at the end; a vector would move its elements
  // and break them.
  std::deque<std::string> strings_;
  std::deque<std::vector<std::string>> lists_;
  std::vector<std::function<void()>> finals_;
};

// Everything one parse needs, kept alive for its duration.
struct Tree {
  // The options refer to members of this object, so a Tree has to stay where it was built until
  // the parse and the conversions are done.
  CLI::App app{"GStreamer encoding/decoding stress test tool", "kelvo-verdask"};
  CLI::App* detect = nullptr;
  CLI::App* bench = nullptr;
  CLI::App* profile = nullptr;
  CLI::App* generate = nullptr;
  CLI::App* help = nullptr;
  // Held by pointer so that a Binder& from binder() stays valid when the vector grows.
  std::vector<std::unique_ptr<Binder>> binders;
  std::vector<std::string> help_topics;
  std::string bench_mode = "encode";
  DetectArgs detect_args;
  BenchArgs bench_args;
  ProfileArgs profile_args;
  GenerateArgs generate_args;

  // Adds a new binder on each call, and parse() finishes all of them.
  Binder& binder(CLI::App* sub) { return *binders.emplace_back(std::make_unique<Binder>(sub)); }

  Tree() {
    // Exactly one subcommand: none at all is a ParseError. Once one is taken, later words are no
    // longer matched as subcommands, which is how "help bench" passes "bench" to COMMAND.
    app.require_subcommand(1);

    detect = app.add_subcommand("detect", "Detect available encoders and decoders");
    {
      auto& b = binder(detect);
      b.optional_text("FILTER", detect_args.filter, "Filter: encoder ID, vendor, accel group, or 'all'", "FILTER");
      detect->add_flag("-v,--verbose", detect_args.verbose);
    }

    bench = app.add_subcommand("bench", "Run stress test benchmark");
    {
      auto& b = binder(bench);
      auto& a = bench_args;
      // Kept as text and mapped to BenchMode in parse(). IsMember admits just these three words,
      // so whatever is neither "decode" nor "mixed" there is "encode".
      bench->add_option("MODE", bench_mode)
          ->required()
          ->type_name("MODE")
          ->check(CLI::IsMember({"encode", "decode", "mixed"}));
      bench->add_option("ENCODER", a.encoder, "Encoder ID, filter (nvenc, gpu, sw), or 'all'")->required()->type_name("ENCODER");
      b.resolution("--resolution", a.resolution);
      b.unsigned_number("--fps", a.fps, "", "FPS");
      b.unsigned_number("--bitrate", a.bitrate, "", "BITRATE");
      b.text("--quality", a.quality, "", "QUALITY");
      b.unsigned_number("--max-sessions", a.max_sessions,
                        "Upper bound for concurrent sessions (decode: also capped by KELVO_VERDASK_DECODE_MAX_SESSIONS, default 64)",
                        "MAX_SESSIONS");
      b.float_number("--stabilize", a.stabilize, "", "STABILIZE", "10");
      b.float_number("--threshold", a.threshold, "", "THRESHOLD", "0.9");
      b.optional_text("-o,--output", a.output, "", "OUTPUT");
      bench->add_flag("-v,--verbose", a.verbose);
      b.pattern("--pattern", a.pattern);
      b.optional_text("--input-file", a.input_file, "Input media file for decode/transcode benchmarks", "INPUT_FILE");
      bench->add_flag("--capture-frame", a.capture_frame, "Save first frame as PNG from the encode pipeline");
      b.optional_text("--rate-control", a.rate_control, "Override rate control mode (e.g. cqp, cbr, vbr)", "RATE_CONTROL");
      b.optional_u32("--qp", a.qp,
                     "Override quantization parameter (0-51 for H.264/H.265, higher = lower quality but faster)", "QP");
      b.text("--chroma", a.chroma, "Chroma subsampling: 420, 422, or 444", "CHROMA");
      b.unsigned_number("--bit-depth", a.bit_depth, "Bit depth: 8 or 10", "BIT_DEPTH");
      bench->add_flag("--cooldown", a.cooldown, "Enable post-run cooldown (drop caches, wait for thermal/load settling)");
      add_cooldown_targets(b, a.cooldown_cpu_temp, a.cooldown_gpu_temp, a.cooldown_cpu_load, a.cooldown_timeout);
      bench->add_flag("--no-drop-caches", a.no_drop_caches, "Skip dropping page caches during cooldown");
      bench->add_flag("--cooldown-fans", a.cooldown_fans, "Push all fans to 100% during cooldown to speed up thermal recovery");
      bench->add_flag("--ladder", a.ladder,
                      "WebRTC ladder mode: each step launches 4 encode sessions (1080p/720p/480p/240p)");
    }

    profile = app.add_subcommand("profile", "Profile hardware capabilities \u2014 automated stress test matrix");
    {
      auto& b = binder(profile);
      auto& a = profile_args;
      profile->add_flag("--dry-run", a.dry_run, "Print planned test matrix and estimated runtime, don't execute");
      profile->add_flag("-y,--yes", a.yes, "Skip confirmation prompt");
      b.list("--codec", a.codec, "Limit to specific codecs (e.g. h264,hevc,av1)", "CODEC");
      profile->add_flag("--skip-uhd", a.skip_uhd, "Skip UHD (2160p) tests");
      profile->add_flag("--skip-ladder", a.skip_ladder, "Skip ladder (simulcast) tests");
      profile->add_flag("--skip-decode", a.skip_decode, "Skip decode throughput tests");
      profile->add_flag("--include-sw", a.include_sw, "Include software encoders");
      b.list("--include-chroma", a.include_chroma, "Include additional chroma subsampling (e.g. 422,444)", "INCLUDE_CHROMA");
      profile->add_flag("--include-all", a.include_all, "Test everything the hardware reports");
      b.text("--quality", a.quality, "Quality preset for all tests", "QUALITY");
      b.unsigned_number("--fps", a.fps, "", "FPS");
      b.unsigned_number("--bitrate", a.bitrate, "", "BITRATE");
      b.text("--output-dir", a.output_dir, "Output directory for profile results", "OUTPUT_DIR");
      profile->add_flag("--cooldown-fans", a.cooldown_fans, "Push all fans to 100% during cooldown");
      add_cooldown_targets(b, a.cooldown_cpu_temp, a.cooldown_gpu_temp, a.cooldown_cpu_load, a.cooldown_timeout);
      profile->add_flag("--no-drop-caches", a.no_drop_caches, "Skip dropping page caches during cooldown");
    }

    generate = app.add_subcommand("generate", "Generate test media files for decode benchmarks");
    {
      auto& b = binder(generate);
      auto& a = generate_args;
      generate->add_option("CODEC", a.codec, "Codec: h264, h265, av1, or all")->required()->type_name("CODEC");
      b.resolution("--resolution", a.resolution);
      b.unsigned_number("--fps", a.fps, "", "FPS");
      b.unsigned_number("--bitrate", a.bitrate, "", "BITRATE");
      b.text("--output-dir", a.output_dir, "", "OUTPUT_DIR");
      b.pattern("--pattern", a.pattern);
      generate->add_flag("--audio", a.audio, "Add synthetic AAC audio track to generated test files");
    }

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    // Optional and repeatable: the words form a path of subcommands that parse() walks from the
    // root.
    help->add_option("COMMAND", help_topics, "The subcommand whose help to print");
  }

  // Shared by bench and profile so that both offer the same options. The two temperature defaults
  // and the load default are the texts given here, while the timeout's default is the initial
  // value in the argument struct.
  void add_cooldown_targets(Binder& b, float& cpu_temp, float& gpu_temp, float& cpu_load, std::uint64_t& timeout) {
    b.float_number("--cooldown-cpu-temp", cpu_temp, "Target CPU temperature (\u00b0C) for cooldown", "COOLDOWN_CPU_TEMP", "55");
    b.float_number("--cooldown-gpu-temp", gpu_temp, "Target GPU temperature (\u00b0C) for cooldown", "COOLDOWN_GPU_TEMP", "55");
    b.float_number("--cooldown-cpu-load", cpu_load, "Target CPU load (%) for cooldown", "COOLDOWN_CPU_LOAD", "15");
    b.unsigned_number("--cooldown-timeout", timeout, "Max seconds to wait for cooldown", "COOLDOWN_TIMEOUT", kU64Max);
  }

  // The usage line of the deepest subcommand the parse reached.
  std::string usage() const {
    // Stays at the root when nothing has been parsed yet, as for the errors found before CLI11
    // runs. A failure inside a subcommand finds it already marked as parsed, so the message shows
    // that subcommand's usage.
    const CLI::App* at = &app;
    for (const auto* sub : {detect, bench, profile, generate, help})
      if (sub->parsed()) at = sub;
    std::string name = at == &app ? "kelvo-verdask" : "kelvo-verdask " + at->get_name();
    CLI::Formatter formatter;
    // The line breaks around the usage text are stripped because the callers place their own blank
    // lines around it.
    std::string line = formatter.make_usage(at, name);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    while (!line.empty() && line.front() == '\n') line.erase(line.begin());
    return line;
  }
};

}  // namespace

const char* to_string(BenchMode mode) {
  switch (mode) {
    case BenchMode::Encode: return "encode";
    case BenchMode::Decode: return "decode";
    case BenchMode::Mixed: return "mixed";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "encode";
}

// The letter case of the separator does not matter, so "1920X1080" gives {1920, 1080}. `error` may
// be null and is written only on failure; a bad number sets it to the reason from parse_unsigned
// alone, without saying which side failed.
std::optional<Resolution> parse_resolution(std::string_view text, std::string* error) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t x = lower.find('x');
  // Exactly one "x" is allowed, so "1920x1080x3" is refused. The npos test has to come first,
  // since npos + 1 wraps to 0 and the second search would start over.
  if (x == std::string::npos || lower.find('x', x + 1) != std::string::npos) {
    if (error) *error = fmt::format("Invalid resolution: {} (expected WxH)", text);
    return std::nullopt;
  }
  std::string reason;
  const auto w = config::parse_unsigned(std::string_view(lower).substr(0, x), kU32Max, &reason);
  if (!w) {
    if (error) *error = reason;
    return std::nullopt;
  }
  // With nothing after the "x", x + 1 equals the length; substr allows that and passes an empty
  // text on to parse_unsigned.
  const auto h = config::parse_unsigned(std::string_view(lower).substr(x + 1), kU32Max, &reason);
  if (!h) {
    if (error) *error = reason;
    return std::nullopt;
  }
  return Resolution{static_cast<std::uint32_t>(*w), static_cast<std::uint32_t>(*h)};
}

ParseOutcome parse(const std::vector<std::string>& args) {
  ParseOutcome outcome;
  Tree tree;

  // A bare call counts as a usage error: the help text goes to err with exit code 2, whereas a
  // requested help goes to out.
  if (args.empty()) {
    outcome.exit_code = 2;
    outcome.err = tree.app.help();
    return outcome;
  }
  // Done before any message that quotes an argument, so the echoed text is valid UTF-8.
  for (const auto& a : args) {
    if (!valid_utf8(a)) {
      outcome.exit_code = 2;
      outcome.err = fmt::format("error: invalid UTF-8 was detected in one or more arguments\n\n{}\n\n"
                                "For more information, try '--help'.\n",
                                tree.usage());
      return outcome;
    }
  }

  const std::string& first = args.front();
  // Names the unknown word in the message before CLI11 sees it. Options and an empty first
  // argument are left to CLI11. A new subcommand has to be added to this list too, or it is
  // refused here.
  if (!first.empty() && first.front() != '-' && first != "detect" && first != "bench" && first != "profile" &&
      first != "generate" && first != "help") {
    outcome.exit_code = 2;
    outcome.err = fmt::format("error: unrecognized subcommand '{}'\n\n{}\n\nFor more information, try '--help'.\n",
                              first, tree.usage());
    return outcome;
  }

  // CLI11 takes the arguments in reverse order.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    tree.app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CLI11 derives both help exceptions from ParseError, so their handlers must stand before the
    // general one or a help request would end as an error. The root's help() passes on to the
    // parsed subcommand, so "bench --help" prints the help of bench.
    outcome.out = tree.app.help();
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    outcome.out = tree.app.help("", CLI::AppFormatMode::All);
    return outcome;
  } catch (const CLI::ParseError& e) {
    outcome.exit_code = 2;
    outcome.err = fmt::format("error: {}\n\n{}\n\nFor more information, try '--help'.\n", e.what(), tree.usage());
    return outcome;
  }

  if (tree.help->parsed()) {
    CLI::App* topic = &tree.app;
    // Each name is looked up below the previous one, so "help bench encode" fails: "encode" is a
    // value of MODE, not a subcommand of bench.
    for (const auto& name : tree.help_topics) {
      CLI::App* sub = nullptr;
      try {
        // CLI11 throws for an unknown name. The empty handler leaves sub null, and the check below
        // turns that into the same message as for an unknown first word.
        sub = topic->get_subcommand(name);
      } catch (const CLI::OptionNotFound&) {
      }
      if (sub == nullptr) {
        outcome.exit_code = 2;
        outcome.err = fmt::format("error: unrecognized subcommand '{}'\n\n{}\n\nFor more information, try '--help'.\n",
                                  name, tree.usage());
        return outcome;
      }
      topic = sub;
    }
    outcome.out = topic == &tree.app ? topic->help() : topic->help("kelvo-verdask");
    return outcome;
  }

  // Has to run before the structs are read below. It also finishes the subcommands that were not
  // used, which only writes their defaults.
  for (auto& b : tree.binders) b->finish();

  if (tree.detect->parsed()) {
    outcome.cli = Cli{tree.detect_args};
  } else if (tree.bench->parsed()) {
    auto& a = tree.bench_args;
    a.mode = tree.bench_mode == "decode" ? BenchMode::Decode
             : tree.bench_mode == "mixed" ? BenchMode::Mixed
                                          : BenchMode::Encode;
    // A report path whose format the tool cannot write is refused now,
    // before any test runs, rather than after the whole benchmark.
    if (a.output && !report::report_format(*a.output)) {
      // Exit code 1 sets this apart from the usage errors, which give 2. The ending is compared
      // case-sensitively, so "out.JSON" is refused as well.
      outcome.exit_code = 1;
      outcome.err = fmt::format("Error: Unknown output format for '{}'. Use .json or .csv\n", *a.output);
      return outcome;
    }
    outcome.cli = Cli{a};
  } else if (tree.profile->parsed()) {
    outcome.cli = Cli{tree.profile_args};
  } else {
    // Only generate is left: the parse guarantees one subcommand, and help has already returned.
    outcome.cli = Cli{tree.generate_args};
  }
  return outcome;
}

}  // namespace kelvo_verdask::cli
