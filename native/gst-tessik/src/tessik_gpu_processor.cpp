/*
 * Turns a configured colour transform into GLSL shader text plus the LUT textures and uniforms
 * that the shader samples, and hands both to a host through a C interface. Setters only record
 * choices on a TessikProcessor; tessik_processor_build_gpu does the work, going from an
 * OpenColorIO processor through an optional baked LUT to the shader text and copied resources.
 * Getters then read the result of the last build, so a build has to follow any setter before its
 * change is visible. Baked LUTs live in a mutex-guarded cache shared by the whole process, while a
 * processor itself has no lock.
 */
#include "tessik/tessik_gpu_processor.h"
#include "tessik/ocio_builtin_config.h"

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace OCIO = OCIO_NAMESPACE;

namespace {

// Numeric values of GL_NEAREST and GL_LINEAR, reported to the host as the filter to set on each
// texture.
constexpr guint kGlNearest = 0x2600;
constexpr guint kGlLinear = 0x2601;
// With 33 points per axis there are 32 intervals, so the grid step is 1/32 = 0.03125, which a
// float holds exactly.
constexpr guint kDefaultBakeSize = 33;
// This name goes both into the generated GLSL and out through
// tessik_processor_get_semantic_lut_texture_name, so the host binds the sampler that the shader
// declares.
constexpr const char* kSemanticTextureName = "tessik_semantic_lut";
constexpr const char* kIdentityFunction = "tessikIdentityTransform";
constexpr const char* kRangeWrapperFunction = "tessikPostRangeTransform";
constexpr const char* kOcioFunction = "OCIOTransform";
constexpr const char* kOcioResourcePrefix = "ocio_";
// The limit counts entries, not bytes. At 33 points per axis one entry holds 33 * 33 * 33 * 3 =
// 107811 floats, about 431 kB, so eight take roughly 3.4 MB; larger bake sizes grow with the cube.
constexpr std::size_t kSemanticCacheCapacity = 8;

// OPTIMIZATION_VERY_GOOD is OpenColorIO's default set of flags (0x0FBC3FC3).
constexpr OCIO::OptimizationFlags kGpuOptimization = OCIO::OPTIMIZATION_VERY_GOOD;

using FloatArray = std::shared_ptr<const std::vector<float>>;
using OptString = std::optional<std::string>;

// A copy of one 1D or 2D LUT from the shader description. The samples are tightly packed rows of
// floats, with 1 or 3 channels per texel, and stay empty when OpenColorIO supplies no values.
struct TextureSlot {
  std::string sampler_name;
  guint width = 0;
  guint height = 0;
  guint channels = 0;
  guint filter = kGlLinear;
  std::vector<float> data;
};

// A copy of one cubic RGB LUT, holding edge * edge * edge * 3 floats when values were supplied.
struct Texture3DSlot {
  std::string sampler_name;
  guint edge = 0;
  guint filter = kGlLinear;
  std::vector<float> data;
};

// A uniform flattened to floats, whatever its original type; count always equals the number of
// elements in data.
struct UniformSlot {
  std::string name;
  guint count = 0;
  std::vector<float> data;
};

// The samples are held through a shared pointer to const data, so evicting an entry does not pull
// them away from processors that still use them, and no holder can alter them for the others.
struct SemanticCacheEntry {
  std::string key;
  FloatArray data;
};

// Baked LUTs shared by every processor in the process, most recently used first.
struct SemanticCache {
  // Must be held for lookups as well as inserts, because a hit also reorders the list.
  std::mutex mutex;
  std::list<SemanticCacheEntry> entries;
};

// The function-local static is created on first use, and C++11 guarantees that its initialisation
// is thread-safe.
SemanticCache& semantic_cache() {
  static SemanticCache cache;
  return cache;
}

// Keeps a null pointer distinct from an empty string and takes a copy, so the caller may free its
// text after the setter returns.
OptString copy_opt(const char* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(text);
}

// Null and empty both count as not set wherever an option may be left out.
bool has_text(const OptString& s) { return s.has_value() && !s->empty(); }

const char* c_or_null(const OptString& s) { return s ? s->c_str() : nullptr; }

// The standard vertex shader that draws the full-screen quad.
const char* const kVertexShader =
    "\n"
    "#version 330 core\n"
    "layout(location = 0) in vec4 a_position;\n"
    "layout(location = 1) in vec2 a_texcoord;\n"
    "out vec2 v_texcoord;\n"
    "\n"
    "void main() {\n"
    "    gl_Position = a_position;\n"
    "    v_texcoord = a_texcoord;\n"
    "}\n";

// GLSL wants the version directive ahead of any other code, so this text has to open every
// fragment shader. The main functions written below rely on its tex, v_texcoord and fragColor
// declarations.
const char* const kFragmentPreamble =
    "#version 330 core\n"
    "in vec2 v_texcoord;\n"
    "out vec4 fragColor;\n"
    "uniform sampler2D tex;\n"
    "\n";


}  // namespace

// Holds three groups of state: the options written by setters, the OpenColorIO objects made from
// them, and the results read by getters. Pointers returned by the getters point into the result
// group, so they last only until the next build replaces it or the processor is freed.
struct TessikProcessor {
  OptString config_path;
  OptString src;
  OptString dst;
  OptString src_display;
  OptString src_view;
  OptString display;
  OptString view;
  OptString egress_colorspace;
  OptString look;
  OptString file_path;
  bool bake = false;
  guint bake_size = kDefaultBakeSize;
  TessikInterpolation interpolation = TESSIK_INTERPOLATION_TETRAHEDRAL;
  std::vector<TessikRangeOperation> range_operations;
  guint range_bit_depth = 0;
  TessikYcbcrConfig ingress{};
  TessikYcbcrOutputConfig egress{};
  TessikTransformType transform_type = TESSIK_TRANSFORM_NONE;

  OCIO::ConstConfigRcPtr config;
  OCIO::ConstProcessorRcPtr processor;
  OCIO::ConstGPUProcessorRcPtr gpu_processor;
  OCIO::GpuShaderDescRcPtr shader_desc;

