// Shared fixtures for the tessikconvert tests: a headless GL display, real
// pipelines through appsrc/appsink, a capture of the element's log lines and
// small OpenColorIO configs written at run time.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gl/egl/gstgldisplay_egl_device.h>
#include <gst/gl/gl.h>
#include <gst/gst.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tessik_test {

// Lines logged in the "tessikconvert" category since the last clear.
class LogCapture {
 public:
  // The capture is built on the first call, which init_gstreamer() makes right after gst_init();
  // calling it sooner would touch the debug system before GStreamer is up.
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // Returns a copy taken under the lock, so contains() and count() can search it while streaming
  // threads go on logging.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& needle) {
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
  // Counts matching lines, not matches: a line that holds the needle twice adds one.
  int count(const std::string& needle) {
    int n = 0;
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) ++n;
    }
    return n;
  }

 private:
  LogCapture() {
    gst_debug_set_active(TRUE);
    gst_debug_set_threshold_for_name("tessikconvert", GST_LEVEL_DEBUG);
    gst_debug_add_log_function(&LogCapture::log, this, nullptr);
  }
  static void log(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar*, gint, GObject*,
                  GstDebugMessage* message, gpointer user_data) {
    // GStreamer hands a log function the messages of all categories that pass their thresholds, so
    // other categories are dropped here, before the mutex is taken.
    if (g_strcmp0(gst_debug_category_get_name(category), "tessikconvert") != 0) return;
    auto* self = static_cast<LogCapture*>(user_data);
    const gchar* text = gst_debug_message_get(message);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(text ? text : "");
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Safe to call from several places, since the body runs once per process. The registry variable is
// set before gst_init(), which reads it, and FALSE keeps a value already in the environment.
// Removing the default log function keeps the debug lines off stderr, so they end up in LogCapture
// alone.
inline void init_gstreamer() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_setenv("GST_REGISTRY_FORK", "no", FALSE);
    gst_init(nullptr, nullptr);
    gst_debug_remove_log_function(gst_debug_log_default);
    LogCapture::instance();
  });
}

// GL on the first EGL device (llvmpipe here), without any window system.
inline GstGLDisplay* headless_display() {
  // One display serves the whole process. The static keeps its reference until exit, so callers
  // borrow the pointer and must not unref it.
  static GstGLDisplay* display = nullptr;
  static std::once_flag once;
  std::call_once(once, [] {
    init_gstreamer();
    display = GST_GL_DISPLAY(gst_gl_display_egl_device_new(0));
  });
  return display;
}

// A sync handler runs on the thread that posts the message, so the element has its display by the
// time its post call returns. Answering later from a bus poll would be too late for it. Passing
// each message on leaves errors queued for Pipeline::has_error().
inline GstBusSyncReply answer_gl_context(GstBus*, GstMessage* msg, gpointer) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_NEED_CONTEXT) {
    const gchar* type = nullptr;
    gst_message_parse_context_type(msg, &type);
    if (g_strcmp0(type, GST_GL_DISPLAY_CONTEXT_TYPE) == 0) {
      GstContext* ctx = gst_context_new(GST_GL_DISPLAY_CONTEXT_TYPE, TRUE);
      gst_context_set_gl_display(ctx, headless_display());
      gst_element_set_context(GST_ELEMENT(GST_MESSAGE_SRC(msg)), ctx);
      gst_context_unref(ctx);
    }
  }
  return GST_BUS_PASS;
}

// The data is a plain copy that outlives the pipeline. The two strings stay empty when the caps
// carry no such field.
struct Frame {
  std::vector<uint8_t> data;
  int width = 0;
  int height = 0;
  std::string format;
  std::string colorimetry;
};

