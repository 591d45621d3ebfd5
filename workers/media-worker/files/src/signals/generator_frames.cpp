// Pictures a generator stream prepares once instead of drawing per frame:
// the still of a static videotestsrc pattern, handed out again for every
// frame from a pool of buffers that already hold it, and the glyphs of the
// burnt-in timecode, rendered once by GStreamer's own text overlay and
// blended per frame.
#include <fmt/format.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <algorithm>
#include <cstring>

#include "generator_internal.h"
#include "zentor/core/log.h"

namespace zentor::generator {

namespace {

// The position of a character here is its glyph index everywhere below: '7' is glyph 7 and ':' is
// glyph 10. The string, kGlyphCount and the order in which TcGlyphs::render draws have to stay in
// step.
constexpr const char* kGlyphChars = "0123456789:";
constexpr std::size_t kGlyphCount = 11;
// Longest timecode text drawn (HH:MM:SS:FF is 11 characters).
constexpr std::size_t kMaxTcChars = 16;

// Key of the mark that frame() puts on a pool buffer once the whole picture has been copied into
// it. The mark stays with the buffer when it goes back to the pool, which is how a reused buffer
// is told from a new one.
GQuark filled_quark() {
  static const GQuark q = g_quark_from_static_string("zentor-generator-still-filled");
  return q;
}

// The two element pointers hold no reference, so they are valid only as long as `pipeline` is.
// appsrc stays null for a pipeline text without an element named "src".
struct ParsedPipeline {
  ElementPtr pipeline;
  GstElement* appsrc = nullptr;  // owned by the pipeline
  GstElement* appsink = nullptr;
};

// Builds a pipeline from its text and finds its ends by the names "src" and "sink". Only the sink
// is required here, since the videotestsrc pipeline has no appsrc; a caller that pushes buffers
// checks appsrc itself.
Result<ParsedPipeline> launch(const std::string& text) {
  GError* err = nullptr;
  GstElement* p = gst_parse_launch(text.c_str(), &err);
  if (err) {
    std::string msg = err->message;
    g_error_free(err);
    // The parser can report an error and still return a partly built pipeline, so the error alone
    // decides and the partial result is released.
    if (p) gst_object_unref(p);
    return Error(msg);
  }
  if (!p) return Error("pipeline could not be built");
  ParsedPipeline out;
  out.pipeline = gst::adopt_element(p);
  GstElement* src = gst_bin_get_by_name(GST_BIN(p), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(p), "sink");
  if (src) gst_object_unref(src);  // the pipeline keeps them
  if (sink) gst_object_unref(sink);
  out.appsrc = src;
  out.appsink = sink;
  if (!sink) return Error("pipeline has no sink");
  return out;
}

// Sets the pipeline to NULL; the pipeline's bus says why a run failed.
std::string bus_error(GstElement* pipeline) {
  // Only reads the bus and leaves the state alone. Callers set NULL after this call, because a
  // pipeline going to NULL flushes its bus and the error would be lost.
  GstBus* bus = gst_element_get_bus(pipeline);
  std::string why = "no picture";
  if (bus) {
    // Does not wait: it takes the first error already posted and drops other messages before it.
    // With none queued the answer stays "no picture".
    if (GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR)) {
      GError* e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      if (e) {
        why = e->message;
        g_error_free(e);
      }
      gst_message_unref(m);
    }
    gst_object_unref(bus);
  }
  return why;
}

}  // namespace

// ---- The still of a static pattern ----------------------------------------------

// "smpte" has a patch of noise (bottom right) that changes every frame, as
// "snow" does; "ball" moves.
bool is_static_pattern(std::string_view pattern) {
  // A pattern not listed counts as moving. Adding one whose picture changes would freeze it, as
  // every frame then shows the same still.
  return pattern == "smpte75" || pattern == "smpte100" || pattern == "smpte-rp-219" || pattern == "pinwheel";
}