  std::string vertex_shader;
  std::string fragment_shader;
  bool has_vertex_shader = false;
  bool has_fragment_shader = false;

  bool semantic_present = false;
  guint semantic_size = 0;
  bool semantic_float32 = true;
  TessikSemanticDomain semantic_domain{0.0, 1.0};
  FloatArray semantic_data;
  OptString semantic_texture_name;

  std::vector<TextureSlot> textures;
  std::vector<Texture3DSlot> textures_3d;
  std::vector<UniformSlot> uniforms;

  // Releases objects that no longer match the options. The shader text and the copied textures
  // stay in place until a later build replaces them.
  void drop_processors() {
    processor.reset();
    gpu_processor.reset();
  }

  // Gives up only this processor's reference to the samples; the shared cache may keep them for a
  // later build.
  void drop_semantic_lut() {
    semantic_present = false;
    semantic_size = 0;
    semantic_texture_name.reset();
    semantic_data.reset();
  }
};

namespace {

// Appends the conversion of the display/view encoding into the egress colour
// space (and a [0, 1] clamp). Returns false with `error` filled on failure;
// `appended_from` names the display/view colour space when transforms were added.
bool append_egress_container(const OCIO::ConstConfigRcPtr& config, const OCIO::GroupTransformRcPtr& group,
                             const OptString& display, const OptString& view, const OptString& egress,
                             std::string& error, std::string& appended_from) {
  // Without an egress colour space there is nothing to add, and that counts as success.
  if (!has_text(egress)) return true;
  if (!config || !group) {
    error = "egress container needs a config and a transform group";
    return false;
  }
  if (!has_text(display) || !has_text(view)) {
    error = "egress-colorspace needs a display/view transform";
    return false;
  }
  // The conversion has to start from the colour space in which the view leaves the pixels, and
  // only the config knows which one that is.
  const char* resolved = config->getDisplayViewColorSpaceName(display->c_str(), view->c_str());
  if (resolved == nullptr || *resolved == '\0') {
    error = "Cannot resolve the colorspace of display '" + *display + "' view '" + *view + "'";
    return false;
  }
  std::string from = resolved;
  // A shared view may carry this token in place of a colour space name, meaning that the colour
  // space is named after the display itself.
  if (from == OCIO::OCIO_VIEW_USE_DISPLAY_NAME) from = *display;
  // The pixels are already in the wanted encoding, so neither a conversion nor a clamp is added.
  // appended_from stays empty, which tells the caller that the group is unchanged.
  if (from == *egress) return true;

  auto cs = OCIO::ColorSpaceTransform::Create();
  cs->setSrc(from.c_str());
  cs->setDst(egress->c_str());
  group->appendTransform(cs);
  // The clamp comes after the conversion because a change of colour space can push values out of
  // range: a converted -0.02 becomes 0 and 1.3 becomes 1, while values in between pass unchanged.
  auto clamp = OCIO::RangeTransform::Create();
  clamp->setMinInValue(0.0);
  clamp->setMaxInValue(1.0);
  clamp->setMinOutValue(0.0);
  clamp->setMaxOutValue(1.0);
  group->appendTransform(clamp);
  appended_from = from;
  return true;
}

// Passes the processor's options to append_egress_container and turns its outcome into log
// messages. A false result makes build_processor give up the whole build.
bool append_egress_colorspace(TessikProcessor* proc, const OCIO::GroupTransformRcPtr& group) {
  std::string error;
  std::string from;
  if (!append_egress_container(proc->config, group, proc->display, proc->view, proc->egress_colorspace, error,
                               from)) {
    g_warning("%s", error.c_str());
    return false;
  }
  if (!from.empty()) {
    g_message("OCIO egress container: %s -> %s (clamped to [0,1])", from.c_str(), proc->egress_colorspace->c_str());
  }
  return true;
}

// A look transform converts from src into the look's own process space, applies the look and
// converts on to dst. Passing the same space twice therefore applies the look and returns to where
// it began.
OCIO::LookTransformRcPtr make_look(const char* src, const char* dst, const std::string& looks) {
  auto look = OCIO::LookTransform::Create();
  look->setSrc(src);
  look->setDst(dst);
  look->setLooks(looks.c_str());
  return look;
}

// In the inverse direction the roles swap: the input is the display encoding and the result lands
// in src.
OCIO::DisplayViewTransformRcPtr make_display_view(const char* src, const std::string& display,
                                                  const std::string& view, OCIO::TransformDirection dir) {
  auto dv = OCIO::DisplayViewTransform::Create();
  dv->setSrc(src);
  dv->setDisplay(display.c_str());
  dv->setView(view.c_str());
  dv->setDirection(dir);
  return dv;
}

// Builds the OpenColorIO processor for types 1 to 4.
bool build_processor(TessikProcessor* proc) {
  if (proc->transform_type == TESSIK_TRANSFORM_FILE) {
    g_return_val_if_fail(proc->file_path.has_value(), FALSE);
    // A LUT file names no colour spaces, so a raw config is enough and this path works without
    // tessik_processor_set_config.
    auto raw = OCIO::Config::CreateRaw();
    auto file = OCIO::FileTransform::Create();
    file->setSrc(proc->file_path->c_str());
    file->setCCCId("");
    // Every setting other than tetrahedral falls back to linear, which is trilinear for a 3D LUT.
    const bool tetra = proc->interpolation == TESSIK_INTERPOLATION_TETRAHEDRAL;
    file->setInterpolation(tetra ? OCIO::INTERP_TETRAHEDRAL : OCIO::INTERP_LINEAR);
    proc->processor = raw->getProcessor(file);
    if (!proc->processor) {
      g_warning("Failed to create OCIO processor for file: %s", proc->file_path->c_str());
      return false;
    }
    g_message("OCIO FileTransform: %s (%s interpolation)", proc->file_path->c_str(), tetra ? "tetrahedral" : "trilinear");
    return true;
  }

  g_return_val_if_fail(proc->transform_type != TESSIK_TRANSFORM_NONE, FALSE);
  g_return_val_if_fail(proc->config != nullptr, FALSE);

  const char* scene_linear = OCIO::ROLE_SCENE_LINEAR;
  auto group = OCIO::GroupTransform::Create();
  const bool with_look = has_text(proc->look);
  switch (proc->transform_type) {
    case TESSIK_TRANSFORM_COLORSPACE: {
      const std::string src = proc->src.value_or("");
      const std::string dst = proc->dst.value_or("");
      // The look transform already converts from src to dst, so it replaces the plain conversion;
      // adding both would convert twice.
      if (with_look) {
        group->appendTransform(make_look(src.c_str(), dst.c_str(), *proc->look));
      } else {
        auto cs = OCIO::ColorSpaceTransform::Create();
        cs->setSrc(src.c_str());
        cs->setDst(dst.c_str());
        group->appendTransform(cs);
      }
      g_message("OCIO transform: %s -> %s", src.c_str(), dst.c_str());
      break;
    }
    case TESSIK_TRANSFORM_DISPLAY_VIEW: {
      // An unset source means the scene_linear role, which the config resolves to an actual colour
      // space.
      const std::string source = has_text(proc->src) ? *proc->src : scene_linear;
      // The look runs before the display transform and gives its result back in the source space,
      // which is the space the display transform expects as input.
      if (with_look) group->appendTransform(make_look(source.c_str(), source.c_str(), *proc->look));
      group->appendTransform(make_display_view(source.c_str(), proc->display.value_or(""), proc->view.value_or(""),
                                               OCIO::TRANSFORM_DIR_FORWARD));
      if (!append_egress_colorspace(proc, group)) return false;
      g_message("OCIO transform: %s -> %s/%s", source.c_str(), proc->display.value_or("").c_str(),
                proc->view.value_or("").c_str());
      break;
    }
    case TESSIK_TRANSFORM_INVERSE_DISPLAY: {
      const std::string sd = proc->src_display.value_or("");
      const std::string sv = proc->src_view.value_or("");
      // Undoes the source display rendering first, so that the look and whatever follows start
      // from scene-linear values.
      group->appendTransform(make_display_view(scene_linear, sd, sv, OCIO::TRANSFORM_DIR_INVERSE));
      if (with_look) group->appendTransform(make_look(scene_linear, scene_linear, *proc->look));
      // A complete display and view pair takes precedence over dst. With neither, the group ends
      // here and the output stays scene-linear. The egress colour space is applied only in the
      // display/view branch.
      if (has_text(proc->display) && has_text(proc->view)) {
        group->appendTransform(make_display_view(scene_linear, *proc->display, *proc->view, OCIO::TRANSFORM_DIR_FORWARD));
        if (!append_egress_colorspace(proc, group)) return false;
        g_message("OCIO transform: %s/%s -> %s/%s", sd.c_str(), sv.c_str(), proc->display->c_str(),
                  proc->view->c_str());
      } else if (has_text(proc->dst)) {
        auto cs = OCIO::ColorSpaceTransform::Create();
        cs->setSrc(scene_linear);
        cs->setDst(proc->dst->c_str());
        group->appendTransform(cs);
        g_message("OCIO transform: %s/%s -> %s", sd.c_str(), sv.c_str(), proc->dst->c_str());
      }
      break;
    }
    default:
      g_warning("Unknown OCIO transform type");
      return false;
  }
  // Names of colour spaces, displays and looks are resolved here, not in the setters. OpenColorIO
  // throws for a name it cannot resolve, and tessik_processor_build_gpu catches that.
  proc->processor = proc->config->getProcessor(group);
  if (!proc->processor) {
    g_warning("Failed to create OCIO processor");
    return false;
  }
  return true;
}

// Bakes (or takes from the cache) the semantic LUT. Called with bake set
// and a transform other than a LUT file.
bool build_semantic_lut(TessikProcessor* proc) {
  if (!proc->processor) {
    g_critical("%s: assertion '%s' failed", G_STRFUNC, "proc->processor != nullptr");
    g_warning("Failed to build Fast Render OCIO LUT");
    return false;
  }
  const guint n = proc->bake_size;
  const TessikSemanticDomain domain{0.0, 1.0};
  // The key must contain everything that affects the samples: the config, the transform, the grid
  // size and the domain. The optimisation part is literal text, so it has to be changed together
  // with the flag passed to getOptimizedCPUProcessor.
  const std::string key = std::string(proc->config ? proc->config->getCacheID() : "raw") + "|" +
                          proc->processor->getCacheID() + "|OPTIMIZATION_NONE|" + std::to_string(n) +
                          "|RGB16F-v2" + "|domain=" + tessik_format_g17(domain.min) + ":" +
                          tessik_format_g17(domain.max);
  FloatArray data;
  {
    SemanticCache& cache = semantic_cache();
    // The lock is held through the bake too. A second thread that wants the same LUT waits and
    // then finds it in the cache instead of baking it again, at the price of making bakes of
    // different LUTs wait for each other.
    std::lock_guard<std::mutex> lock(cache.mutex);
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->key == key) {
        // Splicing relinks the node at the front without copying it. This keeps the list in order
        // of use, which the eviction below depends on.
        cache.entries.splice(cache.entries.begin(), cache.entries, it);
        data = cache.entries.front().data;
        g_message("Semantic LUT cache hit: %s", key.c_str());
        break;
      }
    }
    if (!data) {
      try {
        // The samples are computed on the CPU with optimisations off, whereas the shader path in
        // build_gpu uses kGpuOptimization.
        auto cpu = proc->processor->getOptimizedCPUProcessor(OCIO::OPTIMIZATION_NONE);
        if (!cpu) {
          g_warning("Failed to get OCIO CPU processor for baking");
          g_warning("Failed to build Fast Render OCIO LUT");
          return false;
        }
        // Widening before the multiplication keeps the product from being computed in 32 bits.
        const std::size_t count = static_cast<std::size_t>(n) * n * n;
        auto values = std::make_shared<std::vector<float>>(count * 3);
        // Spreads n points over the range with both ends included. For n = 33, index 0 gives 0,
        // index 16 gives 16 * 0.03125 = 0.5 and index 32 gives 1.
        const float step = 1.0f / static_cast<float>(n - 1);
        const float lo = static_cast<float>(domain.min);
        std::size_t i = 0;
        // Red varies fastest and blue slowest, the layout that OpenGL expects when red is the x
        // axis of a 3D texture. The sample at (r, g, b) starts at float ((b * n + g) * n + r) * 3;
        // for n = 33, (1, 0, 0) starts at 3 and (0, 1, 0) at 99.
        for (guint b = 0; b < n; ++b) {
          for (guint g = 0; g < n; ++g) {
            for (guint r = 0; r < n; ++r) {
              (*values)[i++] = lo + static_cast<float>(r) * step;
              (*values)[i++] = lo + static_cast<float>(g) * step;
              (*values)[i++] = lo + static_cast<float>(b) * step;
            }
          }
        }
        // Presents the grid as an image one row high with three channels. The transform is applied
        // in place, so the input coordinates are overwritten by their colours.
        OCIO::PackedImageDesc image(values->data(), static_cast<long>(count), 1, 3);
        cpu->apply(image);
        // Only a finished bake reaches the cache; an exception from apply skips the insert. From
        // here on the samples are seen as const.
        data = values;
        cache.entries.push_front(SemanticCacheEntry{key, data});
        while (cache.entries.size() > kSemanticCacheCapacity) cache.entries.pop_back();
        g_message("Built semantic OCIO LUT %u\u00b3 RGB%s (%zu samples), domain=[%.17g, %.17g]", n, "16F", count,
                  domain.min, domain.max);
      } catch (const OCIO::Exception& e) {
        g_warning("OCIO baking error: %s", e.what());
        g_warning("Failed to build Fast Render OCIO LUT");
        return false;
      }
    }
  }
  proc->semantic_present = true;
  proc->semantic_size = n;
  // False marks the LUT as meant for a 16-bit float texture. The samples in memory are still
  // 32-bit floats, and the data getter reports their size as such.
  proc->semantic_float32 = false;
  proc->semantic_domain = domain;
  proc->semantic_data = data;
  proc->semantic_texture_name = kSemanticTextureName;
  return true;
}

