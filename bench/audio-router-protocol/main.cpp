// Figures of the router's input and output paths: command lines per second
// through parse, decode and validation, and lines per second through the
// redacting writer.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "zentor_audio_router/out.h"
#include "zentor_audio_router/protocol.h"
#include "zentor_audio_router/redact.h"

namespace proto = zentor_audio_router::protocol;
namespace out = zentor_audio_router::out;
using Clock = std::chrono::steady_clock;

namespace {

// Builds one apply command as compact JSON text. The lists start out missing: push_back on an
// absent key turns its null value into an array, so a count of 0 leaves that key out instead of
// writing an empty list. With crosspoints above 0, devices and mixers must not be 0, since both
// are used as divisors.
std::string apply_line(int rooms, int devices, int mixers, int crosspoints) {
  nlohmann::json j = {{"type", "apply"}, {"commandId", 1}, {"revision", 7}, {"bridgeName", "desk-bridge"}};
  for (int i = 1; i <= rooms; ++i) {
    j["rooms"].push_back({{"roomId", i},
                          {"wsUrl", "wss://lk.example.net"},
                          {"token", "eyWuuKaoJkTMEjF1JxO8.eyJyb29tIjoi" + std::to_string(i) + "In0.c2lnbmF0dXJl"}});
  }
  for (int i = 0; i < devices; ++i) {
    j["devices"].push_back({{"uniqueId", fmt::format("dev-{}", i)}, {"inCount", 8}, {"outCount", 8}});
  }
  for (int i = 0; i < mixers; ++i) {
    j["mixers"].push_back({{"id", fmt::format("m{}", i)}, {"stereo", true}, {"gainDb", -3.0}, {"muted", false}});
  }
  for (int i = 0; i < crosspoints; ++i) {
    // Sources step through the devices first, then the channel. With 64 devices, i = 512 wraps
    // back to dev-0 channel 0 (512 / 64 % 8 = 0), but with 24 mixers it goes to m8 rather than m0,
    // so the pair differs from that of i = 0.
    j["crosspoints"].push_back({{"from", fmt::format("dev:dev-{}:in:{}", i % devices, (i / devices) % 8)},
                                {"to", fmt::format("mix:m{}:in", i % mixers)},
                                {"gainDb", -6.0},
                                {"muted", false},
                                {"pan", 0.25}});
  }
  // Names room 1 and dev-0, which are in the lists only when rooms and devices are at least 1.
  j["monitor"] = {{"roomId", 1}, {"uniqueId", "dev-0"}};
  return j.dump();
}

void bench_lines(const char* name, const std::string& line, double seconds) {
  std::size_t n = 0;
  auto t0 = Clock::now();
  auto until = t0 + std::chrono::duration<double>(seconds);
  bool ok = true;
  while (Clock::now() < until) {
    // The clock is read once per 16 lines, which keeps its cost out of short lines. The batch may
    // run past the deadline, so the elapsed time is measured anew below.
    for (int k = 0; k < 16; ++k, ++n) {
      auto v = proto::parse_value(line);
      auto c = proto::command(*v, line.size());
      // One refusal makes ok false for good; the rate is still printed, but marked.
      ok = ok && std::holds_alternative<proto::Command>(c);
    }
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("decode+validate %-28s %7zu bytes  %10.0f lines/s  %8.1f MB/s%s\n", name, line.size(), n / s,
              n * line.size() / s / 1e6, ok ? "" : "  (refused!)");
}

// Rendering and redacting run inside the timed loop, so both rates include them; the written rate
// adds the wait in flush, limited to 60 s.
void bench_writer(const char* name, const nlohmann::json& event, std::size_t count) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto o = out::Out::start(fd);
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < count; ++i) o->line(zentor_audio_router::redact::redact(out::render(event)));
  auto queued = Clock::now();
  o->flush(std::chrono::seconds(60));
  auto done = Clock::now();
  double q = std::chrono::duration<double>(queued - t0).count();
  double d = std::chrono::duration<double>(done - t0).count();
  std::printf("writer %-37s %7zu bytes  %10.0f lines/s queued, %10.0f lines/s written\n", name,
              out::render(event).size(), count / q, count / d);
}

}  // namespace

int main() {
  bench_lines("debug-stats", R"({"type":"debug-stats","commandId":12,"roomId":3})", 1.0);
  bench_lines("apply 4 rooms, 64 crosspoints", apply_line(4, 8, 4, 64), 1.0);
  bench_lines("apply 32 rooms, 1024 crosspts", apply_line(32, 64, 24, 1024), 2.0);

  nlohmann::json meters = {{"type", "meters"}, {"levels", nlohmann::json::object()}};
  // 8 rooms with 2 levels each and 16 devices with 1 give the 32 levels of the label.
  for (int r = 1; r <= 8; ++r) {
    meters["levels"][fmt::format("room:{}:mix", r)] = -23.5;
    meters["levels"][fmt::format("room:{}:return", r)] = -41.25;
  }
  for (int d = 0; d < 16; ++d) meters["levels"][fmt::format("dev:dev-{}:in:0", d)] = -60.0;
  bench_writer("meters (32 levels)", meters, 200'000);
  nlohmann::json failure = {{"type", "room-state"},
                            {"roomId", 3},
                            {"state", "failed"},
                            {"reason", "join wss://lk.example.net/rtc?access_token=eyWuuKaoJkTMEjF1JxO8."
                                       "eyJzdWIiOiJkZXNrLWJyaWRnZSJ9.c2lnbmF0dXJlLXNpZ25hdHVyZQ: 401"}};
  bench_writer("event with a token", failure, 200'000);

  std::string text(1 << 20, 'a');
  // Offsets 0 to 1044480 in steps of 4096 give 256 runs. Three characters replace three, so the
  // size stays 1 MiB.
  for (std::size_t i = 0; i + 64 < text.size(); i += 4096) text.replace(i, 3, "eyJ");
  auto t0 = Clock::now();
  std::size_t rounds = 0;
  while (Clock::now() - t0 < std::chrono::seconds(1)) {
    auto r = zentor_audio_router::redact::redact(text);
    rounds += r.size() > 0;
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("redact 1 MiB text with 256 short eyJ runs             %8.1f MB/s\n", rounds * text.size() / s / 1e6);
  return 0;
}