// appsrc ! glupload ! tessikconvert <props> ! <out caps in GL memory> ! gldownload ! appsink
class Pipeline {
 public:
  Pipeline(const std::string& in_format, int width, int height, const std::string& element_props,
           const std::string& out_format) {
    // Comes first because it also initialises GStreamer, which gst_parse_launch() needs.
    headless_display();
    const std::string desc =
        "appsrc name=src format=time caps=video/x-raw,format=" + in_format + ",width=" + std::to_string(width) +
        ",height=" + std::to_string(height) +
        ",framerate=25/1 ! glupload ! tessikconvert name=tessik " + element_props +
        " ! video/x-raw(memory:GLMemory),format=" + out_format + " ! gldownload ! video/x-raw,format=" + out_format +
        " ! appsink name=sink sync=false";
    GError* error = nullptr;
    // The parser can return a pipeline and still set an error, so parse_error() may hold text
    // while ok() is true. With no pipeline the constructor stops early and leaves the element
    // pointers null; check ok() before calling process() or restart().
    pipeline_ = gst_parse_launch(desc.c_str(), &error);
    if (error != nullptr) {
      parse_error_ = error->message;
      g_clear_error(&error);
    }
    if (pipeline_ == nullptr) return;
    GstBus* bus = gst_element_get_bus(pipeline_);
    // Must be in place before the change to PLAYING below, because the GL elements ask for their
    // display while they change state.
    gst_bus_set_sync_handler(bus, answer_gl_context, nullptr, nullptr);
    gst_object_unref(bus);
    // Each lookup by name returns a new reference, which the destructor gives back.
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    element_ = gst_bin_get_by_name(GST_BIN(pipeline_), "tessik");
    width_ = width;
    height_ = height;
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Pipeline() {
    // The NULL state stops the streaming threads and must be reached before the last references
    // go; GStreamer elements may not be disposed of while running.
    if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (src_) gst_object_unref(src_);
    if (sink_) gst_object_unref(sink_);
    if (element_) gst_object_unref(element_);
    if (pipeline_) gst_object_unref(pipeline_);
  }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Down to NULL (the GL context goes away) and back to PLAYING.
  void restart() {
    // The frame clock pts_ is not reset, so timestamps go on from where they were: after two
    // frames the next one is still stamped 80 ms.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }

  bool ok() const { return pipeline_ != nullptr && src_ && sink_ && element_; }
  const std::string& parse_error() const { return parse_error_; }
  GstElement* element() const { return element_; }

  // Pushes one frame and waits for it at the sink; none on a flow error or timeout.
  std::optional<Frame> process(const std::vector<uint8_t>& bytes) {
    // The bytes are copied, so the caller's vector may change or go away after the call. Frames
    // are stamped 40 ms apart (one second / 25), starting at 0.
    GstBuffer* buf = gst_buffer_new_memdup(bytes.data(), bytes.size());
    GST_BUFFER_PTS(buf) = pts_;
    GST_BUFFER_DURATION(buf) = GST_SECOND / 25;
    pts_ += GST_SECOND / 25;
    // The push takes ownership of the buffer whatever it returns, so there is no unref on the
    // failure path.
    if (gst_app_src_push_buffer(GST_APP_SRC(src_), buf) != GST_FLOW_OK) return std::nullopt;
    // Waiting is split into at most 300 pulls of 100 ms so that a bus error ends it early. The sum
    // counts pulls rather than real time, since a pull returns at once when the sink is at end of
    // stream.
    const GstClockTime deadline = 30 * GST_SECOND;
    GstClockTime waited = 0;
    const GstClockTime step = 100 * GST_MSECOND;
    while (waited < deadline) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), step);
      // The sample is looked at before the bus, so a frame that did arrive is returned even if an
      // error is queued as well.
      if (sample != nullptr) return to_frame(sample);
      if (has_error()) return std::nullopt;
      waited += step;
    }
    return std::nullopt;
  }

  // The first error posted on the bus, if any.
  bool has_error() {
    // Popping removes the message from the bus, so its text is kept here and later calls still
    // answer true. Nothing clears it, not even restart().
    if (!error_text_.empty()) return true;
    GstBus* bus = gst_element_get_bus(pipeline_);
    GstMessage* msg = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (msg == nullptr) return false;
    GError* err = nullptr;
    gst_message_parse_error(msg, &err, nullptr);
    error_text_ = err ? err->message : "error";
    g_clear_error(&err);
    gst_message_unref(msg);
    return true;
  }
  const std::string& error_text() const { return error_text_; }

 private:
  // Takes over the caller's sample reference and drops it at the end. Caps and buffer are only
  // borrowed from the sample, so everything is copied out first.
  static Frame to_frame(GstSample* sample) {
    Frame f;
    GstCaps* caps = gst_sample_get_caps(sample);
    GstStructure* s = gst_caps_get_structure(caps, 0);
    gst_structure_get_int(s, "width", &f.width);
    gst_structure_get_int(s, "height", &f.height);
    if (const char* fmt = gst_structure_get_string(s, "format")) f.format = fmt;
    if (const char* c = gst_structure_get_string(s, "colorimetry")) f.colorimetry = c;
    GstBuffer* buf = gst_sample_get_buffer(sample);
    GstMapInfo map;
    gst_buffer_map(buf, &map, GST_MAP_READ);
    // Takes the whole mapped size, so any row padding in the buffer is part of the data.
    f.data.assign(map.data, map.data + map.size);
    gst_buffer_unmap(buf, &map);
    gst_sample_unref(sample);
    return f;
  }

  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  GstElement* sink_ = nullptr;
  GstElement* element_ = nullptr;
  GstClockTime pts_ = 0;
  int width_ = 0;
  int height_ = 0;
  std::string parse_error_;
  std::string error_text_;
};

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp() replaces the X characters in place.
    char tmpl[] = "/tmp/tessik-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw on a failed removal, as a destructor must
    // not.
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name, const std::string& content) const {
    const std::string p = path_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the content is flushed before
    // the path is handed out. An existing file of that name is overwritten.
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A 3D .cube LUT of edge n, out = f(in) with red fastest.
template <typename F>
std::string cube_lut(int n, F f) {
  std::string s = "TITLE \"tessik test\"\nLUT_3D_SIZE " + std::to_string(n) + "\n";
  char line[128];
  for (int b = 0; b < n; ++b) {
    for (int g = 0; g < n; ++g) {
      for (int r = 0; r < n; ++r) {
        // Grid indices are scaled to 0..1, so n must be at least 2. With n = 3, index 1 gives 0.5,
        // and the file holds 27 rows.
        float in[3] = {r / float(n - 1), g / float(n - 1), b / float(n - 1)};
        float out[3];
        f(in, out);
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", out[0], out[1], out[2]);
        s += line;
      }
    }
  }
  return s;
}

// A small OCIO v2.1 config: scene-linear reference, an sRGB-like and a
// gamma 2.2 encoding, a matrix space, a 3D LUT space, two displays and a look.
inline std::string test_config(const std::string& cube_file) {
  // The text is YAML, so its indentation matters, and cube_file is pasted in unquoted as the LUT's
  // path. Values worth knowing in tests: the rows of the "wide" matrix each sum to 1, so neutral
  // greys pass unchanged, and the "warm" look turns linear 0.5 grey into 0.56, 0.5, 0.415.
  return R"(ocio_profile_version: 2.1

name: tessik-test
description: Config written by the tessikconvert tests
search_path: "."

roles:
  default: linear
  scene_linear: linear
  color_picking: srgb
  data: raw

file_rules:
  - !<Rule> {name: Default, colorspace: default}

displays:
  sRGB:
    - !<View> {name: Display, colorspace: srgb}
    - !<View> {name: Raw, colorspace: raw}
  Gamma22:
    - !<View> {name: Display, colorspace: gamma22}

active_displays: []
active_views: []

looks:
  - !<Look>
    name: warm
    process_space: linear
    description: Warmer balance
    transform: !<CDLTransform> {slope: [1.1, 1.0, 0.85], offset: [0.01, 0, -0.01]}

colorspaces:
  - !<ColorSpace>
    name: linear
    family: scene
    description: Scene-linear reference
    encoding: scene-linear
    categories: [file-io, working-space]
    aliases: [lin, scene]

  - !<ColorSpace>
    name: srgb
    family: display
    description: sRGB-like encoding
    encoding: sdr-video
    from_scene_reference: !<ExponentWithLinearTransform> {gamma: 2.4, offset: 0.055, direction: inverse}

  - !<ColorSpace>
    name: gamma22
    family: display
    description: Pure 2.2 power encoding
    encoding: sdr-video
    from_scene_reference: !<ExponentTransform> {value: 2.2, style: pass_thru, direction: inverse}

  - !<ColorSpace>
    name: wide
    family: scene
    description: Linear with other primaries
    encoding: scene-linear
    from_scene_reference: !<MatrixTransform> {matrix: [0.8, 0.15, 0.05, 0, 0.05, 0.9, 0.05, 0, 0.02, 0.08, 0.9, 0, 0, 0, 0, 1]}

  - !<ColorSpace>
    name: graded
    family: scene
    description: Through a 3D LUT
    encoding: sdr-video
    from_scene_reference: !<FileTransform> {src: )" +
         cube_file + R"(, interpolation: tetrahedral}

  - !<ColorSpace>
    name: raw
    family: utility
    description: Data
    isdata: true
)";
}

}  // namespace tessik_test