// Range wrapper and tail of the fragment shader, shared by both paths.
// `function` is the current transform function name on entry.
std::string fragment_tail(TessikProcessor* proc, std::string function, bool identity) {
  std::string s;
  // The wrapper calls the current function and then takes its place as the one main calls. It has
  // to be written out before main, since GLSL needs a function declared before its use.
  if (!proc->range_operations.empty()) {
    s += tessik_build_range_wrapper_glsl(proc->range_operations, proc->range_bit_depth, function.c_str(),
                                         kRangeWrapperFunction);
    s += "\n";
    function = kRangeWrapperFunction;
  }
  // A configuration that fails validation is treated like no packed format at all, so the shader
  // falls through to one of the simpler main functions.
  const bool ingress = proc->ingress.format != TESSIK_PACKED_NONE && tessik_ycbcr_config_valid(proc->ingress);
  const bool egress = proc->egress.format != TESSIK_PACKED_NONE && tessik_ycbcr_output_config_valid(proc->egress);
  // The four cases differ in what main reads and writes: packed to packed, packed to RGB, RGB to
  // packed, and plain RGBA. The decode and encode helpers are added only where main needs them,
  // and ahead of it.
  if (ingress && egress) {
    s += tessik_build_ycbcr_decode_glsl(proc->ingress);
    s += tessik_build_ycbcr_encode_glsl(proc->egress);
    s += tessik_build_fused_main_packed_glsl(proc->egress, false, function);
  } else if (ingress) {
    s += tessik_build_ycbcr_decode_glsl(proc->ingress);
    s += tessik_build_fused_main_glsl(false, function);
  } else if (egress) {
    s += tessik_build_ycbcr_encode_glsl(proc->egress);
    s += tessik_build_rgb_main_packed_glsl(proc->egress, false, function);
  } else if (identity) {
    s += "void main() {\n";
    s += "    fragColor = " + function + "(texture(tex, v_texcoord));\n";
    s += "}\n";
  } else {
    s += "void main() {\n";
    s += "    vec4 color = texture(tex, v_texcoord);\n";
    s += "    vec4 outColor = " + function + "(color);\n";
    s += "    fragColor = outColor;\n";
    s += "}\n";
  }
  return s;
}

