// Verification charts: one vertical column per patch, in RGBA, RGB10A2_LE,
// RGBA64_LE or v210, pushed by a live app source at the nominal rate.
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "verify_internal.h"
#include "zentor/core/log.h"
#include "zentor/decklink/pixel_verify.h"

namespace zentor::decklink_pixel_verify {

namespace {

// The low byte goes first whatever the host's byte order, so 0x1234 is stored as 34 12. The LE
// chart formats need this layout.
void put_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v & 0xff);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

// This applies to the RGB layouts only. v210 packs six pixels into 16 bytes and has no whole
// number of bytes per pixel, so fill_chart_frame sends it through pack_v210_row instead.
std::size_t bytes_per_pixel(ChartFormat f) { return f == ChartFormat::Rgba16 ? 8 : 4; }

// The one pixel value of a patch in an RGB chart.
std::array<std::uint8_t, 8> rgb_pixel(const ChartPatch& p, ChartFormat f) {
  // The array fits the widest format. The 4-byte formats leave the upper half zero, and
  // fill_chart_frame copies just bytes_per_pixel bytes of it.
  std::array<std::uint8_t, 8> px{};
  switch (f) {
    case ChartFormat::Rgba8:
      px[0] = static_cast<std::uint8_t>(quantise(p.r, 255));
      px[1] = static_cast<std::uint8_t>(quantise(p.g, 255));
      px[2] = static_cast<std::uint8_t>(quantise(p.b, 255));
      px[3] = 255;
      break;
    case ChartFormat::Rgb10a2:
      // Red takes bits 0-9, green 10-19, blue 20-29 and opaque alpha the top two. Pure red gives
      // 0xC00003FF, stored as FF 03 00 C0.
      put_le32(px.data(), std::uint32_t{quantise(p.r, 1023)} | std::uint32_t{quantise(p.g, 1023)} << 10 |
                              std::uint32_t{quantise(p.b, 1023)} << 20 | 3u << 30);
      break;
    case ChartFormat::Rgba16:
      put_le16(px.data(), quantise(p.r, 65535));
      put_le16(px.data() + 2, quantise(p.g, 65535));
      put_le16(px.data() + 4, quantise(p.b, 65535));
      put_le16(px.data() + 6, 65535);
      break;
    // An RGB pixel makes no sense here, so the zeros are returned. fill_chart_frame takes its v210
    // branch before it would call this.
    case ChartFormat::V210:
      break;
  }
  return px;
}

// One {Y, Cb, Cr} entry is made per patch, in patch order, so that index i here matches column i
// in pack_v210_row. A patch without codes becomes limited-range 10-bit black (64, 512, 512) rather
// than being skipped, which would shift its successors into the wrong columns.
std::vector<std::array<std::uint16_t, 3>> patch_codes(const PixelVerifyCase& c) {
  std::vector<std::array<std::uint16_t, 3>> codes;
  for (const auto& p : c.patches) {
    codes.push_back(p.has_codes ? std::array<std::uint16_t, 3>{p.y, p.cb, p.cr}
                                : std::array<std::uint16_t, 3>{64, 512, 512});
  }
  return codes;
}

}  // namespace

// These strings go straight into the caps built by chart_caps_text, so they must stay the exact
// format names GStreamer knows.
std::string_view chart_format_name(ChartFormat f) {
  switch (f) {
    case ChartFormat::Rgba8:
      return "RGBA";
    case ChartFormat::Rgb10a2:
      return "RGB10A2_LE";
    case ChartFormat::Rgba16:
      return "RGBA64_LE";
    case ChartFormat::V210:
      return "v210";
  }
  return "RGBA";
}

// The value is full scale for one component and has to agree with the maxima that rgb_pixel passes
// to quantise. Otherwise expected codes and drawn codes would be on different scales.
std::uint32_t chart_max_code(ChartFormat f) {
  switch (f) {
    case ChartFormat::Rgba8:
      return 255;
    case ChartFormat::Rgba16:
      return 65535;
    case ChartFormat::Rgb10a2:
    case ChartFormat::V210:
      return 1023;
  }
  return 255;
}

// A packed v210 case wins over its bit depth. Otherwise the smallest layout that holds the depth
// is taken: 8 bits gives RGBA, 10 gives RGB10A2_LE and 12 gives RGBA64_LE.
ChartFormat chart_format_for(const PixelVerifyCase& c) {
  if (c.packed_v210) return ChartFormat::V210;
  if (c.bit_depth <= 9) return ChartFormat::Rgba8;
  if (c.bit_depth <= 11) return ChartFormat::Rgb10a2;
  return ChartFormat::Rgba16;
}