// Runs a one-buffer pipeline, keeps a reference to the picture it made, and sets up a pool of
// buffers of the same layout for frame() to fill. `caps_text` goes into the pipeline text between
// quotes, so it must be valid there.
Result<std::shared_ptr<StillPattern>> StillPattern::render(const std::string& pattern, const std::string& caps_text) {
  auto run = launch(fmt::format("videotestsrc pattern={} num-buffers=1 ! capsfilter caps=\"{}\" ! appsink name=sink "
                                "sync=false",
                                pattern, caps_text));
  if (!run) return Error(fmt::format("failed to render the {} pattern: {}", pattern, run.error().message));
  GstElement* p = run->pipeline.get();
  // Going to PLAYING may finish later in other threads, so only an immediate failure shows here; a
  // later one shows as a missing sample below.
  if (gst_element_set_state(p, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    const std::string why = bus_error(p);
    gst_element_set_state(p, GST_STATE_NULL);
    return Error(fmt::format("failed to render the {} pattern: {}", pattern, why));
  }
  // Null after five seconds without a picture, or at end of stream.
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(run->appsink), 5 * GST_SECOND);
  const std::string why = sample ? std::string() : bus_error(p);
  gst_element_set_state(p, GST_STATE_NULL);
  if (!sample) return Error(fmt::format("failed to render the {} pattern: {}", pattern, why));
  auto still = std::make_shared<StillPattern>();
  GstCaps* caps = gst_sample_get_caps(sample);
  GstBuffer* buf = gst_sample_get_buffer(sample);
  if (!caps || !buf || !gst_video_info_from_caps(&still->info, caps)) {
    gst_sample_unref(sample);
    return Error(fmt::format("failed to render the {} pattern: no picture", pattern));
  }
  // The sample owns the buffer, so the picture takes its own reference before the sample goes. The
  // caps are borrowed from the sample too and have already been read into `info`.
  still->picture = gst_buffer_ref(buf);
  gst_sample_unref(sample);

  still->pool = gst_buffer_pool_new();
  GstStructure* config = gst_buffer_pool_get_config(still->pool);
  encoding::CapsPtr pool_caps(gst_video_info_to_caps(&still->info));
  // A minimum of 0 allocates nothing ahead, and a maximum of 0 sets no limit: when every buffer is
  // still downstream, frame() gets a new one instead of waiting.
  gst_buffer_pool_config_set_params(config, pool_caps.get(), static_cast<guint>(GST_VIDEO_INFO_SIZE(&still->info)), 0,
                                    0);
  // The pool takes over `config` here, and it must be configured before it is activated. On
  // failure the destructor of `still` releases both the pool and the picture.
  if (!gst_buffer_pool_set_config(still->pool, config) || !gst_buffer_pool_set_active(still->pool, TRUE)) {
    return Error(fmt::format("failed to prepare the buffers of the {} pattern", pattern));
  }
  return still;
}

// Either member may be null if render() gave up early. Buffers still downstream hold their own
// reference to the pool, so they outlive this object and are freed when they come back.
StillPattern::~StillPattern() {
  if (pool) {
    gst_buffer_pool_set_active(pool, FALSE);
    gst_object_unref(pool);
  }
  if (picture) gst_buffer_unref(picture);
}

// Sets the half-open band of rows that frame() restores in a reused buffer. At height 1080, 1000
// to 1200 becomes 1000 to 1080, and 500 to 400 becomes the empty band 500 to 500. Limiting `from`
// first keeps the lower bound of the clamp from passing the upper.
void StillPattern::keep_rows(std::uint32_t from, std::uint32_t to) {
  band_from = std::min<std::uint32_t>(from, static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info)));
  band_to = std::clamp<std::uint32_t>(to, band_from, static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&info)));
}