// Builds a shader around a function that returns its input, without touching OpenColorIO, so no
// config is needed. Range operations and packed formats still apply through fragment_tail.
bool build_identity(TessikProcessor* proc) {
  // This shader samples nothing but tex, so resources from an earlier build are removed; otherwise
  // the getters would still offer them to the host.
  proc->textures.clear();
  proc->textures_3d.clear();
  proc->uniforms.clear();
  proc->drop_semantic_lut();
  std::string frag = kFragmentPreamble;
  frag += std::string("vec4 ") + kIdentityFunction + "(vec4 inPixel) {\n";
  frag += "    return inPixel;\n";
  frag += "}\n\n";
  frag += fragment_tail(proc, kIdentityFunction, true);
  proc->vertex_shader = kVertexShader;
  proc->fragment_shader = std::move(frag);
  proc->has_vertex_shader = proc->has_fragment_shader = true;
  g_message("Tessik identity transform: packer-only shader (%zu bytes)", proc->fragment_shader.size());
  return true;
}

// Copies textures, 3D LUTs and uniforms out of the shader description, replacing those of the
// previous build. The copies keep the getters independent of the memory that the description owns.
void collect_resources(TessikProcessor* proc) {
  const auto& desc = proc->shader_desc;
  proc->textures.clear();
  proc->textures_3d.clear();
  proc->uniforms.clear();
  for (unsigned i = 0; i < desc->getNumTextures(); ++i) {
    const char* texture_name = nullptr;
    const char* sampler = nullptr;
    unsigned width = 0;
    unsigned height = 0;
    OCIO::GpuShaderDesc::TextureType channel = OCIO::GpuShaderDesc::TEXTURE_RGB_CHANNEL;
    OCIO::Interpolation interp = OCIO::INTERP_LINEAR;
    desc->getTexture(i, texture_name, sampler, width, height, channel, interp);
    const float* values = nullptr;
    desc->getTextureValues(i, values);
    TextureSlot slot;
    slot.sampler_name = sampler ? sampler : "";
    slot.width = width;
    slot.height = height;
    // Anything other than a red-only texture is taken as RGB.
    slot.channels = channel == OCIO::GpuShaderDesc::TEXTURE_RED_CHANNEL ? 1 : 3;
    // Only nearest maps to nearest; every other interpolation, tetrahedral included, is reported
    // as linear.
    slot.filter = interp == OCIO::INTERP_NEAREST ? kGlNearest : kGlLinear;
    // A height of 0 counts as one row here, so a 1D LUT is still copied: width 1024 with three
    // channels gives 3072 floats.
    const std::size_t n = static_cast<std::size_t>(width) * std::max(height, 1u) * slot.channels;
    if (values) slot.data.assign(values, values + n);
    proc->textures.push_back(std::move(slot));
  }
  for (unsigned i = 0; i < desc->getNum3DTextures(); ++i) {
    const char* texture_name = nullptr;
    const char* sampler = nullptr;
    unsigned edge = 0;
    OCIO::Interpolation interp = OCIO::INTERP_LINEAR;
    desc->get3DTexture(i, texture_name, sampler, edge, interp);
    const float* values = nullptr;
    desc->get3DTextureValues(i, values);
    Texture3DSlot slot;
    slot.sampler_name = sampler ? sampler : "";
    slot.edge = edge;
    slot.filter = interp == OCIO::INTERP_NEAREST ? kGlNearest : kGlLinear;
    const std::size_t n = static_cast<std::size_t>(edge) * edge * edge * 3;
    if (values) slot.data.assign(values, values + n);
    proc->textures_3d.push_back(std::move(slot));
  }
  for (unsigned i = 0; i < desc->getNumUniforms(); ++i) {
    OCIO::GpuShaderDesc::UniformData u;
    const char* name = desc->getUniform(i, u);
    UniformSlot slot;
    slot.name = name ? name : "";
    // Every supported type is converted to floats, so the host needs a single upload path: a bool
    // becomes 1 or 0, and a Float3 becomes three elements. The accessors are tested first because
    // calling an empty std::function throws.
    switch (u.m_type) {
      case OCIO::UNIFORM_DOUBLE:
        if (u.m_getDouble) slot.data.push_back(static_cast<float>(u.m_getDouble()));
        break;
      case OCIO::UNIFORM_BOOL:
        if (u.m_getBool) slot.data.push_back(u.m_getBool() ? 1.0f : 0.0f);
        break;
      case OCIO::UNIFORM_FLOAT3:
        if (u.m_getFloat3) {
          const OCIO::Float3& f = u.m_getFloat3();
          slot.data.assign(f.begin(), f.end());
        }
        break;
      case OCIO::UNIFORM_VECTOR_FLOAT:
        if (u.m_vectorFloat.m_getSize && u.m_vectorFloat.m_getVector) {
          const float* v = u.m_vectorFloat.m_getVector();
          slot.data.assign(v, v + u.m_vectorFloat.m_getSize());
        }
        break;
      case OCIO::UNIFORM_VECTOR_INT:
        if (u.m_vectorInt.m_getSize && u.m_vectorInt.m_getVector) {
          const int* v = u.m_vectorInt.m_getVector();
          for (int k = 0; k < u.m_vectorInt.m_getSize(); ++k) slot.data.push_back(static_cast<float>(v[k]));
        }
        break;
      // An unhandled type keeps its slot with a count of 0, so indices still match those of the
      // shader description.
      default:
        break;
    }
    // Uniform values are read once, at build time; the getters return this snapshot.
    slot.count = static_cast<guint>(slot.data.size());
    proc->uniforms.push_back(std::move(slot));
  }
}

