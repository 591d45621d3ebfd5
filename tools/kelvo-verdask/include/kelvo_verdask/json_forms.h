// The two JSON forms of the records. The direct form keeps each record's
// declared key order and writes single-precision numbers in their own
// shortest text (report.json, profile.json, hardware.json). The tree form
// sorts keys and widens single-precision numbers to double on the way (the
// bench report file).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "kelvo_verdask/config.h"
#include "kelvo_verdask/error.h"

namespace kelvo_verdask::config {

using DirectJson = nlohmann::ordered_json;
using TreeJson = nlohmann::json;

DirectJson to_direct(const GpuStats& v);
DirectJson to_direct(const Snapshot& v);
DirectJson to_direct(const StepResult& v);
DirectJson to_direct(const ProfileEntry& v);
DirectJson to_direct(const StressTestReport& v);
DirectJson to_direct(const MachineGpuInfo& v);
DirectJson to_direct(const MachineInfo& v);
DirectJson to_direct(const EncoderProfile& v);
DirectJson to_direct(const HardwareProfile& v);

TreeJson to_tree(const Snapshot& v);
TreeJson to_tree(const StepResult& v);
TreeJson to_tree(const ProfileEntry& v);
TreeJson to_tree(const StressTestReport& v);

// Pretty-printed with two-space indentation, no final newline.
template <typename J>
std::string pretty(const J& value) {
  return value.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// Writes `text` to `path` whole: to a temporary file beside it, then renamed
// over it, so a reader never sees half a file.
Result<void> write_file_whole(const std::string& path, const std::string& text);

}  // namespace kelvo_verdask::config
