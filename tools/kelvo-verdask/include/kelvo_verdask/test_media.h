// Test files for decode benchmarks: named by codec and size, made by
// encoding a generated test picture into Matroska when missing, reused when
// present.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kelvo_verdask/error.h"

namespace kelvo_verdask::test_media {

// "<directory>/test_<codec>_<width>x<height>.mkv"; touches nothing.
std::string test_file_path(std::string_view codec, std::uint32_t width, std::uint32_t height,
                           const std::string& directory);

// The path of an existing test file, generated first when missing. A
// generation writes to "<path>.part" and renames it after end-of-stream, so
// an interrupted one never leaves a file that would be reused.
Result<std::string> ensure_test_file(std::string_view codec, std::uint32_t width, std::uint32_t height,
                                     std::uint32_t fps, std::uint32_t bitrate, const std::string& directory,
                                     std::uint32_t pattern, bool audio);

}  // namespace kelvo_verdask::test_media
