// A private temporary folder of the process: side files that encoders write
// (x264's multi-pass statistics) go there, never into the working
// directory. Made on first use (mode 0700) and removed with its content
// when the process exits normally.
#pragma once

#include <string>
#include <string_view>

namespace kelvo_verdask::scratch {

// The path of `file_name` inside the folder.
std::string path_of(std::string_view file_name);

}  // namespace kelvo_verdask::scratch
