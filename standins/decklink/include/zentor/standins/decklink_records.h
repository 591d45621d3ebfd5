// Reading back what the DeckLink stand-in elements received (the recording
// format is described in standins/decklink/recorder.h). For tests only.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zentor::standins::decklink {

// The directory holding the stand-in plug-in: put it on GST_PLUGIN_PATH
// (before GStreamer starts) to replace the installed DeckLink elements.
inline const char* plugin_dir() { return ZENTOR_DECKLINK_STANDIN_PLUGIN_DIR; }

// The file name part an element name becomes.
inline std::string file_base(const std::string& element_name) {
  std::string out = element_name;
  for (char& c : out) {
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

// Every record one element wrote to `dir`, in order.
class Records {
 public:
  using Json = nlohmann::json;

  static Records read(const std::string& dir, const std::string& element_name) {
    Records r;
    std::ifstream in(dir + "/" + file_base(element_name) + ".jsonl");
    std::string line;
    while (std::getline(in, line)) {
      auto j = Json::parse(line, nullptr, false);
      if (!j.is_discarded()) r.lines_.push_back(std::move(j));
    }
    return r;
  }

  const std::vector<Json>& all() const { return lines_; }
  std::vector<Json> of(const std::string& event) const {
    std::vector<Json> out;
    for (const auto& l : lines_) {
      if (l.value("event", "") == event) out.push_back(l);
    }
    return out;
  }
  std::optional<Json> last(const std::string& event) const {
    for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
      if (it->value("event", "") == event) return *it;
    }
    return std::nullopt;
  }
  std::size_t frames() const { return of("frame").size(); }

 private:
  std::vector<Json> lines_;
};

// The bytes of recorded frame `n` (empty when it was not kept).
inline std::vector<std::uint8_t> read_frame(const std::string& dir, const std::string& element_name, unsigned n) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "-frame-%05u.raw", n);
  std::ifstream in(dir + "/" + file_base(element_name) + suffix, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zentor::standins::decklink