// Returns a buffer holding the still, owned by the caller, or null if none could be had or mapped.
// A new buffer gets the full copy; a reused one gets only the band, which relies on downstream
// having changed nothing outside those rows.
GstBuffer* StillPattern::frame() {
  GstBuffer* buf = nullptr;
  if (gst_buffer_pool_acquire_buffer(pool, &buf, nullptr) != GST_FLOW_OK || !buf) return nullptr;
  GstVideoFrame src, dst;
  if (!gst_video_frame_map(&src, &info, picture, GST_MAP_READ)) {
    gst_buffer_unref(buf);
    return nullptr;
  }
  if (!gst_video_frame_map(&dst, &info, buf, GST_MAP_WRITE)) {
    gst_video_frame_unmap(&src);
    gst_buffer_unref(buf);
    return nullptr;
  }
  const bool filled = gst_mini_object_get_qdata(GST_MINI_OBJECT(buf), filled_quark()) != nullptr;
  if (!filled) {
    gst_video_frame_copy(&dst, &src);
    // Set only after the full copy, so a buffer whose mapping failed is still filled completely
    // next time. The value is a plain 1, so there is nothing to free.
    gst_mini_object_set_qdata(GST_MINI_OBJECT(buf), filled_quark(), GINT_TO_POINTER(1), nullptr);
  } else if (band_to > band_from) {
    // A buffer back from downstream holds the picture except where the
    // timecode was drawn: those rows are put back.
    const GstVideoFormatInfo* finfo = info.finfo;
    // The band is in picture rows, but a plane may be vertically subsampled, so it is converted
    // for each plane.
    for (guint plane = 0; plane < GST_VIDEO_FRAME_N_PLANES(&dst); ++plane) {
      gint comp[GST_VIDEO_MAX_COMPONENTS];
      // Lists the components stored in this plane; the first gives the subsampling and the height
      // for the whole plane.
      gst_video_format_info_component(finfo, plane, comp);
      const guint sub = comp[0] >= 0 ? GST_VIDEO_FORMAT_INFO_H_SUB(finfo, comp[0]) : 0;
      const guint rows = static_cast<guint>(GST_VIDEO_FRAME_COMP_HEIGHT(&dst, comp[0] >= 0 ? comp[0] : 0));
      // The start rounds down and the end rounds up, so a chroma row only partly in the band is
      // restored too. With sub = 1, rows 101 to 203 give chroma rows 50 to 102, the end excluded.
      const guint first = std::min(band_from >> sub, rows);
      const guint last = std::min(((band_to + (1u << sub) - 1) >> sub), rows);
      const gint s_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&src, plane);
      const gint d_stride = GST_VIDEO_FRAME_PLANE_STRIDE(&dst, plane);
      const auto* s = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&src, plane));
      auto* d = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&dst, plane));
      // The two buffers may pad their rows differently; the shorter stride stays inside both.
      const std::size_t row_bytes = static_cast<std::size_t>(std::min(s_stride, d_stride));
      // With equal strides the rows lie alike in both, so the band is one block, padding included.
      // Otherwise each row is copied to its own offset.
      if (s_stride == d_stride) {
        std::memcpy(d + static_cast<std::size_t>(first) * d_stride, s + static_cast<std::size_t>(first) * s_stride,
                    static_cast<std::size_t>(last - first) * row_bytes);
      } else {
        for (guint r = first; r < last; ++r) {
          std::memcpy(d + static_cast<std::size_t>(r) * d_stride, s + static_cast<std::size_t>(r) * s_stride, row_bytes);
        }
      }
    }
  }
  gst_video_frame_unmap(&dst);
  gst_video_frame_unmap(&src);
  return buf;
}

// ---- Glyphs of the burnt-in timecode --------------------------------------------

namespace {

// One glyph (or string) drawn by textoverlay on black and on white, read
// back as straight-alpha BGRA.
struct Drawn {
  // Covers the full picture the text was drawn on, not just the glyph; cropping comes later, once
  // the common box is known.
  std::vector<std::uint8_t> bgra;  // width x height x 4
};

}  // namespace