std::vector<ColumnSpan> column_layout(std::int32_t frame_width, std::size_t patches) {
  std::vector<ColumnSpan> out;
  if (patches == 0) return out;
  // Clearing the low bit keeps each column start even. In 4:2:2 two neighbouring pixels share one
  // chroma sample, so an odd start would put two patches into one pair. For 1920 pixels and 13
  // patches, 147 becomes 146.
  std::int32_t base = (frame_width / static_cast<std::int32_t>(patches)) & ~1;
  // With more patches than pixel pairs the base would be 0 and the columns would pile up at x = 0.
  // At the minimum of 2 the later columns may lie beyond the frame, and the last may get a zero or
  // negative width, so users of the layout must clip to the frame width, as both fill loops do.
  base = std::max(base, 2);
  std::int32_t x = 0;
  for (std::size_t i = 0; i < patches; ++i) {
    const bool last = i + 1 == patches;
    // The last column takes what the rounding left over, so the frame has no unpainted strip. In
    // the 1920 by 13 example it starts at 1752 and is 168 wide instead of 146.
    out.push_back({x, last ? frame_width - x : base});
    x += base;
  }
  return out;
}

// Input outside 0 to 1 is clamped first, then scaled and rounded to nearest with halves going up:
// 0.5 gives 128 for max 255 and 512 for max 1023. The final cap keeps the cast within 16 bits if a
// larger max is passed.
std::uint16_t quantise(double x, std::uint32_t max) {
  const double v = std::round(std::clamp(x, 0.0, 1.0) * max);
  return static_cast<std::uint16_t>(std::min(v, 65535.0));
}

std::vector<std::uint8_t> pack_v210_row(std::int32_t width, const std::vector<ColumnSpan>& columns,
                                        const std::vector<std::array<std::uint16_t, 3>>& codes) {
  if (width <= 0) return {};
  // Rounds up to whole six-pixel groups. A width of 1280 needs 214 groups, which is 3424 bytes.
  const std::size_t groups = (static_cast<std::size_t>(width) + 5) / 6;
  // The line starts as black so that pixels no column covers still hold legal codes.
  std::vector<std::array<std::uint16_t, 3>> line(groups * 6, {64, 512, 512});
  for (std::size_t i = 0; i < columns.size() && i < codes.size(); ++i) {
    const std::int32_t end = std::min(columns[i].x + columns[i].width, width);
    for (std::int32_t x = std::max(columns[i].x, 0); x < end; ++x) line[static_cast<std::size_t>(x)] = codes[i];
  }
  // The padding pixels of the last group repeat the last real pixel. Its words then carry that
  // patch's colour instead of a black edge, including a chroma sample that belongs to a padding
  // pixel.
  for (std::size_t x = static_cast<std::size_t>(width); x < line.size(); ++x) line[x] = line[width - 1];

  std::vector<std::uint8_t> out(groups * 16);
  // Three 10-bit codes go into one word, the first in the lowest bits, and the top two bits stay
  // zero. The masks stop an oversized code from spilling into its neighbour.
  auto word = [](std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    return (std::uint32_t{a} & 0x3ff) | (std::uint32_t{b} & 0x3ff) << 10 | (std::uint32_t{c} & 0x3ff) << 20;
  };
  for (std::size_t g = 0; g < groups; ++g) {
    const auto* p = &line[g * 6];
    // Y is [0], Cb [1], Cr [2]; each pair's chroma is its even pixel's.
    std::uint8_t* o = &out[g * 16];
    // The samples run Cb0 Y0 Cr0, Y1 Cb2 Y2, Cr2 Y3 Cb4, Y4 Cr4 Y5. For black the first word is
    // 512 | 64 << 10 | 512 << 20 = 0x20010200.
    put_le32(o, word(p[0][1], p[0][0], p[0][2]));
    put_le32(o + 4, word(p[1][0], p[2][1], p[2][0]));
    put_le32(o + 8, word(p[2][2], p[3][0], p[4][1]));
    put_le32(o + 12, word(p[4][0], p[4][2], p[5][0]));
  }
  return out;
}

