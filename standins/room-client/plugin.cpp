// The stand-in room client as a plug-in of the router program, for tests
// that drive the real binary. Set ZENTOR_AUDIO_ROUTER_ROOM_CLIENT to this
// library and ZENTOR_STANDIN_ROOM_DIR to a directory; router processes
// given the same directory meet in the same rooms. In that directory:
// - "control" holds control lines (see standin_room_client.h), applied as
//   they are appended (and those already there when the process starts);
//   "control.PID" then holds how many lines the process PID has applied;
// - NAME.play.s16 (raw 16-bit mono 48 kHz), when present at a join of room
//   NAME, is played in a loop as the audio track "NAME-guest" of the
//   participant "guest-NAME";
// - NAME.refuse, when present at a join, makes it fail with its text;
// - every frame a participant's published source takes is appended to
//   NAME.sent.s16 (NAME@IDENTITY.sent.s16 when the token named the
//   identity), with one line "<steady-clock microseconds>" per frame in the
//   same name with ".times", and the reason of each frame the source
//   refused as one line in the same name with ".refused";
// - each join appends "IDENTITY TOKEN-ID" to NAME.joins.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "standin_room_client.h"

namespace {

namespace fs = std::filesystem;
namespace sd = zentor_audio_router::standin;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::shared_ptr<std::FILE> open_append(const fs::path& p, const char* mode) {
  return std::shared_ptr<std::FILE>(std::fopen(p.c_str(), mode), [](std::FILE* f) {
    if (f) std::fclose(f);
  });
}

sd::Client* make() {
  const char* dir_env = std::getenv("ZENTOR_STANDIN_ROOM_DIR");
  const fs::path dir = dir_env && *dir_env ? fs::path(dir_env) : fs::temp_directory_path() / "zentor-standin-rooms";
  fs::create_directories(dir);
  auto* client = new sd::Client(dir);
  client->before_join([dir](sd::Client& c, const std::string& room) {
    if (fs::exists(dir / (room + ".refuse"))) (void)c.control(room + " refuse " + read_file(dir / (room + ".refuse")));
    if (fs::exists(dir / (room + ".play.s16"))) {
      (void)c.control(room + " publish guest-" + room + " " + room + "-guest file:" + room + ".play.s16");
    }
  });
  client->on_join([dir](const sd::Participant& p) {
    if (auto f = open_append(dir / (p.room + ".joins"), "a")) {
      std::fprintf(f.get(), "%s %s\n", p.identity.c_str(), p.token_id.c_str());
    }
  });
  client->on_publish([dir](const sd::Participant& p, const std::shared_ptr<sd::RecordingSource>& source) {
    const std::string stem = p.named_by_token ? p.room + "@" + p.identity : p.room;
    auto pcm = open_append(dir / (stem + ".sent.s16"), "ab");
    auto times = open_append(dir / (stem + ".sent.times"), "a");
    auto refused = open_append(dir / (stem + ".sent.refused"), "a");
    source->keep(false);
    source->on_refused([refused](const std::string& why) {
      if (!refused) return;
      std::fprintf(refused.get(), "%s\n", why.c_str());
      std::fflush(refused.get());
    });
    source->tap("file", [pcm, times](const sd::Recorded& r) {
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
  client->watch(dir / "control", [dir](std::size_t lines) {
    const fs::path done = dir / ("control." + std::to_string(::getpid()));
    const fs::path tmp = dir / ("control." + std::to_string(::getpid()) + ".tmp");
    {
      std::ofstream out(tmp);
      out << lines << "\n";
    }
    std::error_code ec;
    fs::rename(tmp, done, ec);
  });
  return client;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) zentor_audio_router::rtc::Client* zentor_room_client() {
  static sd::Client* client = make();
  return client;
}