// Draws each glyph alone in the top left corner on black and on white, and works out colour and
// alpha from the difference. It then measures a box common to all glyphs, takes the advance from
// "00" and the origin from a centred full timecode, and crops each glyph to the box. It blocks
// while the pipeline runs and fails as a whole if any drawing fails.
Result<std::shared_ptr<const TcGlyphs>> TcGlyphs::render(std::uint32_t width, std::uint32_t height,
                                                         const std::string& font, std::uint32_t argb) {
  const std::string caps = fmt::format("video/x-raw,format=BGRx,width={},height={},framerate=0/1,pixel-aspect-ratio=1/1",
                                       width, height);
  auto run = launch(fmt::format("appsrc name=src format=time caps=\"{}\" ! textoverlay name=text "
                                "halignment=left valignment=top ! appsink name=sink sync=false",
                                caps));
  if (!run || !run->appsrc) return Error(fmt::format("failed to prepare the timecode glyphs: {}", run ? "no source" : run.error().message));
  GstElement* p = run->pipeline.get();
  // This reference is separate from the pipeline's and is released on each path after this check.
  GstElement* text = gst_bin_get_by_name(GST_BIN(p), "text");
  if (!text) return Error("failed to prepare the timecode glyphs: no text overlay");
  g_object_set(text, "font-desc", font.c_str(), "color", argb, nullptr);
  if (gst_element_set_state(p, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    const std::string why = bus_error(p);
    gst_object_unref(text);
    gst_element_set_state(p, GST_STATE_NULL);
    return Error(fmt::format("failed to prepare the timecode glyphs: {}", why));
  }
  // BGRx is four bytes per pixel, so rows are packed without padding: 1920 x 1080 gives 8294400
  // bytes.
  const std::size_t plane = static_cast<std::size_t>(width) * height * 4;
  std::uint64_t n = 0;
  // What textoverlay made of `s` on a background of `level`.
  auto draw = [&](const char* s, std::uint8_t level) -> std::optional<std::vector<std::uint8_t>> {
    // The overlay reads the text while the buffer passes through it, so the text is set before the
    // push, and the result is pulled before the next call may change it.
    g_object_set(text, "text", s, nullptr);
    GstBuffer* bg = gst_buffer_new_allocate(nullptr, plane, nullptr);
    if (!bg) return std::nullopt;
    gst_buffer_memset(bg, 0, level, plane);
    // The counter is shared by all calls, so timestamps rise by one second per drawing throughout
    // the run.
    GST_BUFFER_PTS(bg) = n * GST_SECOND;
    GST_BUFFER_DURATION(bg) = GST_SECOND;
    ++n;
    // The push takes over the buffer even when it fails, so it is not released here.
    if (gst_app_src_push_buffer(GST_APP_SRC(run->appsrc), bg) != GST_FLOW_OK) return std::nullopt;
    GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(run->appsink), 5 * GST_SECOND);
    if (!sample) return std::nullopt;
    std::vector<std::uint8_t> out(plane);
    GstVideoInfo vi;
    GstVideoFrame vf;
    bool ok = gst_video_info_from_caps(&vi, gst_sample_get_caps(sample)) &&
              gst_video_frame_map(&vf, &vi, gst_sample_get_buffer(sample), GST_MAP_READ);
    if (ok) {
      const auto* d = static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0));
      const gint stride = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0);
      // The output may have a wider stride than width x 4; copying by row gives the packed layout
      // that the later index arithmetic expects.
      for (std::uint32_t y = 0; y < height; ++y) {
        std::memcpy(out.data() + static_cast<std::size_t>(y) * width * 4, d + static_cast<std::size_t>(y) * stride,
                    static_cast<std::size_t>(width) * 4);
      }
      gst_video_frame_unmap(&vf);
    }
    gst_sample_unref(sample);
    if (!ok) return std::nullopt;
    return out;
  };
  // Straight alpha and colour from the two backgrounds: on black a pixel is
  // a·c, on white a·c + (1 − a)·255.
  auto drawn = [&](const char* s) -> std::optional<Drawn> {
    auto black = draw(s, 0);
    auto white = black ? draw(s, 255) : std::nullopt;
    if (!white) return std::nullopt;
    Drawn d;
    d.bgra.resize(plane);
    for (std::size_t i = 0; i < plane; i += 4) {
      int a = 255;
      // The channel with the largest difference decides alpha. Black 100 and white 227 differ by
      // 127, so alpha is 128. Equal values give 255, opaque; a difference of 255 gives 0, bare
      // background.
      for (int c = 0; c < 3; ++c) a = std::min(a, 255 - ((*white)[i + c] - (*black)[i + c]));
      a = std::clamp(a, 0, 255);
      for (int c = 0; c < 3; ++c) {
        // Divides the alpha back out of the colour seen on black, with a / 2 for rounding: 100 at
        // alpha 128 gives (25500 + 64) / 128 = 199. Alpha 0 has no colour and would divide by
        // zero, and rounding can pass 255, hence the limit.
        d.bgra[i + c] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255, ((*black)[i + c] * 255 + a / 2) / a));
      }
      d.bgra[i + 3] = static_cast<std::uint8_t>(a);
    }
    return d;
  };
  auto glyphs = std::make_shared<TcGlyphs>();
  std::vector<Drawn> each;
  std::optional<Drawn> pair;
  bool ok = true;
  // Stops at the first failure. If all succeed, `each` holds the glyphs in the order of
  // kGlyphChars, which the indexing below relies on.
  for (std::size_t g = 0; g < kGlyphCount && ok; ++g) {
    const char s[2] = {kGlyphChars[g], 0};
    auto d = drawn(s);
    ok = d.has_value();
    if (d) each.push_back(std::move(*d));
  }
  // Has to be drawn while the overlay is still aligned left, so that it starts at the same place
  // as the single zero it is measured against.
  if (ok) pair = drawn("00");
  // The whole text where the overlay puts it, centred: where the glyphs go.
  std::optional<Drawn> whole;
  if (ok && pair) {
    gst_util_set_object_arg(G_OBJECT(text), "halignment", "center");
    gst_util_set_object_arg(G_OBJECT(text), "valignment", "center");
    whole = drawn("00:00:00:00");
  }
  gst_app_src_end_of_stream(GST_APP_SRC(run->appsrc));
  gst_element_set_state(p, GST_STATE_NULL);
  gst_object_unref(text);
  if (!ok || !pair || !whole) return Error("failed to prepare the timecode glyphs: the text overlay drew nothing");

  // The box that holds every glyph with its outline and shadow.
  auto ink = [&](const Drawn& d, std::uint32_t& x0, std::uint32_t& x1, std::uint32_t& y0, std::uint32_t& y1) {
    // Widens the box it is given, so several glyphs can share one. Callers start it inside out (x0
    // = width, x1 = 0); if nothing is inked it stays that way, which is how an empty drawing is
    // recognised. x1 and y1 are exclusive.
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        if (d.bgra[(static_cast<std::size_t>(y) * width + x) * 4 + 3] == 0) continue;
        x0 = std::min(x0, x);
        x1 = std::max(x1, x + 1);
        y0 = std::min(y0, y);
        y1 = std::max(y1, y + 1);
      }
    }
  };
  std::uint32_t x0 = width, x1 = 0, y0 = height, y1 = 0;
  // One box for all glyphs keeps their relative position: a colon stays at its height beside the
  // digits.
  for (const auto& d : each) ink(d, x0, x1, y0, y1);
  if (x1 <= x0 || y1 <= y0) return Error("failed to prepare the timecode glyphs: the text overlay drew nothing");
  std::uint32_t px0 = width, px1 = 0, py0 = height, py1 = 0, zx0 = width, zx1 = 0, zy0 = height, zy1 = 0;
  // If the single zero ends at x = 40 and the pair at 70, the advance is 30. If the pair ends no
  // further right, the box width is used instead.
  ink(*pair, px0, px1, py0, py1);
  ink(each[0], zx0, zx1, zy0, zy1);
  // Monospace: the second of two zeros ends one advance after the first.
  glyphs->advance = px1 > zx1 ? px1 - zx1 : x1 - x0;
  glyphs->box_w = x1 - x0;
  glyphs->box_h = y1 - y0;
  // The first glyph's box sits where the whole text's first zero puts it.
  std::uint32_t wx0 = width, wx1 = 0, wy0 = height, wy1 = 0;
  ink(*whole, wx0, wx1, wy0, wy1);
  if (wx1 <= wx0) return Error("failed to prepare the timecode glyphs: the text overlay drew nothing");
  // The margin between the box and the zero's ink is taken off, so the ink, not the box edge,
  // lands where the overlay put it. With wx0 = 700, zx0 = 12 and x0 = 10 the origin is 698. It is
  // signed because a wide margin can take it below zero.
  glyphs->origin_x = static_cast<std::int64_t>(wx0) - (static_cast<std::int64_t>(zx0) - x0);
  glyphs->origin_y = static_cast<std::int64_t>(wy0) - (static_cast<std::int64_t>(zy0) - y0);
  for (std::size_t g = 0; g < kGlyphCount; ++g) {
    GstBuffer* px = gst_buffer_new_allocate(nullptr, static_cast<gsize>(glyphs->box_w) * glyphs->box_h * 4, nullptr);
    if (!px) return Error("failed to prepare the timecode glyphs: out of memory");
    GstMapInfo map;
    if (!gst_buffer_map(px, &map, GST_MAP_WRITE)) {
      gst_buffer_unref(px);
      return Error("failed to prepare the timecode glyphs: out of memory");
    }
    for (std::uint32_t y = 0; y < glyphs->box_h; ++y) {
      // Cuts the common box out of the full-size drawing: row y0 + y, starting at column x0.
      std::memcpy(map.data + static_cast<std::size_t>(y) * glyphs->box_w * 4,
                  each[g].bgra.data() + ((static_cast<std::size_t>(y0 + y) * width) + x0) * 4,
                  static_cast<std::size_t>(glyphs->box_w) * 4);
    }
    gst_buffer_unmap(px, &map);
    // An overlay rectangle reads the size and format of its pixels from this meta, so rect()
    // depends on it.
    gst_buffer_add_video_meta(px, GST_VIDEO_FRAME_FLAG_NONE, GST_VIDEO_OVERLAY_COMPOSITION_FORMAT_RGB, glyphs->box_w,
                              glyphs->box_h);
    glyphs->pixels[g] = px;
  }
  return std::shared_ptr<const TcGlyphs>(std::move(glyphs));
}

