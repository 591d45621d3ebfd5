/*
 * Hands out paths inside one temporary folder per process. The first path_of call creates it, and
 * it is deleted with its contents at normal exit.
 */
#include "kelvo_verdask/scratch.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

namespace kelvo_verdask::scratch {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    // The path goes into launch descriptions, which split at white space.
    if (ec || base.string().find_first_of(" \t\r\n!#") != std::string::npos) base = "/tmp";
    std::string pattern = (base / "kelvo-verdask-XXXXXX").string();
    // mkdtemp replaces the X's in `pattern` in place. If it fails, `base` itself is used and
    // owned_ stays false, which keeps the destructor from deleting the shared temp directory.
    if (::mkdtemp(pattern.data()) != nullptr) {
      path_ = pattern;
      owned_ = true;
    } else {
      path_ = base;
    }
  }
  ~Folder() {
    if (!owned_) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool owned_ = false;
};

}  // namespace

std::string path_of(std::string_view file_name) {
  static Folder folder;
  return (folder.path() / fs::path(file_name)).string();
}

}  // namespace kelvo_verdask::scratch