Result<std::string> chart_caps_text(const PixelVerifyCase& c, ChartFormat format) {
  std::string text = fmt::format("video/x-raw,format={},width={},height={},framerate={}/{},pixel-aspect-ratio=1/1",
                                 chart_format_name(format), c.width, c.height, c.fps_num, c.fps_den);
  // The sRGB colorimetry name sets range, matrix, transfer and primaries all at once. A case whose
  // input descriptor says otherwise is refused here, because its chart would carry caps that
  // contradict it. Primaries and transfer may be left unset, which counts as agreement.
  if (format != ChartFormat::V210) {
    if (c.input.range != Range::Full) {
      return Error(fmt::format("deterministic RGB chart requires a full-range RGB input descriptor, got {}",
                               range_name(c.input.range)));
    }
    if (c.input.matrix != "bt709") {
      return Error(fmt::format("deterministic sRGB chart requires bt709 RGB matrix semantics, got RGB matrix {}",
                               debug_quoted(c.input.matrix)));
    }
    if ((c.input.primaries && *c.input.primaries != "bt709") || (c.input.transfer && *c.input.transfer != "srgb")) {
      return Error("deterministic RGB chart descriptor contradicts compound full-range sRGB caps");
    }
    text += ",colorimetry=sRGB";
  } else {
    if (c.input.primaries) text += ",color-primaries=" + *c.input.primaries;
    if (c.input.transfer) text += ",transfer-characteristic=" + *c.input.transfer;
    text += ",colorimetry=";
    // Both bt2020 matrix names map to the one bt2020 colorimetry, and any other matrix falls back
    // to bt709.
    text += c.input.matrix == "bt2020nc" || c.input.matrix == "bt2020c" ? "bt2020" : "bt709";
  }
  return text;
}

// The division truncates, so 30000/1001 gives 33366666 ns. A zero numerator or denominator is
// treated as 1, which avoids dividing by zero, and even the largest 32-bit denominator keeps the
// product within 64 bits.
std::uint64_t frame_duration_ns(std::uint32_t num, std::uint32_t den) {
  return std::uint64_t{std::max<std::uint32_t>(den, 1)} * 1'000'000'000ull / std::max<std::uint32_t>(num, 1);
}

// Since the chart is made of vertical columns, every row is the same. One row is built and then
// copied down the plane. The frame must be mapped for writing, and all supported formats have a
// single plane.
void fill_chart_frame(GstVideoFrame* frame, const PixelVerifyCase& c, ChartFormat format,
                      const std::vector<ColumnSpan>& columns) {
  auto* data = static_cast<std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(frame, 0));
  const auto stride = static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(frame, 0));
  const auto width = GST_VIDEO_FRAME_WIDTH(frame);
  const auto height = static_cast<std::size_t>(GST_VIDEO_FRAME_HEIGHT(frame));
  std::vector<std::uint8_t> row;
  if (format == ChartFormat::V210) {
    row = pack_v210_row(width, columns, patch_codes(c));
  } else {
    const std::size_t bpp = bytes_per_pixel(format);
    row.assign(static_cast<std::size_t>(width) * bpp, 0);
    for (std::size_t i = 0; i < columns.size() && i < c.patches.size(); ++i) {
      const auto px = rgb_pixel(c.patches[i], format);
      const std::int32_t end = std::min(columns[i].x + columns[i].width, width);
      for (std::int32_t x = std::max(columns[i].x, 0); x < end; ++x) {
        std::memcpy(&row[static_cast<std::size_t>(x) * bpp], px.data(), bpp);
      }
    }
  }
  // The packed row and the plane's stride can differ because of alignment padding. Copying the
  // smaller size keeps each write inside its own row and never reads past the built one.
  const std::size_t n = std::min(row.size(), stride);
  for (std::size_t y = 0; y < height; ++y) std::memcpy(data + y * stride, row.data(), n);
}

// ---- The app source and its push thread -------------------------------------

ChartSource::~ChartSource() { stop(); }

// Our own push thread has to be stopped and joined first, since assigning over a joinable
// std::thread terminates the process. The running thread of the other source is not disturbed: it
// holds the shared flags and its plan, not a pointer to the ChartSource.
ChartSource& ChartSource::operator=(ChartSource&& other) noexcept {
  if (this != &other) {
    stop();
    appsrc_ = std::move(other.appsrc_);
    start_ = std::move(other.start_);
    stop_ = std::move(other.stop_);
    pushed_ = std::move(other.pushed_);
    thread_ = std::move(other.thread_);
    duration_ns_ = other.duration_ns_;
  }
  return *this;
}