// Slots may be null when render() stopped partway through making the pixel buffers.
TcGlyphs::~TcGlyphs() {
  for (GstBuffer* b : pixels) {
    if (b) gst_buffer_unref(b);
  }
}

TcPlacement place_timecode(const TcGlyphs& g) { return {g.origin_x, g.origin_y}; }

// ---- Per-frame drawing ----------------------------------------------------------

namespace {

// State of one installed burn-in, shared by the buffer probe and the caps probe. The rectangles
// are kept because the same few glyphs return at the same positions frame after frame.
struct BurnIn {
  std::shared_ptr<const TcGlyphs> glyphs;
  std::mutex mu;  // the streaming thread's alone, but caps may change
  GstVideoInfo info{};
  bool have_info = false;
  // Rectangles by position and glyph, made on first use.
  std::vector<std::array<GstVideoOverlayRectangle*, kGlyphCount>> rects;

  ~BurnIn() {
    for (auto& row : rects) {
      for (auto* r : row) {
        if (r) gst_video_overlay_rectangle_unref(r);
      }
    }
  }

  // The position in the text picks the row and the glyph the column, as a rectangle carries its
  // own coordinates. With at.x = 698 and an advance of 30, position 3 sits at x = 788. The cache
  // keeps ownership of the result, and draw_timecode calls this with `mu` held.
  GstVideoOverlayRectangle* rect(std::size_t pos, std::size_t glyph, const TcPlacement& at) {
    if (rects.size() <= pos) rects.resize(pos + 1, {});
    auto& r = rects[pos][glyph];
    if (!r) {
      r = gst_video_overlay_rectangle_new_raw(glyphs->pixels[glyph],
                                              static_cast<gint>(at.x + static_cast<std::int64_t>(pos) * glyphs->advance),
                                              static_cast<gint>(at.y), glyphs->box_w, glyphs->box_h,
                                              GST_VIDEO_OVERLAY_FORMAT_FLAG_NONE);
    }
    return r;
  }