// Runs the steps in a fixed order, since each needs the one before: the processor feeds both the
// bake and the GPU processor, and the GPU processor fills the shader description from which text
// and resources are taken.
bool build_gpu(TessikProcessor* proc) {
  if (proc->transform_type == TESSIK_TRANSFORM_FILE && !proc->file_path) {
    g_critical("%s: assertion '%s' failed", G_STRFUNC, "proc->file_path != NULL");
    return false;
  }
  if (proc->transform_type == TESSIK_TRANSFORM_NONE) {
    g_critical("%s: assertion '%s' failed", G_STRFUNC, "proc->transform_type != TESSIK_TRANSFORM_NONE");
    return false;
  }
  // Relies on the order of the enum: the types up to TESSIK_TRANSFORM_INVERSE_DISPLAY, other than
  // a LUT file, need a loaded config.
  if (proc->transform_type != TESSIK_TRANSFORM_FILE && proc->transform_type <= TESSIK_TRANSFORM_INVERSE_DISPLAY &&
      !proc->config) {
    g_critical("%s: assertion '%s' failed", G_STRFUNC, "proc->config != nullptr");
    return false;
  }
  if (!build_processor(proc)) return false;

  // Done before bake is tested, so a build with baking switched off no longer reports a LUT from
  // an earlier one.
  proc->drop_semantic_lut();
  if (proc->bake && proc->transform_type != TESSIK_TRANSFORM_FILE) {
    if (!build_semantic_lut(proc)) return false;
  }

  proc->gpu_processor = proc->processor->getOptimizedGPUProcessor(kGpuOptimization);
  if (!proc->gpu_processor) {
    g_warning("Failed to create OCIO GPU processor");
    return false;
  }
  proc->shader_desc = OCIO::GpuShaderDesc::CreateShaderDesc();
  // GLSL ES 3.0 text compiles behind "#version 330 core" and keeps 1D LUTs as 2D textures.
  proc->shader_desc->setLanguage(OCIO::GPU_LANGUAGE_GLSL_ES_3_0);
  // The fixed function name and resource prefix keep generated identifiers apart from those in the
  // preamble and the helper functions.
  proc->shader_desc->setFunctionName(kOcioFunction);
  proc->shader_desc->setResourcePrefix(kOcioResourcePrefix);
  proc->gpu_processor->extractGpuShaderInfo(proc->shader_desc);

  const std::string ocio_function = proc->shader_desc->getFunctionName();
  std::string frag = kFragmentPreamble;
  frag += proc->shader_desc->getShaderText();
  frag += "\n";
  std::string function = ocio_function;
  // The hybrid code receives the name of the OpenColorIO function as well, which is why the full
  // shader text is kept in front of it even when a LUT is baked.
  if (proc->semantic_present) {
    frag += tessik_build_semantic_hybrid_glsl(proc->semantic_size, kSemanticTextureName, ocio_function,
                                              proc->semantic_domain);
    // Must match the function name that the hybrid GLSL defines. With range operations set, the
    // chain becomes OCIOTransform, then tessik_hybrid_transform, then tessikPostRangeTransform.
    function = "tessik_hybrid_transform";
  }
  frag += fragment_tail(proc, function, false);

  collect_resources(proc);
  // Assigned after the last step that can return false, so a failed build does not replace the
  // shader text.
  proc->vertex_shader = kVertexShader;
  proc->fragment_shader = std::move(frag);
  proc->has_vertex_shader = proc->has_fragment_shader = true;
  g_debug("OCIO GPU shader built: %u textures, %u 3D LUTs, %u uniforms, %zu chars",
          static_cast<guint>(proc->textures.size()), static_cast<guint>(proc->textures_3d.size()),
          static_cast<guint>(proc->uniforms.size()), proc->fragment_shader.size());
  return true;
}

