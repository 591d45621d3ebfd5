#include "router_rig.h"

#include <gtest/gtest.h>

#include "audio_checks.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace zentor_audio_router::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

RouterRig::RouterRig(const std::string& name, bool room_client, std::map<std::string, std::string> env,
                     fs::path rooms) {
  if (rooms.empty()) {
    dir_ = fs::temp_directory_path() / ("router-rig-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(dir_);
  } else {
    dir_ = std::move(rooms);
    own_dir_ = false;
  }
  fs::create_directories(dir_);
  env["ZENTOR_STANDIN_ROOM_DIR"] = dir_.string();
  env["ZENTOR_STANDIN_AUDIO_DIR"] = dir_.string();
  if (room_client) env["ZENTOR_AUDIO_ROUTER_ROOM_CLIENT"] = ROOM_CLIENT_STANDIN_PATH;
  child_ = std::make_unique<Child>(router_path(), std::vector<std::string>{}, env);
  auto ready = wait_for([](const Json& j) { return j.value("type", "") == "ready"; });
  if (ready) {
    ready_ = *ready;
    pid_ = ready_["pid"].get<long>();
  }
  wait_for([](const Json& j) { return j.value("type", "") == "clock"; });
}

RouterRig::~RouterRig() {
  child_.reset();
  std::error_code ec;
  if (own_dir_) fs::remove_all(dir_, ec);
}

fs::path RouterRig::shared_rooms(const std::string& name) {
  auto dir = fs::temp_directory_path() / ("router-rooms-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void RouterRig::control(const std::string& line) {
  {
    std::ofstream out(dir_ / "control", std::ios::app);
    out << line << "\n";
  }
  std::size_t lines = 0;
  {
    std::ifstream in(dir_ / "control");
    for (std::string l; std::getline(in, l);) ++lines;
  }
  // The program's stand-in has applied it once its count reaches ours.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(dir_ / ("control." + std::to_string(pid_)));
    std::size_t applied = 0;
    if (in >> applied && applied >= lines) return;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("the stand-in did not apply: " + line);
}

std::vector<std::string> RouterRig::joins(const std::string& room_name) const {
  std::ifstream in(dir_ / (room_name + ".joins"));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::optional<Json> RouterRig::room_state(std::uint64_t n, const std::function<bool(const Json&)>& pred,
                                          std::chrono::milliseconds limit) {
  return wait_for([&](const Json& j) { return j.value("type", "") == "room-state" && j["room"] == n && pred(j); }, limit);
}

std::optional<Json> RouterRig::room_now(std::uint64_t n, const std::function<bool(const Json&)>& pred,
                                        std::chrono::milliseconds limit) {
  if (auto it = rooms_.find(n); it != rooms_.end() && pred(it->second)) return it->second;
  return room_state(n, pred, limit);
}

std::string RouterRig::everything_written() { return written_ + child_->stderr_text(); }

void RouterRig::send(const Json& command) { child_->write_line(command.dump()); }

std::optional<Json> RouterRig::wait_for(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = child_->read_line(left);
    if (!line) return std::nullopt;
    Json j = Json::parse(*line, nullptr, false);
    const bool meters = j.value("type", "") == "meters";
    if (!meters) written_ += *line + "\n";
    if (j.value("type", "") == "room-state") rooms_[j.value("room", std::uint64_t{0})] = j;
    if (pred(j)) return j;
    if (!meters) seen_.push_back(std::move(j));
  }
}

Json RouterRig::reply(std::uint64_t command_id) {
  auto r = wait_for([&](const Json& j) {
    return j.value("type", "") == "response" && j.value("commandId", std::uint64_t{0}) == command_id;
  });
  // None in time reads as a reply without "ok" (an object), so that a check
  // of it fails with the program's log instead of throwing.
  return r.value_or(Json::object());
}

std::optional<Json> RouterRig::levels_where(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit) {
  auto m = wait_for([&](const Json& j) { return j.value("type", "") == "meters" && pred(j["levels"]); }, limit);
  if (!m) return std::nullopt;
  return (*m)["levels"];
}

int RouterRig::shutdown() {
  child_->close_stdin();
  return child_->wait().value_or(-1);
}

void RouterRig::play_in(const std::string& room_name, const std::vector<std::int16_t>& samples) {
  std::ofstream out(dir_ / (room_name + ".play.s16"), std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

std::map<std::string, std::vector<std::int16_t>> RouterRig::record_all(const std::vector<std::string>& room_names,
                                                                   std::chrono::milliseconds d,
                                                                   std::chrono::milliseconds settle) {
  std::this_thread::sleep_for(settle);
  auto size_of = [&](const std::string& name) {
    std::error_code ec;
    auto size = fs::file_size(dir_ / (name + ".sent.s16"), ec);
    return ec ? std::uintmax_t{0} : size / 2 * 2;
  };
  std::map<std::string, std::uintmax_t> from, seen;
  for (const auto& name : room_names) seen[name] = from[name] = size_of(name);
  // `d` of samples from each room (48 kHz, 16 bits), counted in samples, not
  // in time: a loaded machine may take longer to send them. A room that
  // sends nothing for 3 s gives what it sent.
  const std::uintmax_t want = static_cast<std::uintmax_t>(d.count()) * 48 * 2;
  auto progress = std::chrono::steady_clock::now();
  for (;;) {
    bool all = true;
    for (const auto& name : room_names) {
      const auto size = size_of(name);
      if (size != seen[name]) progress = std::chrono::steady_clock::now();
      seen[name] = size;
      all = all && size >= from[name] + want;
    }
    if (all || std::chrono::steady_clock::now() - progress > 3s) break;
    std::this_thread::sleep_for(10ms);
  }
  std::map<std::string, std::vector<std::int16_t>> out;
  for (const auto& name : room_names) {
    std::ifstream in(dir_ / (name + ".sent.s16"), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from[name]));
    std::string bytes(static_cast<std::size_t>(std::min(want, seen[name] - from[name])), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    auto& samples = out[name];
    samples.resize(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  }
  return out;
}

std::vector<std::int16_t> RouterRig::record_tone(const std::string& room_name, std::chrono::milliseconds d,
                                                 std::chrono::milliseconds settle) {
  const std::size_t want = static_cast<std::size_t>(d.count()) * 48;
  constexpr std::size_t kAtMost = 10 * 48000;  // samples looked at
  std::vector<std::int16_t> tone;
  std::size_t looked = 0;
  while (tone.size() < want && looked < kAtMost) {
    const auto piece = record(room_name, d, looked == 0 ? settle : std::chrono::milliseconds(0));
    if (piece.empty()) break;  // the room stopped sending
    looked += piece.size();
    const auto sounding = without_dropouts(piece);
    tone.insert(tone.end(), sounding.begin(), sounding.end());
  }
  if (tone.size() < want) {
    ADD_FAILURE() << room_name << ": the tone sounded in " << tone.size() / 48 << " ms of the " << looked / 48
                  << " ms it sent (" << d.count() << " ms wanted)";
  }
  return tone;
}

std::vector<long long> RouterRig::frame_times(const std::string& room_name) const {
  std::ifstream in(dir_ / (room_name + ".sent.times"));
  std::vector<long long> out;
  for (long long t; in >> t;) out.push_back(t);
  return out;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run " + command);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

double ffmpeg_rms_db(const std::vector<std::int16_t>& samples, const fs::path& scratch) {
  // astats divides by the number of samples: nothing to measure reads "nan".
  if (samples.empty()) throw std::runtime_error("no samples to measure: the room sent nothing");
  const fs::path f = scratch / "measure.s16";
  {
    std::ofstream out(f, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
  }
  std::string text = run("ffmpeg -hide_banner -nostats -f s16le -ar 48000 -ac 1 -i '" + f.string() +
                         "' -af astats=measure_perchannel=none -f null - 2>&1");
  // The overall figures come last: "RMS level dB: -19.53" (or "-inf").
  auto at = text.rfind("RMS level dB: ");
  if (at == std::string::npos) throw std::runtime_error("astats said: " + text);
  std::string value = text.substr(at + 14, text.find('\n', at) - at - 14);
  return value.starts_with("-inf") ? -INFINITY : std::stod(value);
}

double ffmpeg_tone_db(const std::vector<std::int16_t>& samples, const fs::path& scratch) {
  const auto kept = without_dropouts(samples);
  if (kept.size() * 2 < samples.size()) {
    throw std::runtime_error("dropouts took " + std::to_string(samples.size() - kept.size()) + " of " +
                             std::to_string(samples.size()) + " samples: no tone to measure");
  }
  return ffmpeg_rms_db(kept, scratch);
}

std::vector<std::int16_t> ffmpeg_samples(const std::string& expr, double seconds, const fs::path& scratch) {
  const fs::path f = scratch / "made.s16";
  run("ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'aevalsrc=" + expr + ":s=48000:d=" + std::to_string(seconds) +
      "' -f s16le -ac 1 -ar 48000 '" + f.string() + "' 2>&1");
  std::ifstream in(f, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

}  // namespace zentor_audio_router::testing
