// The stand-in room client as a plug-in of the router program, for tests
// that drive the real binary. Set ZENTOR_AUDIO_ROUTER_ROOM_CLIENT to this
// library and ZENTOR_STANDIN_ROOM_DIR to a directory; for a room URL whose
// last path segment is NAME:
// - NAME.play.s16 (raw 16-bit mono 48 kHz), when present, is played in a
//   loop as the audio track "NAME-guest" of the participant "guest-NAME";
// - NAME.refuse, when present, makes the join fail with its text;
// - every frame the room's published source takes is appended to
//   NAME.sent.s16, with one line "<steady-clock microseconds>" per frame
//   in NAME.sent.times.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "standin_room_client.h"

namespace {

namespace fs = std::filesystem;
namespace sd = zentor_audio_router::standin;

std::string room_name(const std::string& url) {
  auto slash = url.rfind('/');
  return slash == std::string::npos ? url : url.substr(slash + 1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

sd::Client* make() {
  auto* client = new sd::Client();
  const char* dir_env = std::getenv("ZENTOR_STANDIN_ROOM_DIR");
  const fs::path dir = dir_env ? dir_env : fs::temp_directory_path();
  client->scripter([dir](const std::string& url) {
    sd::RoomScript s;
    const std::string name = room_name(url);
    if (fs::exists(dir / (name + ".refuse"))) s.refuse = read_file(dir / (name + ".refuse"));
    if (fs::exists(dir / (name + ".play.s16"))) {
      std::string bytes = read_file(dir / (name + ".play.s16"));
      std::vector<std::int16_t> samples(bytes.size() / 2);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
      }
      s.participants.push_back("guest-" + name);
      s.tracks.push_back({name + "-guest", "guest-" + name, std::move(samples)});
    }
    return s;
  });
  client->on_publish([dir](const std::string& url, const std::shared_ptr<sd::RecordingSource>& source) {
    const std::string name = room_name(url);
    std::shared_ptr<std::FILE> pcm(std::fopen((dir / (name + ".sent.s16")).c_str(), "ab"), [](std::FILE* f) {
      if (f) std::fclose(f);
    });
    std::shared_ptr<std::FILE> times(std::fopen((dir / (name + ".sent.times")).c_str(), "a"), [](std::FILE* f) {
      if (f) std::fclose(f);
    });
    source->keep(false);
    source->on_frame([pcm, times](const sd::Recorded& r) {
      if (pcm) {
        std::fwrite(r.samples.data(), sizeof(std::int16_t), r.samples.size(), pcm.get());
        std::fflush(pcm.get());
      }
      if (times) {
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(r.at.time_since_epoch()).count();
        std::fprintf(times.get(), "%lld\n", static_cast<long long>(us));
        std::fflush(times.get());
      }
    });
  });
  return client;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) zentor_audio_router::rtc::Client* zentor_room_client() {
  static sd::Client* client = make();
  return client;
}
