// Small readers of one-value text files (procfs, sysfs).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvo::inspector {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& p);
// The file trimmed of white space at both ends.
std::optional<std::string> read_trimmed(const std::filesystem::path& p);
// The file as one unsigned decimal number.
std::optional<std::uint64_t> read_u64(const std::filesystem::path& p);
std::string trim(std::string s);

}  // namespace kelvo::inspector
