// ffmpeg's libx264 arguments for the x264enc of a launch text, so that a
// bench's ffmpeg reference encodes with the settings the worker's recipe
// gives x264enc: preset, tune, bitrate, keyframe interval, B-frames and the
// recipe's own x264 options (rate control buffer, HRD and filler among
// them: with filler the stream keeps its bitrate on a still picture, and
// what is sent over SRT costs the same on both sides).
#pragma once

#include <string>
#include <vector>

namespace zentor::bench {

// The value of `key=` in launch text, without quotes ("" when absent).
inline std::string launch_value(const std::string& text, const std::string& key) {
  const auto at = text.find(" " + key + "=");
  if (at == std::string::npos) return "";
  auto from = at + key.size() + 2;
  if (from < text.size() && text[from] == '"') {
    const auto close = text.find('"', from + 1);
    return text.substr(from + 1, close == std::string::npos ? std::string::npos : close - from - 1);
  }
  return text.substr(from, text.find_first_of(" !", from) - from);
}

// "-c:v libx264 ..." for the x264enc of `launch_text`.
inline std::vector<std::string> ffmpeg_x264_args(const std::string& launch_text) {
  const auto at = launch_text.find("x264enc ");
  const std::string enc = at == std::string::npos ? "" : launch_text.substr(at, launch_text.find(" ! ", at) - at);
  auto value = [&](const char* key, const char* otherwise) {
    std::string v = launch_value(" " + enc, key);
    return v.empty() ? std::string(otherwise) : v;
  };
  std::vector<std::string> a = {"-c:v", "libx264", "-preset", value("speed-preset", "medium")};
  if (const std::string tune = value("tune", ""); !tune.empty()) a.insert(a.end(), {"-tune", tune});
  a.insert(a.end(), {"-b:v", value("bitrate", "2048") + "k", "-g", value("key-int-max", "250"), "-bf",
                     value("bframes", "0")});
  if (const std::string opts = value("option-string", ""); !opts.empty()) a.insert(a.end(), {"-x264-params", opts});
  return a;
}

}  // namespace zentor::bench
