// The GL chain around tessikconvert, the plug-in loader and the headless GL
// display.
#include <fmt/format.h>
#include <gst/gl/egl/gstgldisplay_egl_device.h>
#include <gst/gl/gl.h>
#include <gst/video/video.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "zentor/colour/ocio.h"
#include "zentor/core/log.h"

namespace zentor::colour {

namespace {

namespace fs = std::filesystem;

// Returns the path as valid UTF-8, with any invalid bytes replaced, so the text can go into logs
// and messages. The GLib string is copied before it is freed.
std::string path_text(const fs::path& p) {
  gchar* valid = g_utf8_make_valid(p.c_str(), -1);
  std::string out = valid;
  g_free(valid);
  return out;
}

bool is_file(const fs::path& p) {
  // The error_code overload makes a missing or unreachable path count as "no file" instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The plug-in file name of this platform.
std::string plugin_file_name() { return std::string("libgsttessikconvert.") + G_MODULE_SUFFIX; }

// Whether GStreamer GL opens a context on the display it finds by itself.
bool display_works(GstGLDisplay* display) {
  GstGLContext* context = nullptr;
  GError* err = nullptr;
  // Creating the context object alone proves little, so the second call really opens it. The
  // second call runs only when the first succeeded, which keeps err unset on entry.
  bool ok = gst_gl_display_create_context(display, nullptr, &context, &err) && context &&
            gst_gl_context_create(context, nullptr, &err);
  if (err) g_error_free(err);
  if (context) {
    // Only a context that was really opened has to be destroyed; the object reference is dropped
    // in both cases.
    if (ok) gst_gl_context_destroy(context);
    gst_object_unref(context);
  }
  return ok;
}

// The worker's own display, or nothing when GStreamer GL has one of its own.
GstGLDisplay* headless_display() {
  // Null means "leave GStreamer alone" and covers two outcomes: the default display works, or
  // there is no EGL device either. The decision is made on the first call and holds for the whole
  // process.
  static GstGLDisplay* display = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    GstGLDisplay* own = gst_gl_display_new();
    bool usable = own && display_works(own);
    // The trial display is released whatever the outcome; when it works, the elements find such a
    // display by themselves.
    if (own) gst_object_unref(own);
    if (usable) return;
    GstGLDisplayEGLDevice* device = gst_gl_display_egl_device_new(0);
    if (!device) {
      log::line("[native-worker] [colour] No GL display available (no window system and no EGL device)");
      return;
    }
    display = GST_GL_DISPLAY(device);  // kept for the life of the process
    log::line("[native-worker] [colour] No window-system GL display; using the first EGL device");
  });
  return display;
}

}  // namespace

// Does nothing when no display of the worker's own is needed, so callers need not check first.
void provide_gl_display(GstElement* element) {
  GstGLDisplay* display = headless_display();
  if (!display || !element) return;
  // TRUE makes the context persistent, so the element keeps it when it goes back to the NULL
  // state.
  GstContext* context = gst_context_new(GST_GL_DISPLAY_CONTEXT_TYPE, TRUE);
  gst_context_set_gl_display(context, display);
  gst_element_set_context(element, context);
  gst_context_unref(context);
}

// Only the first call does any work. Its result is kept for the process: a later call with another
// path loads nothing, and a failure is returned again on each call without a retry.
Result<void> ensure_tessik_plugin(const std::string& plugin_path) {
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [&] {
    // When the factory is already registered, the given path is not looked at.
    if (GstElementFactory* f = gst_element_factory_find("tessikconvert")) {
      gst_object_unref(f);
      return;
    }
    if (!is_file(plugin_path)) {
      failure = fmt::format("tessikconvert plugin not found at {}", plugin_path);
      return;
    }
    GError* err = nullptr;
    GstPlugin* plugin = gst_plugin_load_file(plugin_path.c_str(), &err);
    if (!plugin) {
      failure = fmt::format("Failed to load tessikconvert from {}: {}", plugin_path, err ? err->message : "unknown error");
      if (err) g_error_free(err);
      return;
    }
    gst_object_unref(plugin);
    log::linef("[native-worker] [colour] Loaded tessikconvert from {}", plugin_path);
  });
  if (failure) return Error(*failure);
  return ok();
}

