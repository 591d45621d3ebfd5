// marlox-query: answers one question about an OpenColorIO configuration.
//
//   marlox-query [config] [--colorspaces|--displays|--looks|--all] [--pretty]
//       lists the configuration as one JSON object on standard output;
//   marlox-query [config] --eval <transform options>
//       reads "r g b" lines on standard input and writes the transformed
//       triplets with OpenColorIO's CPU processor (the CPU pixel oracle).
#include <OpenColorIO/OpenColorIO.h>

#include "tessik/ocio_builtin_config.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

namespace OCIO = OCIO_NAMESPACE;
using Json = nlohmann::ordered_json;

namespace {

// Answers in one of two ways, chosen by --eval. parse() fills an Options from the command line,
// and main() hands it to run_listing(), which gathers the configuration into one JSON document, or
// to run_eval(), which builds a single OpenColorIO processor from the options and applies it to
// the pixel lines of standard input. Both load the configuration through load_config(). Results go
// to standard output and messages to standard error. Requests that run_eval() refuses end with
// status 2, exceptions that reach main() with 1.
struct Options {
  std::string config;
  bool colorspaces = false;
  bool displays = false;
  bool looks = false;
  bool all = false;
  bool pretty = false;
  bool eval = false;
  bool inverse = false;
  // Options that take a value remember whether they were given at all.
  struct Value {
    bool given = false;
    std::string text;
  };
  Value src, dst, source_display, source_view, display, view, look, lut, eval_optimization;
};

const char* const kUsage =
    "Usage: marlox-query <config> [options]\n"
    "\n"
    "Config:\n"
    "  Path to OCIO config file, or 'ocio://builtin' for built-in\n"
    "  Empty string uses ACES Studio built-in\n"
    "\n"
    "Options:\n"
    "  --colorspaces   List color spaces\n"
    "  --displays      List displays and views\n"
    "  --looks         List looks\n"
    "  --all           List all (default)\n"
    "  --pretty        Pretty-print JSON\n"
    "\n"
    "CPU pixel oracle:\n"
    "  --eval          Read \"r g b\" lines on stdin, write transformed\n"
    "                  triplets on stdout using the CPU processor\n"
    "  --src <cs>      Source colour space\n"
    "  --dst <cs>      Destination colour space\n"
    "  --source-display <d>  Source display (with --source-view)\n"
    "  --source-view <v>     Source view (inverse display input)\n"
    "  --display <d>   Display (with --view)\n"
    "  --view <v>      View (with --display)\n"
    "  --look <l>      Look to apply before the display transform\n"
    "  --lut <path>    LUT file transform (.cube/.3dl/...)\n"
    "  --inverse       Invert the transform direction\n"
    "  --eval-optimization <mode>  Oracle optimization: none (default),\n"
    "                  default, lossless, good, draft. 'none' evaluates the\n"
    "                  true op chain (required for saturated inverse-display).\n";

// An empty name, like no name, means the studio config.
std::string resolve_builtin_config(const std::string& name) {
  return name.empty() ? tessik::kStudioBuiltinConfig : tessik::resolve_builtin_alias(name.c_str());
}

OCIO::ConstConfigRcPtr load_config(const std::string& config) {
  if (config.empty()) return tessik::load_builtin_config(tessik::kStudioBuiltinConfig);
  if (config.rfind("ocio://", 0) == 0) return tessik::load_builtin_config(resolve_builtin_config(config.substr(7)));
  return OCIO::Config::CreateFromFile(config.c_str());
}

// Building a std::string from a null pointer is undefined behaviour, so a null becomes an empty
// string.
std::string text(const char* s) { return s ? s : ""; }

// Writes JSON through the library so every control character and quote is
// escaped; bytes that are not UTF-8 are replaced rather than passed on.
void write_json(const Json& doc, bool pretty) {
  std::cout << doc.dump(pretty ? 2 : -1, ' ', false, Json::error_handler_t::replace) << '\n';
}

Json list_colorspaces(const OCIO::ConstConfigRcPtr& config) {
  Json items = Json::array();
  for (int i = 0; i < config->getNumColorSpaces(); ++i) {
    const char* name = config->getColorSpaceNameByIndex(i);
    OCIO::ConstColorSpaceRcPtr cs = config->getColorSpace(name);
    Json item;
    item["name"] = text(name);
    Json categories = Json::array();
    Json aliases = Json::array();
    // A name that yields no colour space still gets an item with the same keys, so readers need
    // not test for missing ones.
    if (cs) {
      item["family"] = text(cs->getFamily());
      item["description"] = text(cs->getDescription());
      item["encoding"] = text(cs->getEncoding());
      for (int c = 0; c < cs->getNumCategories(); ++c) categories.push_back(text(cs->getCategory(c)));
      for (size_t a = 0; a < cs->getNumAliases(); ++a) aliases.push_back(text(cs->getAlias(a)));
    } else {
      item["family"] = "";
      item["description"] = "";
      item["encoding"] = "";
    }
    // Both arrays are added in either case, empty when there is nothing to list.
    item["categories"] = std::move(categories);
    item["aliases"] = std::move(aliases);
    items.push_back(std::move(item));
  }
  return items;
}

Json list_displays(const OCIO::ConstConfigRcPtr& config) {
  Json items = Json::array();
  for (int i = 0; i < config->getNumDisplays(); ++i) {
    const char* display = config->getDisplay(i);
    Json views = Json::array();
    for (int v = 0; v < config->getNumViews(display); ++v) {
      const char* view = config->getView(display, v);
      Json item;
      item["name"] = text(view);
      item["colorspace"] = text(config->getDisplayViewColorSpaceName(display, view));
      views.push_back(std::move(item));
    }
    Json item;
    item["name"] = text(display);
    item["views"] = std::move(views);
    items.push_back(std::move(item));
  }
  return items;
}

Json list_looks(const OCIO::ConstConfigRcPtr& config) {
  Json items = Json::array();
  for (int i = 0; i < config->getNumLooks(); ++i) {
    const char* name = config->getLookNameByIndex(i);
    OCIO::ConstLookRcPtr look = config->getLook(name);
    Json item;
    item["name"] = text(name);
    item["processSpace"] = look ? text(look->getProcessSpace()) : "";
    item["description"] = look ? text(look->getDescription()) : "";
    items.push_back(std::move(item));
  }
  return items;
}

int run_listing(const Options& opt) {
  OCIO::ConstConfigRcPtr config = load_config(opt.config);
  // With no section named, all three are listed; --all wins over a single section, so --all
  // --looks also lists everything.
  const bool every = opt.all || (!opt.colorspaces && !opt.displays && !opt.looks);
  Json doc;
  // ordered_json keeps the order of insertion, so the order of these assignments is the order of
  // the keys in the output.
  doc["name"] = text(config->getName());
  doc["description"] = text(config->getDescription());
  doc["ocioVersion"] = text(OCIO::GetVersion());
  doc["configCacheId"] = text(config->getCacheID());
  if (every || opt.colorspaces) doc["colorspaces"] = list_colorspaces(config);
  if (every || opt.displays) doc["displays"] = list_displays(config);
  if (every || opt.looks) doc["looks"] = list_looks(config);
  write_json(doc, opt.pretty);
  return 0;
}

// Sets flags and returns true for a known name; an unknown one returns false and leaves flags
// untouched. An empty name counts as none, which covers an option that was not given.
bool optimization_from_name(const std::string& name, OCIO::OptimizationFlags& flags) {
  if (name.empty() || name == "none") flags = OCIO::OPTIMIZATION_NONE;
  else if (name == "default") flags = OCIO::OPTIMIZATION_DEFAULT;
  else if (name == "lossless") flags = OCIO::OPTIMIZATION_LOSSLESS;
  else if (name == "good") flags = OCIO::OPTIMIZATION_GOOD;
  else if (name == "draft") flags = OCIO::OPTIMIZATION_DRAFT;
  else return false;
  return true;
}

const char* optimization_name(OCIO::OptimizationFlags flags) {
  switch (flags) {
    case OCIO::OPTIMIZATION_NONE: return "OPTIMIZATION_NONE";
    case OCIO::OPTIMIZATION_LOSSLESS: return "OPTIMIZATION_LOSSLESS";
    case OCIO::OPTIMIZATION_GOOD: return "OPTIMIZATION_GOOD";
    case OCIO::OPTIMIZATION_DRAFT: return "OPTIMIZATION_DRAFT";
    case OCIO::OPTIMIZATION_DEFAULT: return "OPTIMIZATION_DEFAULT";
    default: return "OPTIMIZATION_CUSTOM";
  }
}

// Forward goes from src to the display; inverse takes display pixels back to src, so src then
// names the space of the result.
OCIO::DisplayViewTransformRcPtr display_view(const std::string& src, const std::string& display,
                                             const std::string& view, bool inverse) {
  auto dv = OCIO::DisplayViewTransform::Create();
  dv->setSrc(src.c_str());
  dv->setDisplay(display.c_str());
  dv->setView(view.c_str());
  dv->setDirection(inverse ? OCIO::TRANSFORM_DIR_INVERSE : OCIO::TRANSFORM_DIR_FORWARD);
  return dv;
}

// Source and destination are the same space, so the look changes the pixels but leaves them in the
// space that the next step of the group expects.
OCIO::LookTransformRcPtr look_transform(const std::string& space, const std::string& looks) {
  auto lt = OCIO::LookTransform::Create();
  lt->setSrc(space.c_str());
  lt->setDst(space.c_str());
  lt->setLooks(looks.c_str());
  return lt;
}

int run_eval(const Options& opt) {
  OCIO::OptimizationFlags flags = OCIO::OPTIMIZATION_NONE;
  // Checked before the configuration is loaded, so a bad mode gives status 2 even when the
  // configuration could not be read.
  if (!optimization_from_name(opt.eval_optimization.text, flags)) {
    std::cerr << "eval: unknown --eval-optimization " << opt.eval_optimization.text << '\n';
    return 2;
  }
  OCIO::ConstConfigRcPtr config = load_config(opt.config);
  // A look the configuration does not have fails on every road, also where
  // the transform does not use the look (OpenColorIO raises its own error).
  if (opt.look.given) OCIO::LookTransform::GetLooksResultColorSpace(config, config->getCurrentContext(), opt.look.text.c_str());
  OCIO::ConstProcessorRcPtr processor;
  // The first match wins, in the order LUT, source display, display, colour spaces: --lut together
  // with --src and --dst applies only the LUT. A display counts only together with its view, so
  // --display alone falls through to the next test.
  if (opt.lut.given) {
    auto ft = OCIO::FileTransform::Create();
    ft->setSrc(opt.lut.text.c_str());
    ft->setInterpolation(OCIO::INTERP_TETRAHEDRAL);
    ft->setDirection(opt.inverse ? OCIO::TRANSFORM_DIR_INVERSE : OCIO::TRANSFORM_DIR_FORWARD);
    processor = config->getProcessor(ft);
  } else if (opt.source_display.given && opt.source_view.given) {
    // The two halves of this conversion meet in the scene_linear role when the configuration has
    // it, else in a colour space called "reference".
    const std::string reference = config->getColorSpace(OCIO::ROLE_SCENE_LINEAR) ? "scene_linear" : "reference";
    auto group = OCIO::GroupTransform::Create();
    // The first step undoes the source view to reach the reference space; the look and the
    // destination step start from there, so the order of the appends matters.
    group->appendTransform(display_view(reference, opt.source_display.text, opt.source_view.text, true));
    if (opt.look.given) group->appendTransform(look_transform(reference, opt.look.text));
    // A destination display with its view takes precedence over --dst. With neither, the group
    // would stop in the reference space, so the request is refused.
    if (opt.display.given && opt.view.given) {
      group->appendTransform(display_view(reference, opt.display.text, opt.view.text, false));
    } else if (opt.dst.given) {
      auto cs = OCIO::ColorSpaceTransform::Create();
      cs->setSrc(reference.c_str());
      cs->setDst(opt.dst.text.c_str());
      group->appendTransform(cs);
    } else {
      std::cerr << "eval: source display/view needs destination display/view or --dst\n";
      return 2;
    }
    processor = config->getProcessor(group);
  } else if (opt.display.given && opt.view.given) {
    const std::string src = opt.src.given ? opt.src.text : "scene_linear";
    auto dv = display_view(src, opt.display.text, opt.view.text, opt.inverse);
    if (opt.look.given) {
      auto group = OCIO::GroupTransform::Create();
      // The look runs first and forward; --inverse turns only the display step built above.
      group->appendTransform(look_transform(src, opt.look.text));
      group->appendTransform(dv);
      processor = config->getProcessor(group);
    } else {
      processor = config->getProcessor(dv);
    }
  } else if (opt.src.given && opt.dst.given) {
    processor = config->getProcessor(opt.src.text.c_str(), opt.dst.text.c_str());
  } else {
    std::cerr << "eval: need --lut, source+destination display/view, --display/--view, or --src/--dst\n";
    return 2;
  }
  // The optimization is chosen here and not when the processor was built, so the same op chain can
  // run as it stands or simplified.
  OCIO::ConstCPUProcessorRcPtr cpu = processor->getOptimizedCPUProcessor(flags);
  // Goes to standard error so that standard output holds nothing but triplets.
  std::cerr << "marlox-query eval: optimization=" << optimization_name(flags)
            << " ocioVersion=" << OCIO::GetVersion() << " configCacheId=" << config->getCacheID() << '\n';

  std::cout << std::fixed << std::setprecision(10);
  std::string line;
  while (std::getline(std::cin, line)) {
    // Only a line with no characters is skipped; one of blanks alone goes on and is refused as
    // malformed.
    if (line.empty()) continue;
    std::istringstream in(line);
    float rgb[3];
    // Reads three numbers and looks no further, so "1 2 3 4" is taken as 1 2 3, while "0.1 0.2"
    // fails at the third.
    if (!(in >> rgb[0] >> rgb[1] >> rgb[2])) {
      // Triplets of the lines before this one are kept and written out ahead of the message.
      std::cout.flush();
      std::cerr << "eval: malformed pixel line: " << line << '\n';
      return 2;
    }
    cpu->applyRGB(rgb);
    std::cout << rgb[0] << ' ' << rgb[1] << ' ' << rgb[2] << '\n';
  }
  return 0;
}

// Reads the arguments left to right; returns an exit status when an
// argument ends the program at once (--version, --help).
int parse(int argc, char** argv, Options& opt, bool& done) {
  done = false;
  auto take = [&](int& i, Options::Value& v) {
    v.given = true;
    // Takes the next argument whatever it looks like, even one that starts with a dash. The
    // increment makes the caller's loop skip it, which is why i comes by reference; at the end of
    // the list the text is empty.
    v.text = i + 1 < argc ? argv[++i] : "";
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--colorspaces") opt.colorspaces = true;
    else if (a == "--displays") opt.displays = true;
    else if (a == "--looks") opt.looks = true;
    else if (a == "--all") opt.all = true;
    else if (a == "--json") {
    } else if (a == "--pretty") opt.pretty = true;
    else if (a == "--eval") opt.eval = true;
    else if (a == "--inverse") opt.inverse = true;
    else if (a == "--src") take(i, opt.src);
    else if (a == "--dst") take(i, opt.dst);
    else if (a == "--source-display") take(i, opt.source_display);
    else if (a == "--source-view") take(i, opt.source_view);
    else if (a == "--display") take(i, opt.display);
    else if (a == "--view") take(i, opt.view);
    else if (a == "--look") take(i, opt.look);
    else if (a == "--lut") take(i, opt.lut);
    else if (a == "--eval-optimization") take(i, opt.eval_optimization);
    else if (a == "--version" || a == "-V") {
      Json v;
      v["ocioVersion"] = text(OCIO::GetVersion());
      std::cout << v.dump() << '\n';
      // Later arguments are not looked at, so a bad configuration path after --version does not
      // matter.
      done = true;
      return 0;
    } else if (a == "--help" || a == "-h") {
      std::cerr << kUsage;
      done = true;
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      // Unknown options are ignored.
    } else {
      // A later positional argument replaces an earlier one; with none, config stays empty and
      // load_config() picks the studio config.
      opt.config = a;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // OCIO::Exception derives from std::exception, so its handler has to come first or the "OCIO
  // Error: " prefix would never be written.
  try {
    Options opt;
    bool done = false;
    const int status = parse(argc, argv, opt, done);
    if (done) return status;
    return opt.eval ? run_eval(opt) : run_listing(opt);
  } catch (const OCIO::Exception& e) {
    std::cout.flush();
    std::cerr << "OCIO Error: " << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "Error: " << e.what() << '\n';
    return 1;
  }
}
