// Pixel verification: one-shot runs of the worker ("decklink-pixel-verify",
// "srt-pixel-verify") that push a chart of known code values through the
// production output path (the DeckLink playout bin, or the SRT output bin)
// and print machine-readable JSON records on standard output, so that an
// outside receiver can prove the signal chain transparent.
//
// A run reads its options from the argument list, its case from a file or
// standard input, builds the production bin for the case and either reports
// what it built (dry run) or plays the chart out for a bounded time.
#pragma once

#include <gst/gst.h>
#include <gst/video/video.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "zentor/colour/ocio.h"
#include "zentor/core/command.h"
#include "zentor/core/result.h"
#include "zentor/gst_owners.h"

namespace zentor::decklink_pixel_verify {

using OptText = std::optional<std::string>;

// ---- Options and case -------------------------------------------------------

enum class Variant { DeckLink, Srt };

struct PixelVerifyOptions {
  bool dry_run = false;
  double duration_secs = 8.0;      // when the case gives no frame count
  double caps_timeout_secs = 10.0; // readiness deadline
  OptText case_source;             // a path; nothing or "-": standard input
};

// The arguments after the first one equal to the variant's mode name.
Result<PixelVerifyOptions> parse_options(const std::vector<std::string>& args, Variant variant);
// The case text from the file or standard input.
Result<std::string> read_case_text(const PixelVerifyOptions& options, Variant variant);

// The colour transform's own range: one set of spellings for both.
using Range = colour::ocio::FusedRange;
std::string_view range_name(Range r);  // "limited" / "full"

struct ColourDescriptor {
  std::string matrix;  // "bt709", "bt2020nc", "bt2020c", "bt470bg", "smpte170m", "fcc"
  OptText primaries;
  OptText transfer;
  Range range = Range::Limited;
};

struct ChartPatch {
  std::string id;
  bool has_codes = false;
  std::uint16_t y = 64, cb = 512, cr = 512;  // 10-bit Y'CbCr codes
  double r = 0.0, g = 0.0, b = 0.0;           // nominal 0.0 .. 1.0
};

struct PixelVerifyCase {
  std::string case_id;
  std::optional<std::int64_t> persistent_id;
  std::int32_t device_number = 0;
  std::string mode;
  std::string pixel_encoding;
  std::uint8_t bit_depth = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t fps_num = 0;
  std::uint32_t fps_den = 1;
  ColourDescriptor input;
  ColourDescriptor output;
  std::vector<ChartPatch> patches;
  std::optional<colour::ocio::OcioTransform> transform;
  std::optional<std::uint64_t> frames;
  bool packed_v210 = false;  // "chartFormat": "v210"
};

// Checks and reads a case object; every refusal names the field at fault.
Result<PixelVerifyCase> parse_case(const Json& value);

// "verify_" + the case id with everything but ASCII letters and digits as '_'.
std::string verify_name(const std::string& case_id);

// The case id (or any text) in the quoted form messages show it in.
std::string debug_quoted(std::string_view text);

// Frames a live run pushes: the case's count, else ceil(duration x rate);
// at least 1.
std::uint64_t frames_to_push(const PixelVerifyCase& c, double duration_secs);

// ---- Charts -----------------------------------------------------------------

enum class ChartFormat { Rgba8, Rgb10a2, Rgba16, V210 };
std::string_view chart_format_name(ChartFormat f);  // caps format name
std::uint32_t chart_max_code(ChartFormat f);
// V210 for a packed chart, else by bit depth.
ChartFormat chart_format_for(const PixelVerifyCase& c);

struct ColumnSpan {
  std::int32_t x = 0;
  std::int32_t width = 0;
};
// One column per patch, filling the frame to its right edge.
std::vector<ColumnSpan> column_layout(std::int32_t frame_width, std::size_t patches);

// min(round(clamp(x, 0, 1) x max), 65535).
std::uint16_t quantise(double x, std::uint32_t max);

// One v210 line of `width` pixels: ceil(width / 6) groups of 16 bytes.
std::vector<std::uint8_t> pack_v210_row(std::int32_t width, const std::vector<ColumnSpan>& columns,
                                        const std::vector<std::array<std::uint16_t, 3>>& codes);

// The caps the chart announces; refuses an RGB chart the input descriptor
// does not describe as full-range sRGB.
Result<std::string> chart_caps_text(const PixelVerifyCase& c, ChartFormat format);

// The frame duration in nanoseconds of a rate.
std::uint64_t frame_duration_ns(std::uint32_t num, std::uint32_t den);

// Fills one mapped frame with the chart.
void fill_chart_frame(GstVideoFrame* frame, const PixelVerifyCase& c, ChartFormat format,
                      const std::vector<ColumnSpan>& columns);

// The live app source and its pacing thread. The caller adds the element to
// its pipeline, links its "src" pad, calls start() once the pipeline plays,
// and stop() during teardown (also when it never started).
class ChartSource {
 public:
  ChartSource() = default;
  ChartSource(ChartSource&&) = default;
  // Stops this source's thread before taking the other's.
  ChartSource& operator=(ChartSource&& other) noexcept;
  ~ChartSource();

  GstElement* element() const { return appsrc_.get(); }
  std::uint64_t frame_duration_ns() const { return duration_ns_; }
  void start();
  // Sets the start and stop flags and joins the thread; the thread always
  // ends with end of stream.
  void stop();
  // Frames pushed so far.
  std::uint64_t pushed() const { return pushed_ ? pushed_->load() : 0; }

 private:
  friend Result<ChartSource> build_chart_source(const PixelVerifyCase& c, ChartFormat format, std::uint64_t frames);
  gst::ElementPtr appsrc_;
  std::shared_ptr<std::atomic<bool>> start_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<std::uint64_t>> pushed_;
  std::thread thread_;
  std::uint64_t duration_ns_ = 0;
};

// The app source "verify-src-" + verify name with its push thread
// "verify-chart-push", not yet started.
Result<ChartSource> build_chart_source(const PixelVerifyCase& c, ChartFormat format, std::uint64_t frames);

// ---- Evidence ---------------------------------------------------------------

// The caps one boundary of the DeckLink bin saw: the first, the last and how
// many CAPS events passed.
struct CapsSlot {
  OptText first;
  OptText final_caps;
  std::uint32_t events = 0;
  bool operator==(const CapsSlot&) const = default;
};

// A packed chart through a transform must reach the card as v210 after the
// transform, negotiated once with one colorimetry: the failure message when
// the evidence after the transform and at the card says otherwise.
std::optional<std::string> packed_contract_failure(const CapsSlot& post_transform, const CapsSlot& card_sink);

// ---- Runs -------------------------------------------------------------------

// The entries the worker's argument check calls with the whole argument
// list (program name first).
Result<void> run_decklink_pixel_verify(const std::vector<std::string>& args);
Result<void> run_srt_pixel_verify(const std::vector<std::string>& args);

}  // namespace zentor::decklink_pixel_verify
