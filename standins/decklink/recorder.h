// What a DeckLink stand-in received, written for tests to read back.
//
// With a record directory set (element property "record-dir", defaulting to
// the environment variable ZENTOR_DECKLINK_STANDIN_RECORD_DIR), each element
// appends JSON lines to <dir>/<element name>.jsonl, one object per line with
// an "event" key:
//   "start"  the card settings at start (device-number, mode, video-format,
//            connection, persistent-id, sync, ts-offset, ...);
//   "caps"   every caps it accepted: "caps" (the text), and its
//            "colorimetry", "mastering-display-info" and "content-light-level"
//            fields when present;
//   "frame"  every video frame: "n", "pts" (ns or null), "running" (running
//            time, ns or null), "wall" (monotonic ns at render), "size";
//   "audio"  every audio buffer: "frames" (samples per channel), "pts"; the
//            samples themselves are appended, interleaved as received, to
//            <dir>/<element name>-audio.raw (format and channels in the
//            "caps" line), for an outside reader such as ffmpeg;
//   "stop"   "frames" (total rendered).
// The first "record-frames" video frames (element property, defaulting to
// ZENTOR_DECKLINK_STANDIN_RECORD_FRAMES) are also written whole to
// <dir>/<element name>-frame-<n>.raw (n from 0, five digits), with the
// caps of the "caps" line before them.
// Characters of the element name other than letters, digits, '.', '-' and
// '_' become '_' in file names.
#pragma once

#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace zentor::standins::decklink {

class Recorder {
 public:
  // Opens <dir>/<name>.jsonl for appending; does nothing with an empty dir.
  void open(const std::string& dir, const std::string& element_name);
  void close();
  bool active() const { return file_ != nullptr; }
  void write(const nlohmann::json& record);
  // Writes a frame's bytes to <dir>/<name>-frame-<n>.raw.
  void write_frame(unsigned n, const void* data, std::size_t size);
  // Appends bytes to <dir>/<name>-<suffix>.
  void append(const std::string& suffix, const void* data, std::size_t size);

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::string dir_;
  std::string base_;
};

// The environment default of a string property ("" when unset).
std::string env_or_empty(const char* name);

}  // namespace zentor::standins::decklink