// Looks at the environment variable first, then searches upwards from the directory of the running
// executable. The first file that exists wins.
std::optional<std::string> resolve_tessik_plugin_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;

  const std::string file = plugin_file_name();
  // The variable may name the plug-in file itself or the directory that holds it. A value that
  // matches neither is passed over and the search goes on.
  if (const char* env = g_getenv("ZENTOR_TESSIK_PLUGIN_PATH")) {
    fs::path p(env);
    if (is_file(p)) return path_text(p);
    if (is_file(p / file)) return path_text(p / file);
  }

  // Tried in this order within each directory, so a bundled GStreamer folder wins over a plain lib
  // folder next to it, which "." stands for.
  static const char* const kRoots[] = {
      "frameworks/GStreamer.framework/Versions/1.0", "GStreamer.framework/Versions/1.0",
      "frameworks/GStreamer.msvc",                   "GStreamer-msvc",
      "frameworks/GStreamer.linux",                  "GStreamer-linux",
      ".",
  };
  // For an executable /opt/z/bin/worker the directories are /opt/z/bin, /opt/z, /opt and then /.
  // At /opt/z the "." entry yields /opt/z/lib/gstreamer-1.0-ocio/ plus the file name, with the dot
  // removed by lexically_normal.
  for (fs::path dir = exe.parent_path();; dir = dir.parent_path()) {
    for (const char* root : kRoots) {
      fs::path candidate = (dir / root / "lib" / "gstreamer-1.0-ocio" / file).lexically_normal();
      if (is_file(candidate)) return path_text(candidate);
    }
    // The parent of the root is the root itself, so the loop ends after the root has been searched
    // too.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace zentor::colour

namespace zentor::colour::ocio {

namespace {

// Finds the bits per component from a format name, ignoring case and surrounding white space. "
// v210 " becomes "V210" and gives 10; "I420_10LE" gives 10 through its suffix. A blank name or one
// that matches nothing counts as 8.
int format_depth(const std::string& name) {
  std::string n;
  auto begin = name.find_first_not_of(" \t\r\n\f\v");
  auto end = name.find_last_not_of(" \t\r\n\f\v");
  n.clear();
  if (begin != std::string::npos) {
    for (char c : name.substr(begin, end - begin + 1)) n.push_back(g_ascii_toupper(c));
  }
  // The lists hold the names whose depth the "_10LE" and "_12LE" style suffixes do not reveal,
  // such as "P012_LE". Entries must be upper case, because the name is upper-cased before the
  // comparison.
  static const char* const k16[] = {"RGBA64_LE", "RGBA64_BE", "ARGB64",    "ARGB64_LE", "ARGB64_BE", "BGRA64_LE",
                                    "BGRA64_BE", "ABGR64_LE", "ABGR64_BE", "AYUV64",    "P016_LE",   "P016_BE",
                                    "Y444_16LE", "Y444_16BE", "GBR_16LE",  "GBR_16BE"};
  static const char* const k12[] = {"P012_LE", "P012_BE", "Y212_LE", "Y212_BE", "Y412_LE", "Y412_BE"};
  static const char* const k10[] = {"Y210", "Y410", "V210", "R210", "RGB10A2_LE", "BGR10A2_LE"};
  auto in = [&n](const auto& list) { return std::find(std::begin(list), std::end(list), n) != std::end(list); };
  auto has = [&n](const char* part) { return n.find(part) != std::string::npos; };
  if (in(k16)) return 16;
  if (has("_12LE") || has("_12BE") || in(k12)) return 12;
  if (has("_10LE") || has("_10BE") || in(k10)) return 10;
  return 8;
}

// An empty name lets GStreamer generate one. The floating reference is sunk, so the ElementRef
// owns a full reference even before the element enters a bin.
Result<ElementRef> make(const char* factory, const std::string& name, const std::string& error) {
  GstElement* e = gst_element_factory_make(factory, name.empty() ? nullptr : name.c_str());
  if (!e) return Error(error);
  return ElementRef(GST_ELEMENT(gst_object_ref_sink(e)));
}

// Without an error text of its own, a failure reports the default message with the element name.
// If the caps do not parse, the new filter is released on return.
Result<ElementRef> make_capsfilter(const std::string& name, const std::string& caps_text,
                                   std::optional<std::string> error) {
  auto filter = make("capsfilter", name,
                     error ? *error : fmt::format("Failed to create element from factory name capsfilter ({})", name));
  if (!filter) return filter;
  GstCaps* caps = gst_caps_from_string(caps_text.c_str());
  if (!caps) return Error(fmt::format("Failed to parse caps {}", caps_text));
  g_object_set(filter.value().get(), "caps", caps, nullptr);
  gst_caps_unref(caps);
  return filter;
}

std::string plain_caps(const std::string& format) {
  return fmt::format("video/x-raw(memory:GLMemory),format={},texture-target=2D", format);
}
// Differs from the plain caps only by pinning square pixels.
std::string packed_caps(const std::string& format) {
  return fmt::format("video/x-raw(memory:GLMemory),format={},texture-target=2D,pixel-aspect-ratio=1/1", format);
}

// Puts the side in front of the property names, so "input" sets input-range, input-matrix and
// input-bit-depth. The first two are enums, set from text by their nicks.
void apply_packing(GstElement* e, const char* side, const FusedPacking& p) {
  std::string prefix(side);
  gst_util_set_object_arg(G_OBJECT(e), (prefix + "-range").c_str(), p.range == FusedRange::Full ? "full" : "limited");
  gst_util_set_object_arg(G_OBJECT(e), (prefix + "-matrix").c_str(),
                          p.matrix == FusedMatrix::Bt2020 ? "bt2020" : "bt709");
  // g_object_set is variadic and reads the value by the property's type, hence the explicit cast
  // to guint.
  g_object_set(e, (prefix + "-bit-depth").c_str(), static_cast<guint>(p.bit_depth), nullptr);
}

// The failure texts of one chain shape.
struct ShapeTexts {
  const char* upload;
  const char* glconvert;
  // The two optional texts may stay empty: make_capsfilter then falls back to its default message.
  std::optional<std::string> in_caps;
  const char* tessik;
  std::optional<std::string> out_caps;
  const char* download;
};

}  // namespace

// Chooses an RGB texture format deep enough for the output. A known output takes the larger of its
// stated depth and the depth of its format: 8 bits with "v210" gives 10 and so RGB10A2_LE, while
// 12 bits gives RGBA64_LE. When the output is not known, output_bit_depth is ignored and the
// format alone decides, with RGBA if there is none.
std::string working_gl_format(bool output_known, std::uint8_t output_bit_depth,
                              const std::optional<std::string>& output_format) {
  int depth = 8;
  if (output_known) {
    depth = std::max<int>(output_bit_depth, output_format ? format_depth(*output_format) : 0);
  } else {
    if (!output_format) return "RGBA";
    depth = format_depth(*output_format);
  }
  if (depth > 10) return "RGBA64_LE";
  if (depth == 10) return "RGB10A2_LE";
  return "RGBA";
}

// Sets one kind of transform by precedence: identity, then a LUT file, then the config with its
// colour spaces. The range operations come before that choice and so apply to all three.
void apply_transform_properties(GstElement* e, const OcioTransform& t) {
  auto set_text = [e](const char* prop, const std::optional<std::string>& v) {
    if (v) g_object_set(e, prop, v->c_str(), nullptr);
  };
  if (!t.range_operations.empty()) {
    // Joined with commas in the order given.
    std::string ops;
    for (auto op : t.range_operations) {
      if (!ops.empty()) ops += ",";
      ops += range_operation_text(op);
    }
    g_object_set(e, "range-operations", ops.c_str(), nullptr);
    g_object_set(e, "range-bit-depth", static_cast<guint>(t.range_bit_depth.value_or(0)), nullptr);
  }
  // The early return leaves the LUT, config and bake properties at their defaults.
  if (t.identity) {
    g_object_set(e, "identity", TRUE, nullptr);
    return;
  }
  if (t.lut_file_path) {
    g_object_set(e, "file", t.lut_file_path->c_str(), nullptr);
    return;
  }
  set_text("config", t.config_path);
  set_text("src", t.source_color_space);
  // A source display counts only together with its view; one without the other is ignored.
  if (t.source_display && t.source_view) {
    set_text("src-display", t.source_display);
    set_text("src-view", t.source_view);
  }
  // A complete display and view pair takes the place of the destination colour space, which is
  // then not set at all.
  if (t.display && t.view) {
    set_text("display", t.display);
    set_text("view", t.view);
  } else {
    set_text("dst", t.destination_color_space);
  }
  set_text("egress-colorspace", t.egress_color_space);
  set_text("look", t.look);
  if (t.fast_render) {
    g_object_set(e, "bake", TRUE, nullptr);
    // Without a size the element keeps its own default; build_ocio_chain has already checked the
    // range of a given one.
    if (t.fast_render_lut_size) g_object_set(e, "bake-size", static_cast<guint>(*t.fast_render_lut_size), nullptr);
  }
}

// Combines range and matrix from the packing with transfer and primaries from the descriptor's ISO
// codes. Limited range, Bt709 and code 1 for both others give "bt709". A null text from GStreamer
// becomes an empty string.
std::string packed_output_colorimetry(const FusedPacking& packing, const OutputPixelDescriptor& descriptor) {
  GstVideoColorimetry c{};
  c.range = packing.range == FusedRange::Full ? GST_VIDEO_COLOR_RANGE_0_255 : GST_VIDEO_COLOR_RANGE_16_235;
  c.matrix = packing.matrix == FusedMatrix::Bt2020 ? GST_VIDEO_COLOR_MATRIX_BT2020 : GST_VIDEO_COLOR_MATRIX_BT709;
  c.transfer = gst_video_transfer_function_from_iso(descriptor.transfer);
  c.primaries = gst_video_color_primaries_from_iso(descriptor.primaries);
  gchar* text = gst_video_colorimetry_to_string(&c);
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

Result<ElementRef> build_output_colorimetry_setter(const FusedPacking& packing,
                                                   const OutputPixelDescriptor& descriptor) {
  std::string caps_text = fmt::format("video/x-raw,colorimetry={}", packed_output_colorimetry(packing, descriptor));
  GstCaps* caps = gst_caps_from_string(caps_text.c_str());
  if (!caps) return Error(fmt::format("Failed to parse caps {}", caps_text));
  auto setter = make("capssetter", "", "Failed to create capssetter for the output colorimetry");
  // Join with replace off merges the colorimetry into the caps passing through and keeps their
  // other fields. The element relabels the stream and does not convert pixels.
  if (setter) g_object_set(setter.value().get(), "caps", caps, "join", TRUE, "replace", FALSE, nullptr);
  // Reached whether or not the element was made; the property holds its own reference.
  gst_caps_unref(caps);
  return setter;
}

// Returns the elements in link order, named with the suffix but neither added to a bin nor linked.
// The first failure drops everything made so far.
Result<std::vector<ElementRef>> build_ocio_chain(const std::string& suffix, const OcioTransform& t,
                                                 bool output_known, std::uint8_t output_bit_depth,
                                                 const std::optional<std::string>& output_format) {
  // Must come first: the tessikconvert factory can only be found once the plug-in is registered.
  if (auto loaded = ensure_tessik_plugin(t.plugin_path); !loaded) return loaded.error();
  // The element takes baked LUT edges of 8 to 129 only; refuse others before
  // anything is built.
  if (t.fast_render && t.fast_render_lut_size && (*t.fast_render_lut_size < 8 || *t.fast_render_lut_size > 129)) {
    return Error(fmt::format("ocioTransform.fastRenderLutSize must be between 8 and 129 (got {})",
                             *t.fast_render_lut_size));
  }

  const std::string working = working_gl_format(output_known, output_bit_depth, output_format);
  // Picks one of three shapes: packed input, packed output only, or plain RGB on both sides.
  // Ingress decides when both are set, and the egress packing is then still applied further down.
  const bool packed_in = t.fused_ingress.has_value();
  const bool packed_out = !packed_in && t.fused_egress.has_value();
  ShapeTexts texts;
  if (packed_in) {
    // The converter text is null because this shape builds no glcolorconvert. make takes its text
    // as a std::string, so the null must not reach it.
    texts = {"Failed to create glupload for fused OCIO", nullptr, "Failed to create fused OCIO input capsfilter",
             "Failed to create fused tessikconvert (is the sidecar plugin loaded?)",
             "Failed to create fused OCIO output capsfilter", "Failed to create gldownload for fused OCIO"};
  } else if (packed_out) {
    texts = {"Failed to create glupload for packed-egress OCIO",
             "Failed to create RGB GL converter for packed-egress OCIO",
             std::nullopt,
             "Failed to create packed-egress tessikconvert",
             std::nullopt,
             "Failed to create gldownload for packed-egress OCIO"};
  } else {
    texts = {"Failed to create glupload for OCIO", "Failed to create glcolorconvert for OCIO",
             "Failed to create OCIO input capsfilter",
             "Failed to create tessikconvert (is the sidecar plugin loaded?)", std::nullopt,
             "Failed to create gldownload for OCIO"};
  }

  std::vector<ElementRef> chain;
  auto push = [&chain](Result<ElementRef> r) -> Result<void> {
    if (!r) return r.error();
    chain.push_back(std::move(r.value()));
    return ok();
  };
// The do/while wrapper makes the macro a single statement, which the unbraced "if" before the
// glcolorconvert push relies on.
#define ZENTOR_PUSH(expr)                   \
  do {                                      \
    if (auto pushed = push(expr); !pushed) { \
      return pushed.error();                \
    }                                       \
  } while (0)

  // Packed input skips both converters, since turning it into RGB would undo the layout that
  // tessikconvert is told to unpack.
  if (!packed_in) {
    ZENTOR_PUSH(make("videoconvert", "ociovcin_" + suffix, "Failed to create OCIO input compatibility converter"));
  }
  ZENTOR_PUSH(make("glupload", "ocioupload_" + suffix, texts.upload));
  if (!packed_in) ZENTOR_PUSH(make("glcolorconvert", "ocioglconvert_" + suffix, texts.glconvert));
  // Packed input fixes the ingress format itself; the other two shapes feed tessikconvert the
  // working RGB format.
  std::string in_caps = packed_in    ? packed_caps(std::string(fused_format_text(t.fused_ingress->format)))
                        : packed_out ? packed_caps(working)
                                     : plain_caps(working);
  ZENTOR_PUSH(make_capsfilter("ociovcin_caps_" + suffix, in_caps, texts.in_caps));

  auto tessik = make("tessikconvert", "tessik_" + suffix, texts.tessik);
  if (!tessik) return tessik.error();
  apply_transform_properties(tessik.value().get(), t);
  if (packed_in) apply_packing(tessik.value().get(), "input", *t.fused_ingress);
  // Tests the egress itself and not packed_out, so a chain that is packed on both sides gets its
  // output packing as well.
  if (t.fused_egress) apply_packing(tessik.value().get(), "output", *t.fused_egress);
  chain.push_back(std::move(tessik.value()));

  // The plain shape pins no output caps. Packed input without an egress packing comes out in the
  // working format.
  if (packed_in || packed_out) {
    std::string out_format = t.fused_egress ? std::string(fused_format_text(t.fused_egress->format)) : working;
    ZENTOR_PUSH(make_capsfilter("ocioout_caps_" + suffix, packed_caps(out_format), texts.out_caps));
    // The colorimetry is written only when a descriptor supplies the transfer and primaries codes.
    if (t.fused_egress && t.output_pixel_descriptor) {
      ZENTOR_PUSH(build_output_colorimetry_setter(*t.fused_egress, *t.output_pixel_descriptor));
    }
  }
  // Brings the frames back to system memory for the elements after the chain.
  ZENTOR_PUSH(make("gldownload", "ociodown_" + suffix, texts.download));
#undef ZENTOR_PUSH

  // Every GL element shares the worker's display where the platform has none.
  for (auto& e : chain) {
    GstElementFactory* f = gst_element_get_factory(e.get());
    std::string name = f ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f)) : "";
    // Matches by factory name: glupload, glcolorconvert, gldownload and tessikconvert get the
    // display, while videoconvert, capsfilter and capssetter do not need one.
    if (name.rfind("gl", 0) == 0 || name == "tessikconvert") colour::provide_gl_display(e.get());
  }
  return chain;
}

}  // namespace zentor::colour::ocio