  // Slots are nulled so that rect() makes them anew and the destructor does not release them a
  // second time.
  void reset() {
    for (auto& row : rects) {
      for (auto*& r : row) {
        if (r) gst_video_overlay_rectangle_unref(r);
        r = nullptr;
      }
    }
  }
};

// Draws the timecode carried by the buffer's own meta. A buffer without one, with unknown caps or
// with nothing to draw passes unchanged; no path drops a buffer.
GstPadProbeReturn draw_timecode(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto& b = *static_cast<BurnIn*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf) return GST_PAD_PROBE_OK;
  GstVideoTimeCodeMeta* meta = gst_buffer_get_video_time_code_meta(buf);
  if (!meta) return GST_PAD_PROBE_OK;
  gchar* text = gst_video_time_code_to_string(&meta->tc);
  if (!text) return GST_PAD_PROBE_OK;
  const std::string tc(text);
  g_free(text);
  // Also bounds the rectangle cache, which grows one row per text position.
  if (tc.empty() || tc.size() > kMaxTcChars) return GST_PAD_PROBE_OK;

  std::lock_guard lock(b.mu);
  // The layout is read once and kept until caps_changed clears it. If no usable caps are known
  // yet, this buffer goes undrawn and the next one tries again.
  if (!b.have_info) {
    GstCaps* caps = gst_pad_get_current_caps(pad);
    b.have_info = caps && gst_video_info_from_caps(&b.info, caps);
    if (caps) gst_caps_unref(caps);
    if (!b.have_info) return GST_PAD_PROBE_OK;
  }
  const auto w = static_cast<std::uint32_t>(GST_VIDEO_INFO_WIDTH(&b.info));
  const auto h = static_cast<std::uint32_t>(GST_VIDEO_INFO_HEIGHT(&b.info));
  const TcPlacement at = place_timecode(*b.glyphs);
  GstVideoOverlayComposition* comp = nullptr;
  for (std::size_t i = 0; i < tc.size(); ++i) {
    const char* found = std::strchr(kGlyphChars, tc[i]);
    // strchr also finds the terminating zero, whose index 11 would lie past the glyphs. A
    // character without a glyph leaves its place blank, since x follows from i and not from the
    // glyphs drawn so far.
    if (!found || *found == 0) continue;
    const std::int64_t x = at.x + static_cast<std::int64_t>(i) * b.glyphs->advance;
    // A glyph that would leave the picture is not drawn.
    if (x < 0 || at.y < 0 || x + b.glyphs->box_w > w || at.y + b.glyphs->box_h > h) continue;
    GstVideoOverlayRectangle* r = b.rect(i, static_cast<std::size_t>(found - kGlyphChars), at);
    if (!r) continue;
    if (!comp) {
      // The composition takes its own reference to each rectangle, so the cached one remains for
      // later frames.
      comp = gst_video_overlay_composition_new(r);
    } else {
      gst_video_overlay_composition_add_rectangle(comp, r);
    }
  }
  if (!comp) return GST_PAD_PROBE_OK;
  // May return a copy and takes over the old reference, so the result must go back into the probe
  // info. Waiting until something will be drawn avoids needless copies. A buffer that is already
  // writable is drawn on in place, which is why StillPattern::frame() restores rows in reused
  // ones.
  buf = gst_buffer_make_writable(buf);
  GST_PAD_PROBE_INFO_DATA(info) = buf;
  GstVideoFrame frame;
  // Blending mixes the glyphs with what is there, so the picture is read as well as written. If
  // the mapping fails the frame goes on without timecode.
  if (gst_video_frame_map(&frame, &b.info, buf, GST_MAP_READWRITE)) {
    gst_video_overlay_composition_blend(comp, &frame);
    gst_video_frame_unmap(&frame);
  }
  gst_video_overlay_composition_unref(comp);
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn caps_changed(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& b = *static_cast<BurnIn*>(data);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  // The caps event comes ahead of the buffers in the new format, so the next buffer drawn reads
  // the new layout.
  if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) {
    std::lock_guard lock(b.mu);
    b.have_info = false;
    b.reset();
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

// Returns false, with nothing installed, if the element has no static pad named "sink". The text
// is drawn on buffers as they enter the element, before it processes them.
bool install_timecode_burn_in(GstElement* element, std::shared_ptr<const TcGlyphs> glyphs) {
  PadPtr sink(gst_element_get_static_pad(element, "sink"));
  if (!sink) return false;
  auto* b = new BurnIn;
  b->glyphs = std::move(glyphs);
  // One owner: the buffer probe frees the state; the caps probe goes first
  // and is removed with the pad.
  gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, caps_changed, b, nullptr);
  gst_pad_add_probe(sink.get(), GST_PAD_PROBE_TYPE_BUFFER, draw_timecode, b,
                    [](gpointer d) { delete static_cast<BurnIn*>(d); });
  return true;
}

}  // namespace zentor::generator