// Bounds-checked access for the indexed getters. The pointer refers to the vector's own element,
// so it is valid only until the next build clears that vector.
template <typename T>
const T* slot_at(const std::vector<T>& list, guint index) {
  return index < list.size() ? &list[index] : nullptr;
}

}  // namespace

extern "C" {

// The caller owns the result and releases it with tessik_processor_free, which accepts NULL.
TessikProcessor* tessik_processor_new(void) { return new TessikProcessor(); }

void tessik_processor_free(TessikProcessor* proc) { delete proc; }

gboolean tessik_processor_ocio_available(void) { return TRUE; }

const char* tessik_resolve_builtin_config(const char* name) { return tessik::resolve_builtin_alias(name); }

// Read only when a LUT file transform is built. Nothing is dropped here, because each build
// creates its processor afresh and so picks up the new value.
void tessik_processor_set_interpolation(TessikProcessor* proc, TessikInterpolation interpolation) {
  g_return_if_fail(proc != NULL);
  proc->interpolation = interpolation;
}

// A size of 0 selects the default of 33 points per axis. Baking has no effect on LUT file and
// identity transforms.
void tessik_processor_set_bake(TessikProcessor* proc, gboolean bake, guint size) {
  g_return_if_fail(proc != NULL);
  proc->bake = bake != FALSE;
  proc->bake_size = size == 0 ? kDefaultBakeSize : size;
  proc->drop_processors();
  if (proc->bake) g_message("Fast Render enabled: baking to %u\u00b3 LUT", proc->bake_size);
}

// The packed format changes only the code around the colour transform, so the OpenColorIO
// processor is kept. The shader text must still be rebuilt for the new format to show.
void tessik_processor_set_ycbcr_ingress(TessikProcessor* proc, int format, int range, int matrix, int bit_depth) {
  g_return_if_fail(proc != NULL);
  proc->ingress = TessikYcbcrConfig{format, range, matrix, bit_depth};
  proc->gpu_processor.reset();
}

void tessik_processor_set_ycbcr_egress(TessikProcessor* proc, int format, int range, int matrix, int bit_depth) {
  g_return_if_fail(proc != NULL);
  proc->egress = TessikYcbcrOutputConfig{format, range, matrix, bit_depth};
  proc->gpu_processor.reset();
}

// Parses a comma-separated list of one or two operations, kept in the order given. Earlier
// operations are cleared first, so a rejected list leaves none in force; a null or empty list
// clears them and succeeds.
gboolean tessik_processor_set_range_operations(TessikProcessor* proc, const char* operations, guint bit_depth) {
  g_return_val_if_fail(proc != NULL, FALSE);
  proc->range_operations.clear();
  proc->range_bit_depth = 0;
  proc->gpu_processor.reset();
  if (operations == nullptr || *operations == '\0') return TRUE;
  // The set bits of the mask are 8, 10, 12 and 16, the accepted bit depths: 10 shifts bit 10 down
  // to 1 and passes, while 9 yields 0 and fails. Testing for more than 16 first also keeps the
  // shift within the width of the integer.
  if (bit_depth > 16 || ((0x11500u >> bit_depth) & 1u) == 0) return FALSE;

  std::vector<TessikRangeOperation> parsed;
  std::string text = operations;
  std::size_t start = 0;
  // Each token must match exactly, without spaces. In "full-to-legal," the comma is at index 13,
  // so the next token starts at 14, is empty and causes the list to be rejected.
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string token = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (token == "full-to-legal") {
      parsed.push_back(TESSIK_RANGE_OP_FULL_TO_LEGAL);
    } else if (token == "legal-to-full") {
      parsed.push_back(TESSIK_RANGE_OP_LEGAL_TO_FULL);
    } else {
      return FALSE;
    }
    // Checked after each addition, so a third valid token is enough to reject the list.
    if (parsed.size() > 2) return FALSE;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  proc->range_operations = std::move(parsed);
  proc->range_bit_depth = bit_depth;
  return TRUE;
}

// Also releases the shader description, since build_identity writes its shader without one.
void tessik_processor_set_identity_transform(TessikProcessor* proc) {
  g_return_if_fail(proc != NULL);
  proc->transform_type = TESSIK_TRANSFORM_IDENTITY;
  proc->drop_processors();
  proc->shader_desc.reset();
}

gboolean tessik_processor_set_config(TessikProcessor* proc, const char* config) {
  g_return_val_if_fail(proc != NULL, FALSE);
  proc->config_path = copy_opt(config);
  OCIO::ConstConfigRcPtr loaded;
  try {
    if (config != nullptr && std::strlen(config) >= 7 && std::strncmp(config, "ocio://", 7) == 0) {
      const std::string name = tessik_resolve_builtin_config(config + 7);
      g_message("Loading OCIO built-in config: %s", name.c_str());
      loaded = tessik::load_builtin_config(name);
    } else if (config != nullptr && *config != '\0') {
      g_message("Loading OCIO config from: %s", config);
      loaded = OCIO::Config::CreateFromFile(config);
    } else {
      const std::string name = tessik_resolve_builtin_config("aces_studio");
      g_message("Loading default OCIO config: %s", name.c_str());
      loaded = tessik::load_builtin_config(name);
    }
  } catch (const OCIO::Exception& e) {
    g_warning("OCIO config error: %s", e.what());
    return FALSE;
  }
  proc->config = loaded;
  // Processors made from the previous config would no longer match, so the next build has to
  // create new ones.
  proc->drop_processors();
  if (!proc->config) {
    g_warning("Failed to load OCIO config");
    return FALSE;
  }
  g_message("OCIO config loaded: %d color spaces, %d displays", proc->config->getNumColorSpaces(),
            proc->config->getNumDisplays());
  return TRUE;
}

// Only stores the names; whether the config knows them is found out at build time.
void tessik_processor_set_colorspace_transform(TessikProcessor* proc, const char* src, const char* dst) {
  g_return_if_fail(proc != NULL);
  proc->src = copy_opt(src);
  proc->dst = copy_opt(dst);
  proc->transform_type = TESSIK_TRANSFORM_COLORSPACE;
  proc->drop_processors();
}

// An empty or null src stands for scene-linear input.
void tessik_processor_set_display_view_transform(TessikProcessor* proc, const char* src, const char* display,
                                                 const char* view) {
  g_return_if_fail(proc != NULL);
  proc->src = copy_opt(src);
  proc->display = copy_opt(display);
  proc->view = copy_opt(view);
  proc->transform_type = TESSIK_TRANSFORM_DISPLAY_VIEW;
  proc->drop_processors();
}

// The last three arguments choose the output: display and view together, otherwise dst, otherwise
// scene-linear. The display and view fields are shared with the display/view transform, so this
// call overwrites its values.
void tessik_processor_set_inverse_display_transform(TessikProcessor* proc, const char* src_display,
                                                    const char* src_view, const char* display, const char* view,
                                                    const char* dst) {
  g_return_if_fail(proc != NULL);
  proc->src_display = copy_opt(src_display);
  proc->src_view = copy_opt(src_view);
  proc->display = copy_opt(display);
  proc->view = copy_opt(view);
  proc->dst = copy_opt(dst);
  proc->transform_type = TESSIK_TRANSFORM_INVERSE_DISPLAY;
  proc->drop_processors();
}

// Used only when the transform ends in a display and view; a plain colour space conversion ignores
// it.
void tessik_processor_set_egress_colorspace(TessikProcessor* proc, const char* colorspace) {
  g_return_if_fail(proc != NULL);
  proc->egress_colorspace = copy_opt(colorspace);
  proc->drop_processors();
}

// Applies to the three transform types that use a config, and null or empty text removes the look.
// LUT file and identity transforms ignore it.
void tessik_processor_set_look(TessikProcessor* proc, const char* look) {
  g_return_if_fail(proc != NULL);
  proc->look = copy_opt(look);
  proc->drop_processors();
}

// Tests only that the path exists. A file that cannot be parsed is reported by the build, and on
// failure here the previous transform stays selected.
gboolean tessik_processor_set_file_transform(TessikProcessor* proc, const char* path) {
  g_return_val_if_fail(proc != NULL, FALSE);
  g_return_val_if_fail(path != NULL, FALSE);
  if (!g_file_test(path, G_FILE_TEST_EXISTS)) {
    g_warning("LUT file not found: %s", path);
    return FALSE;
  }
  proc->file_path = std::string(path);
  proc->transform_type = TESSIK_TRANSFORM_FILE;
  proc->drop_processors();
  g_message("LUT file transform configured: %s", path);
  return TRUE;
}

// Catches exceptions because the callers use a C interface, which an exception must not cross.
// Failures are logged and returned as FALSE.
gboolean tessik_processor_build_gpu(TessikProcessor* proc) {
  g_return_val_if_fail(proc != NULL, FALSE);
  if (proc->transform_type == TESSIK_TRANSFORM_IDENTITY) {
    try {
      return build_identity(proc) ? TRUE : FALSE;
    } catch (const std::exception& e) {
      g_warning("OCIO GPU processor error: %s", e.what());
      return FALSE;
    }
  }
  try {
    return build_gpu(proc) ? TRUE : FALSE;
  } catch (const OCIO::Exception& e) {
    g_warning("OCIO GPU processor error: %s", e.what());
  } catch (const std::exception& e) {
    g_warning("OCIO GPU processor error: %s", e.what());
  }
  return FALSE;
}

// The shader getters return NULL until a first build has succeeded. The text belongs to the
// processor and must not be freed by the caller.
const char* tessik_processor_get_vertex_shader(TessikProcessor* proc) {
  return proc && proc->has_vertex_shader ? proc->vertex_shader.c_str() : nullptr;
}

const char* tessik_processor_get_fragment_shader(TessikProcessor* proc) {
  return proc && proc->has_fragment_shader ? proc->fragment_shader.c_str() : nullptr;
}

guint tessik_processor_get_num_textures(TessikProcessor* proc) {
  return proc ? static_cast<guint>(proc->textures.size()) : 0;
}

// Each output pointer may be NULL when the caller does not need that value. The sampler name
// remains owned by the processor.
gboolean tessik_processor_get_texture_info(TessikProcessor* proc, guint index, const char** sampler_name,
                                           guint* width, guint* height, guint* channels, guint* filter) {
  const TextureSlot* slot = proc ? slot_at(proc->textures, index) : nullptr;
  if (slot == nullptr) return FALSE;
  if (sampler_name) *sampler_name = slot->sampler_name.c_str();
  if (width) *width = slot->width;
  if (height) *height = slot->height;
  if (channels) *channels = slot->channels;
  if (filter) *filter = slot->filter;
  return TRUE;
}

// Returns FALSE for a slot without samples even when tessik_processor_get_texture_info succeeds
// for the same index. The outputs are then left untouched, and size_bytes counts bytes, not
// floats.
gboolean tessik_processor_get_texture_data(TessikProcessor* proc, guint index, const float** data,
                                           gsize* size_bytes) {
  const TextureSlot* slot = proc ? slot_at(proc->textures, index) : nullptr;
  if (slot == nullptr || slot->data.empty()) return FALSE;
  if (data) *data = slot->data.data();
  if (size_bytes) *size_bytes = slot->data.size() * sizeof(float);
  return TRUE;
}

guint tessik_processor_get_num_3d_textures(TessikProcessor* proc) {
  return proc ? static_cast<guint>(proc->textures_3d.size()) : 0;
}

gboolean tessik_processor_get_3d_texture_info(TessikProcessor* proc, guint index, const char** sampler_name,
                                              guint* edge, guint* filter) {
  const Texture3DSlot* slot = proc ? slot_at(proc->textures_3d, index) : nullptr;
  if (slot == nullptr) return FALSE;
  if (sampler_name) *sampler_name = slot->sampler_name.c_str();
  if (edge) *edge = slot->edge;
  if (filter) *filter = slot->filter;
  return TRUE;
}

gboolean tessik_processor_get_3d_texture_data(TessikProcessor* proc, guint index, const float** data,
                                              gsize* size_bytes) {
  const Texture3DSlot* slot = proc ? slot_at(proc->textures_3d, index) : nullptr;
  if (slot == nullptr || slot->data.empty()) return FALSE;
  if (data) *data = slot->data.data();
  if (size_bytes) *size_bytes = slot->data.size() * sizeof(float);
  return TRUE;
}

// This and the other 3dlut getters are shortcuts to the first 3D texture of the OpenColorIO
// shader. The baked semantic LUT is separate and has its own getters.
gboolean tessik_processor_has_3dlut(TessikProcessor* proc) { return proc && !proc->textures_3d.empty(); }

guint tessik_processor_get_3dlut_size(TessikProcessor* proc) {
  return proc && !proc->textures_3d.empty() ? proc->textures_3d.front().edge : 0;
}

gboolean tessik_processor_get_3dlut_data(TessikProcessor* proc, const float** data, gsize* size_bytes) {
  return tessik_processor_get_3d_texture_data(proc, 0, data, size_bytes);
}

const char* tessik_processor_get_lut_texture_name(TessikProcessor* proc) {
  return proc && !proc->textures_3d.empty() ? proc->textures_3d.front().sampler_name.c_str() : nullptr;
}

// Falls back to linear when there is no processor or no 3D texture.
guint tessik_processor_get_3dlut_interpolation(TessikProcessor* proc) {
  return proc && !proc->textures_3d.empty() ? proc->textures_3d.front().filter : kGlLinear;
}

guint tessik_processor_get_num_uniforms(TessikProcessor* proc) {
  return proc ? static_cast<guint>(proc->uniforms.size()) : 0;
}

gboolean tessik_processor_get_uniform_info(TessikProcessor* proc, guint index, const char** name, guint* count) {
  const UniformSlot* slot = proc ? slot_at(proc->uniforms, index) : nullptr;
  if (slot == nullptr) return FALSE;
  if (name) *name = slot->name.c_str();
  if (count) *count = slot->count;
  return TRUE;
}

// Sets the output to NULL on failure, unlike the texture data getters. The number of floats behind
// the pointer is the count from tessik_processor_get_uniform_info.
gboolean tessik_processor_get_uniform_data(TessikProcessor* proc, guint index, const float** data) {
  const UniformSlot* slot = proc ? slot_at(proc->uniforms, index) : nullptr;
  if (slot == nullptr || slot->data.empty()) {
    if (data) *data = nullptr;
    return FALSE;
  }
  if (data) *data = slot->data.data();
  return TRUE;
}

gboolean tessik_processor_has_semantic_lut(TessikProcessor* proc) { return proc && proc->semantic_present; }

guint tessik_processor_get_semantic_lut_size(TessikProcessor* proc) { return proc ? proc->semantic_size : 0; }

gboolean tessik_processor_semantic_lut_is_float32(TessikProcessor* proc) {
  return proc && proc->semantic_float32;
}

// Clears both outputs first, so they are well defined on every return. The samples are RGB with
// red varying fastest, and the pointer lasts while this processor keeps its LUT, even if the cache
// has evicted the entry.
gboolean tessik_processor_get_semantic_lut_data(TessikProcessor* proc, const float** data, gsize* size_bytes) {
  if (data) *data = nullptr;
  if (size_bytes) *size_bytes = 0;
  if (!proc || !proc->semantic_present || !proc->semantic_data || proc->semantic_data->empty()) return FALSE;
  if (data) *data = proc->semantic_data->data();
  if (size_bytes) *size_bytes = proc->semantic_data->size() * sizeof(float);
  return TRUE;
}

// NULL means that no LUT was baked, since the name is set and cleared together with the samples.
const char* tessik_processor_get_semantic_lut_texture_name(TessikProcessor* proc) {
  return proc ? c_or_null(proc->semantic_texture_name) : nullptr;
}

}  // extern "C"
