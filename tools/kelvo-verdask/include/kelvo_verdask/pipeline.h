// Launch descriptions for every pipeline the tool runs (live test-source
// encode, file transcode, file decode, test-file generation) and the one
// short pipeline it runs by itself: the PNG capture of a first frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo_verdask/config.h"
#include "kelvo_verdask/tuning.h"

namespace kelvo_verdask::pipeline {

// One row of the encoder candidate table, as the builders read it.
struct EncoderEntry {
  std::string id;
  std::string element;
  std::string codec;
  std::string vendor;
  config::PropertyList extra;
};

// The encoder table row whose id equals `id` exactly, or none.
std::optional<EncoderEntry> find_encoder_entry(std::string_view id);

// Raw format for a chroma text and bit depth: NV12, P010_10LE, YUY2, Y210,
// VUYA or Y410; NV12 for anything else.
std::string raw_video_format(std::string_view chroma, std::uint32_t bit_depth);

// The format handed to `element`: the raw format when the encoder takes it,
// else the first format the encoder takes with the same chroma subsampling
// and bit depth. Pinned so the encoder cannot fall back to its own first
// template format and measure another format than the test asked for.
std::string encoder_input_format(std::string_view element, std::string_view chroma, std::uint32_t bit_depth);

// The property text placed after the encoder element: quality items, the
// row's extra properties not already named, the bitrate in the encoder's own
// property and unit, then overrides (each replacing an earlier key).
std::string encoder_props_string(const EncoderEntry& entry, const config::TestConfig& cfg);

std::optional<std::string> build_encode_pipeline(std::string_view encoder_id, const config::TestConfig& cfg);
std::optional<std::string> build_encode_pipeline(const EncoderEntry& entry, const config::TestConfig& cfg);

std::optional<std::string> build_file_encode_pipeline(const std::string& input, std::string_view encoder_id,
                                                      const config::TestConfig& cfg);

// Result builders: the description, or the disallowed-character message.
struct Built {
  std::optional<std::string> description;
  std::string error;
  explicit operator bool() const { return description.has_value(); }
};
Built build_decode_pipeline(const std::string& path);
Built build_decode_pipeline_for_bench(const std::string& path, std::string_view encoder_id);

std::optional<std::string> build_test_file_pipeline(std::string_view codec, std::uint32_t width, std::uint32_t height,
                                                    std::uint32_t fps, std::uint32_t bitrate, const std::string& path,
                                                    std::uint32_t pattern, bool audio);

// The first disallowed character of `text` (line feed, carriage return,
// space, "!", "#") as its message, or none.
std::optional<std::string> disallowed_character_message(std::string_view text);

// Writes the first frame as an RGB PNG at the configured size. Returns none
// on success, else the error text.
std::optional<std::string> capture_frame(const config::TestConfig& cfg, const std::string& png_path);

}  // namespace kelvo_verdask::pipeline
