// The router program on PulseAudio, the back end of this build on Linux: a
// private sound server with two null sinks; a tone played into one of them
// by ffmpeg is captured from its monitor by the router, routed through a
// crosspoint to the other sink, and read back from that sink's monitor by
// parec.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "audio_checks.h"
#include "child.h"
#include "device_rig.h"

namespace zentor_audio_router::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's path on PATH, or empty.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    auto end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(at, end - at)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return {};
}

bool accepts(const fs::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A PulseAudio daemon of this test alone, with the null sinks "tone" and
// "desk"; stopped when it goes out of scope.
class SoundServer {
 public:
  SoundServer() {
    dir_ = fs::temp_directory_path() / ("router-pulse-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "runtime");
    socket_ = dir_ / "native";
    std::ofstream(dir_ / "server.pa")
        << "load-module module-native-protocol-unix socket=" << socket_.string() << "\n"
        << "load-module module-null-sink sink_name=tone rate=48000 channels=2 sink_properties=device.description=ToneSource\n"
        << "load-module module-null-sink sink_name=desk rate=48000 channels=2 sink_properties=device.description=DeskOut\n";
    const std::string daemon = on_path("pulseaudio");
    if (daemon.empty()) {
      why_ = "the pulseaudio program is not installed";
      return;
    }
    process_ = std::make_unique<Child>(
        daemon,
        std::vector<std::string>{"-n", "-F", (dir_ / "server.pa").string(), "--daemonize=no", "--exit-idle-time=-1",
                                 "--use-pid-file=no", "--disable-shm=yes", "--log-target=stderr"},
        std::map<std::string, std::string>{{"HOME", dir_.string()},
                                           {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
                                           {"PULSE_RUNTIME_PATH", (dir_ / "runtime").string()}});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!accepts(socket_)) {
      if (std::chrono::steady_clock::now() > deadline || process_->wait(0ms)) {
        why_ = "the PulseAudio daemon did not start: " + process_->stderr_text();
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  ~SoundServer() {
    if (process_) {
      process_->kill(SIGTERM);
      process_->wait(5s);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bool up() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  std::string address() const { return "unix:" + socket_.string(); }
  fs::path dir() const { return dir_; }

 private:
  fs::path dir_;
  fs::path socket_;
  std::unique_ptr<Child> process_;
  std::string why_;
};

// parec recording one source for as long as it lives, with a short
// latency; what it has recorded so far can be taken at any time.
class Recorder {
 public:
  Recorder(const std::string& parec, const std::string& server, const std::string& source)
      : child_(parec, {"--server=" + server, "--device=" + source, "--format=float32le", "--rate=48000", "--channels=2",
                       "--latency-msec=20", "--raw"}) {
    thread_ = std::thread([this] {
      char buf[8192];
      for (;;) {
        const ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        bytes_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Recorder() {
    child_.kill(SIGTERM);
    child_.wait(5s);
    thread_.join();
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return bytes_.size();
  }
  // Waits until `span` more has been recorded; that part.
  std::string next(std::chrono::milliseconds span) {
    const std::size_t from = size() / 8 * 8;
    const std::size_t want = static_cast<std::size_t>(span.count()) * 48 * 8;
    const auto deadline = std::chrono::steady_clock::now() + span + 5s;
    while (size() < from + want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    std::lock_guard lk(mu_);
    return bytes_.substr(from, want);
  }

 private:
  Child child_;
  std::thread thread_;
  std::mutex mu_;
  std::string bytes_;
};

TEST(PulseAudio, ToneFromOneNullSinkThroughACrosspointToAnother) {
  SoundServer server;
  if (!server.up()) GTEST_SKIP() << server.why();
  const std::string ffmpeg = on_path("ffmpeg");
  const std::string parec = on_path("parec");
  ASSERT_FALSE(ffmpeg.empty());
  ASSERT_FALSE(parec.empty()) << "parec (pulseaudio-utils) is needed to read the sink back";

  // ffmpeg plays 1 kHz at 0.4 on both channels into "tone", and parec
  // records "desk" from now on, both with short buffers: an idle null sink
  // runs long blocks, and takes a moment to shorten them for a client that
  // asks for less.
  Child player(ffmpeg,
               {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                "aevalsrc=0.4*sin(2*PI*1000*t)|0.4*sin(2*PI*1000*t):s=48000:d=60", "-f", "pulse", "-buffer_duration",
                "20", "-server", server.address(), "-device", "tone", "router test tone"});
  Recorder desk(parec, server.address(), "desk.monitor");
  {
    Recorder warm(parec, server.address(), "tone.monitor");
    ASSERT_EQ(warm.next(100ms).size(), 4800u * 8) << "the tone's sink runs";
  }
  ASSERT_EQ(desk.next(100ms).size(), 4800u * 8) << "the desk's sink runs";

  RouterRig r("pulse", false, {{"PULSE_SERVER", server.address()}});
  r.send({{"type", "list-devices"}, {"commandId", 1}, {"refresh", true}});
  auto listed = r.reply(1);
  ASSERT_TRUE(listed.value("ok", false)) << listed.dump();
  std::map<std::string, Json> by_id;
  for (const auto& d : listed["devices"]) by_id[d["uniqueId"]] = d;
  ASSERT_TRUE(by_id.contains("tone.monitor")) << listed.dump();
  ASSERT_TRUE(by_id.contains("desk")) << listed.dump();
  EXPECT_EQ(by_id["tone.monitor"]["name"], "Monitor of ToneSource");
  EXPECT_GE(by_id["tone.monitor"]["inChannels"].get<int>(), 2);
  EXPECT_EQ(by_id["desk"]["name"], "DeskOut");
  EXPECT_GE(by_id["desk"]["outChannels"].get<int>(), 2);

  r.send({{"type", "apply"},
          {"commandId", 2},
          {"revision", 1},
          {"devices", Json::array({{{"uniqueId", "tone.monitor"}, {"inCount", 2}, {"outCount", 0}},
                                   {{"uniqueId", "desk"}, {"inCount", 0}, {"outCount", 2}}})},
          {"crosspoints", Json::array({{{"from", "dev:tone.monitor:in:0"},
                                        {"to", "dev:desk:out:1"},
                                        {"gainDb", -6.0},
                                        {"muted", false}}})}});
  auto opened = wait_each(r, {device_state("in", "tone.monitor", "open"), device_state("out", "desk", "open")});
  ASSERT_TRUE(opened) << r.log();
  EXPECT_EQ((*opened)[0]["channels"], 2);
  ASSERT_TRUE(r.levels_where([](const Json& l) {
    return l.contains("dev:tone.monitor:in:0") && std::abs(l["dev:tone.monitor:in:0"].get<double>() - sine_db(0.4)) < 0.5;
  })) << r.log();

  // On the desk: the tone on channel 1 only, 6 dB down. Its level is read
  // where the tone is: every stage on the way (ffmpeg's stream into "tone",
  // the router's input, its output mixer, the "desk" sink) plays silence
  // when its data comes late, and a loaded machine makes some come late.
  std::this_thread::sleep_for(300ms);
  const std::string bytes = desk.next(700ms);
  ASSERT_EQ(bytes.size(), 33600u * 8);
  std::vector<float> all(bytes.size() / 4);
  std::memcpy(all.data(), bytes.data(), bytes.size());
  const auto samples = without_dropouts(all, 2);
  ASSERT_GE(samples.size() * 2, all.size()) << "dropouts took more than half of the recording";
  const fs::path recorded = server.dir() / "desk.f32";
  std::ofstream(recorded, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  auto levels = ffmpeg_levels(recorded, 2);
  EXPECT_LT(levels[0], -90);
  EXPECT_NEAR(levels[1], sine_db(0.4) - 6.02, 0.5)
      << (all.size() - samples.size()) / 2 << " of " << all.size() / 2 << " frames were dropouts\n" << r.log();
  std::vector<std::int16_t> right;
  for (std::size_t i = 1; i < all.size(); i += 2) right.push_back(static_cast<std::int16_t>(all[i] * 32767));
  EXPECT_NEAR(frequency(right), 1000, 3);
  EXPECT_EQ(r.shutdown(), 0);
  // A side that delivered nothing for a second after it started playing is
  // declared lost by the stall rule and opened again; on a loaded machine a
  // device's first buffer can take that long. A side that stops once its
  // data flowed is a fault here: both devices run throughout.
  const std::string log = r.log();
  for (auto at = log.find(" lost: "); at != std::string::npos; at = log.find(" lost: ", at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find(", sink 0;"), std::string::npos) << "lost after its data flowed:" << line;
  }
}

}  // namespace
}  // namespace zentor_audio_router::testing