// Only raises the flag; push_frames polls it every 5 ms. A moved-from source has no flag and does
// nothing.
void ChartSource::start() {
  if (start_) start_->store(true);
}

// Stop is raised before start, so a thread still waiting to begin that sees start also sees stop
// and pushes no frame. The join may last until the thread wakes from its current frame's sleep.
// Calling this again is harmless.
void ChartSource::stop() {
  if (stop_) stop_->store(true);
  if (start_) start_->store(true);
  if (thread_.joinable()) thread_.join();
}

namespace {

// Everything the push thread reads, kept alive by the shared pointer it captures. It is filled in
// before the thread starts and not changed afterwards, so it needs no lock.
struct PushPlan {
  gst::ElementPtr appsrc;
  GstVideoInfo info{};
  PixelVerifyCase chart_case;
  ChartFormat format = ChartFormat::Rgba8;
  std::vector<ColumnSpan> columns;
  std::uint64_t frames = 1;
  std::uint64_t duration = 0;
};

// Buffers of one frame size, reused once released; a fresh allocation when
// the pool cannot be set up.
class FramePool {
 public:
  explicit FramePool(const GstVideoInfo& info) : size_(GST_VIDEO_INFO_SIZE(&info)) {
    gst::CapsPtr caps(gst_video_info_to_caps(const_cast<GstVideoInfo*>(&info)));
    pool_ = gst_buffer_pool_new();
    GstStructure* config = gst_buffer_pool_get_config(pool_);
    // A minimum of 0 preallocates nothing and a maximum of 0 means no limit, so acquiring does not
    // wait for downstream to release a frame.
    gst_buffer_pool_config_set_params(config, caps.get(), static_cast<guint>(size_), 0, 0);
    if (!caps || !gst_buffer_pool_set_config(pool_, config) || !gst_buffer_pool_set_active(pool_, TRUE)) {
      gst_object_unref(pool_);
      pool_ = nullptr;
    }
  }
  ~FramePool() {
    if (!pool_) return;
    // Frames still downstream go back to the inactive pool and are freed.
    gst_buffer_pool_set_active(pool_, FALSE);
    gst_object_unref(pool_);
  }
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;

  // The caller owns the returned reference. If the pool is absent or refuses, a plain buffer of
  // the same size is allocated, and the result is null only if that fails too.
  GstBuffer* acquire() {
    GstBuffer* buf = nullptr;
    if (pool_ && gst_buffer_pool_acquire_buffer(pool_, &buf, nullptr) == GST_FLOW_OK) return buf;
    return gst_buffer_new_allocate(nullptr, size_, nullptr);
  }

 private:
  std::size_t size_;
  GstBufferPool* pool_ = nullptr;
};

// Runs on the push thread: waits for start, then draws, stamps and pushes one frame per period.
// Every way out ends with an end-of-stream, so downstream is not left waiting for more data.
void push_frames(const PushPlan& plan, const std::atomic<bool>& start, const std::atomic<bool>& stop,
                 std::atomic<std::uint64_t>& pushed) {
  using namespace std::chrono;
  GstAppSrc* src = GST_APP_SRC(plan.appsrc.get());
  while (!start.load()) {
    if (stop.load()) {
      gst_app_src_end_of_stream(src);
      return;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Frames come from a pool: the memory of a frame downstream has let go of
  // is filled again instead of a fresh allocation (and its page faults) per
  // frame. The pool never limits how many frames are out at once.
  FramePool pool(plan.info);
  steady_clock::time_point t0{};
  for (std::uint64_t j = 0; j < plan.frames && !stop.load(); ++j) {
    GstBuffer* buf = pool.acquire();
    if (!buf) break;
    // Timestamps are multiples of the truncated duration and start at zero, independent of when
    // the push really happens. At 25 fps frame 3 carries 120 ms.
    GST_BUFFER_PTS(buf) = j * plan.duration;
    GST_BUFFER_DURATION(buf) = plan.duration;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, const_cast<GstVideoInfo*>(&plan.info), buf, GST_MAP_WRITE)) {
      gst_buffer_unref(buf);
      break;
    }
    fill_chart_frame(&frame, plan.chart_case, plan.format, plan.columns);
    gst_video_frame_unmap(&frame);

    GstFlowReturn r = GST_FLOW_FLUSHING;
    // The app source answers FLUSHING until it has been started, so the push is retried for about
    // 3 seconds (600 times 5 ms). Any other result ends the retries.
    for (int attempt = 0; attempt < 600 && !stop.load(); ++attempt) {
      // The push takes over the reference it is given even when it fails. Each attempt therefore
      // hands over an extra one, and ours keeps the buffer alive for the next try.
      r = gst_app_src_push_buffer(src, gst_buffer_ref(buf));
      if (r != GST_FLOW_FLUSHING) break;
      std::this_thread::sleep_for(5ms);
    }
    gst_buffer_unref(buf);
    if (r != GST_FLOW_OK) {
      if (!stop.load()) log::linef("[native-worker] [VERIFY] chart push stopped at frame {}: {}", j, gst_flow_get_name(r));
      break;
    }
    // Counts frames the app source accepted. Its leaky queue may still drop some of them before
    // they travel downstream.
    pushed.store(j + 1);
    // The clock starts at the first accepted frame, so time spent in start-up retries doesn't make
    // the following frames late.
    if (j == 0) t0 = steady_clock::now();
    // Sleeping to an absolute time keeps delays from adding up: a late frame shortens the next
    // wait. The last frame also gets its full period before the end-of-stream.
    std::this_thread::sleep_until(t0 + nanoseconds(static_cast<std::int64_t>((j + 1) * plan.duration)));
  }
  gst_app_src_end_of_stream(src);
}

}  // namespace

