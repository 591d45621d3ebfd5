// Helpers of the benchmarks that play a media file: the measuring window from
// the command line, the 1280x720 H.264 (B-frames) + AAC file they play, and
// the size of what a reader has written so far.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zentor::bench {

// "--seconds S" (default 8); 0 after printing the usage for anything else.
inline int window_seconds(int argc, char** argv) {
  int window = 8;
  for (int i = 1; i < argc; i += 2) {
    if (std::string(argv[i]) != "--seconds" || i + 1 >= argc) {
      std::fprintf(stderr, "usage: %s [--seconds S]\n", argv[0]);
      return 0;
    }
    window = std::max(1, std::atoi(argv[i + 1]));
  }
  return window;
}

// A 1280x720 25 fps H.264 file with two B-frames and 48 kHz stereo AAC,
// made by ffmpeg; false (with a message) when ffmpeg fails.
inline bool make_played_file(const std::string& path, int seconds) {
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i "
                           "sine=frequency=440:sample_rate=48000 -t " +
                           std::to_string(seconds) +
                           " -c:v libx264 -preset veryfast -bf 2 -g 50 -pix_fmt yuv420p -b:v 6M -c:a aac -ac 2 '" +
                           path + "'";
  if (std::system(make.c_str()) == 0) return true;
  std::fprintf(stderr, "Error: ffmpeg could not make the test file\n");
  return false;
}

inline std::uintmax_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::uintmax_t>(st.st_size) : 0;
}

}  // namespace zentor::bench