// Builds the app source and a thread that idles until start() is called. That leaves the caller
// time to link the element and bring up the pipeline before frame 0.
Result<ChartSource> build_chart_source(const PixelVerifyCase& c, ChartFormat format, std::uint64_t frames) {
  auto text = chart_caps_text(c, format);
  if (!text) return text.error();
  gst::CapsPtr caps(gst_caps_from_string(text->c_str()));
  if (!caps) return Error("invalid chart caps: " + *text);
  auto plan = std::make_shared<PushPlan>();
  // The parsed info later supplies the buffer size and the mapping layout, so it must come from
  // the same caps the app source announces.
  if (!gst_video_info_from_caps(&plan->info, caps.get())) return Error("Failed to build chart VideoInfo from caps");

  GstElement* e = gst_element_factory_make("appsrc", ("verify-src-" + verify_name(c.case_id)).c_str());
  if (!e) return Error("Failed to create element from factory name appsrc");
  plan->appsrc = gst::adopt_element(e);
  // Bounded by frames alone: the app source's own byte bound (200 kB unless
  // set) would count one picture of a 720p chart as full and keep only the
  // newest frame whenever the streaming thread is held.
  g_object_set(e, "caps", caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE,
               "max-buffers", guint64{4}, "max-bytes", guint64{0}, nullptr);
  gst_util_set_object_arg(G_OBJECT(e), "stream-type", "stream");
  // When four frames are already queued, the oldest is dropped to make room. The pusher keeps its
  // pace even if downstream stalls.
  gst_util_set_object_arg(G_OBJECT(e), "leaky-type", "downstream");

  plan->chart_case = c;
  plan->format = format;
  plan->columns = column_layout(c.width, c.patches.size());
  plan->frames = frames;
  plan->duration = frame_duration_ns(c.fps_num, c.fps_den);

  ChartSource out;
  // The source takes its own reference beside the plan's, so the element outlives whichever of the
  // two goes first.
  out.appsrc_ = gst::ElementPtr(GST_ELEMENT(gst_object_ref(e)));
  out.start_ = std::make_shared<std::atomic<bool>>(false);
  out.stop_ = std::make_shared<std::atomic<bool>>(false);
  out.pushed_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  out.duration_ns_ = plan->duration;
  try {
    // The lambda copies shared pointers and captures nothing of the local object, which is moved
    // out to the caller while the thread is already running.
    out.thread_ = std::thread([plan, start = out.start_, stop = out.stop_, pushed = out.pushed_] {
      // "verify-chart-push", cut to the 15 characters a thread name holds.
      pthread_setname_np(pthread_self(), std::string("verify-chart-push").substr(0, 15).c_str());
      push_frames(*plan, *start, *stop, *pushed);
    });
  } catch (const std::system_error&) {
    return Error("Failed to spawn chart push thread");
  }
  return out;
}

}  // namespace zentor::decklink_pixel_verify
