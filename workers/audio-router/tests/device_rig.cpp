#include "device_rig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "audio_checks.h"
#include "control.h"

namespace zentor_audio_router::testing {

namespace fs = std::filesystem;
namespace audio_standin = zentor::audio_standin;

std::map<std::string, std::string> device_backend_env(double time_scale) {
  return {{"ZENTOR_AUDIO_ROUTER_DEVICE_BACKEND", DEVICE_BACKEND_PATH},
          {"ZENTOR_STANDIN_AUDIO_TIME_SCALE", std::to_string(time_scale)}};
}

fs::path StandinAudio::file(const std::string& id, const std::string& suffix) const {
  return dir_ / (audio_standin::hex(id) + suffix);
}

void StandinAudio::script(const Json& script) const {
  // Written whole, then moved into place, so no reader sees half of it.
  const fs::path tmp = dir_ / "devices.json.tmp";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename below.
  std::ofstream(tmp) << script.dump();
  fs::rename(tmp, dir_ / "devices.json");
}

void StandinAudio::set(const std::string& id, const std::string& control, const std::string& text) const {
  std::ofstream(file(id, control)) << text;
}

void StandinAudio::clear(const std::string& id, const std::string& control) const {
  // With an error code, removing a control file that does not exist is no exception, so clearing
  // twice is harmless.
  std::error_code ec;
  fs::remove(file(id, control), ec);
}

void StandinAudio::freeze_clock(bool frozen) const {
  std::error_code ec;
  if (frozen) {
    std::ofstream(dir_ / "clock.frozen") << "";
  } else {
    fs::remove(dir_ / "clock.frozen", ec);
  }
}

std::uintmax_t StandinAudio::received(const std::string& id) const {
  std::error_code ec;
  auto n = fs::file_size(file(id, ".out.f32"), ec);
  // On failure file_size returns the largest uintmax_t, which would pass for a huge recording, so
  // an error counts as 0 bytes.
  return ec ? 0 : n;
}

unsigned StandinAudio::channels(const std::string& id) const {
  // Stays 0 when the file is absent or empty; tail() takes that as nothing received.
  unsigned c = 0;
  std::ifstream(file(id, ".out.channels")) >> c;
  return c;
}

std::vector<float> StandinAudio::tail(const std::string& id, std::chrono::milliseconds span) const {
  const unsigned c = channels(id);
  if (c == 0) return {};
  // 48 frames per millisecond, 4 bytes per float: 500 ms of stereo is 500 * 48 * 2 * 4 = 192000
  // bytes.
  const std::uintmax_t want = static_cast<std::uintmax_t>(span.count()) * 48 * c * 4;
  // Rounded down to whole frames, so the read starts on channel 0 even if the last frame is half
  // written: 1003 bytes of stereo count as 1000.
  const std::uintmax_t have = received(id) / (c * 4) * (c * 4);
  if (have < want) return {};
  std::ifstream in(file(id, ".out.f32"), std::ios::binary);
  in.seekg(static_cast<std::streamoff>(have - want));
  std::vector<float> out(want / 4);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(want));
  return out;
}

std::vector<double> ffmpeg_levels(const fs::path& f32, unsigned channels) {
  // ffmpeg logs the astats results to stderr, hence 2>&1; the null output discards the audio
  // itself.
  const std::string text = run("ffmpeg -hide_banner -nostats -f f32le -ar 48000 -ac " + std::to_string(channels) + " -i '" +
                               f32.string() + "' -af astats=measure_overall=none:measure_perchannel=RMS_level -f null - 2>&1");
  std::vector<double> out;
  for (std::size_t at = text.find("RMS level dB: "); at != std::string::npos; at = text.find("RMS level dB: ", at + 1)) {
    // 14 is the length of "RMS level dB: "; the value runs to the end of the line.
    const std::string v = text.substr(at + 14, text.find('\n', at) - at - 14);
    out.push_back(v.starts_with("-inf") ? -INFINITY : std::stod(v));
  }
  // One reading per channel is expected, so a failed ffmpeg run ends here with its own output in
  // the message.
  if (out.size() != channels) throw std::runtime_error("astats said: " + text);
  return out;
}

std::vector<float> without_dropouts(const std::vector<float>& samples, unsigned c) {
  // In frames: 5 ms at 48 kHz.
  constexpr std::size_t kDropout = 240;
  const std::size_t frames = samples.size() / c;
  auto silent = [&](std::size_t f) {
    return std::all_of(samples.begin() + static_cast<std::ptrdiff_t>(f * c),
                       samples.begin() + static_cast<std::ptrdiff_t>((f + 1) * c), [](float v) { return v == 0.0f; });
  };
  std::vector<float> kept;
  kept.reserve(samples.size());
  for (std::size_t f = 0; f < frames;) {
    std::size_t run = 0;
    while (f + run < frames && silent(f + run)) ++run;
    if (run < kDropout) {
      // A sounding frame has a run of 0 and is copied alone, which also keeps the loop advancing.
      // A pause of 100 silent frames is copied whole, as part of the signal; one of 240 is
      // skipped.
      const std::size_t n = std::max<std::size_t>(run, 1);
      kept.insert(kept.end(), samples.begin() + static_cast<std::ptrdiff_t>(f * c),
                  samples.begin() + static_cast<std::ptrdiff_t>((f + n) * c));
      f += n;
    } else {
      f += run;
    }
  }
  return kept.empty() ? samples : kept;
}

std::vector<double> StandinAudio::levels(const std::string& id, std::chrono::milliseconds span) const {
  const auto all = tail(id, span);
  if (all.empty()) return {};
  const auto samples = without_dropouts(all, channels(id));
  // Of 1000 samples, 500 left are still measured, 499 give NaN. NaN fails every ordered
  // comparison, so a level check cannot pass on too little audio.
  if (samples.size() * 2 < all.size()) return std::vector<double>(channels(id), NAN);
  // One scratch file per directory, overwritten by each call, so calls on the same directory must
  // not overlap.
  const fs::path f = dir_ / "measure.f32";
  std::ofstream(f, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
  return ffmpeg_levels(f, channels(id));
}

double StandinAudio::frequency(const std::string& id, unsigned channel, std::chrono::milliseconds span) const {
  const unsigned c = channels(id);
  auto samples = tail(id, span);
  std::vector<std::int16_t> one;
  for (std::size_t i = channel; i < samples.size(); i += c) {
    // Clamped first, since a float beyond the int16 range has no defined conversion: 1.5 becomes
    // 32767.
    one.push_back(static_cast<std::int16_t>(std::clamp(samples[i], -1.0f, 1.0f) * 32767));
  }
  // Qualified because the member of the same name hides the free function.
  return testing::frequency(one);
}

std::optional<Arrival> arrive(RouterRig& r, const std::function<bool(const Json&)>& pred,
                              std::chrono::milliseconds limit) {
  auto line = r.wait_for(pred, limit);
  if (!line) return std::nullopt;
  return Arrival{std::move(*line), std::chrono::steady_clock::now()};
}

std::optional<Json> seen_or_next(RouterRig& r, const std::function<bool(const Json&)>& pred,
                                 std::chrono::milliseconds limit) {
  for (const auto& j : r.seen()) {
    if (pred(j)) return j;
  }
  return r.wait_for(pred, limit);
}

// Each line fills at most one slot, the first open one it satisfies, so two equal predicates need
// two lines. Where predicates overlap, put the narrower first, or the broader may take its line.
// Lines already seen are not searched here, and an empty list returns at once.
std::optional<std::vector<Json>> wait_each(RouterRig& r, const std::vector<std::function<bool(const Json&)>>& preds,
                                           std::chrono::milliseconds limit) {
  std::vector<std::optional<Json>> found(preds.size());
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto missing = [&] { return std::any_of(found.begin(), found.end(), [](const auto& f) { return !f; }); };
  while (missing()) {
    // The limit covers all the lines together, so each wait gets only what is left of it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto line = r.wait_for(
        [&](const Json& j) {
          for (std::size_t i = 0; i < preds.size(); ++i) {
            if (!found[i] && preds[i](j)) return true;
          }
          return false;
        },
        left);
    if (!line) return std::nullopt;
    for (std::size_t i = 0; i < preds.size(); ++i) {
      if (!found[i] && preds[i](*line)) {
        found[i] = *line;
        break;
      }
    }
  }
  std::vector<Json> out;
  // Every slot is full once the loop ends, and results follow the order of the predicates, not of
  // arrival.
  for (auto& f : found) out.push_back(std::move(*f));
  return out;
}

std::function<bool(const Json&)> device_state(const std::string& side, const std::string& id, const std::string& state) {
  // Captures copies of the strings, so the predicate may outlive the arguments.
  return [=](const Json& j) {
    return j.value("type", "") == "device-state" && j.value("side", "") == side && j.value("uniqueId", "") == id &&
           (state.empty() || j.value("state", "") == state);
  };
}

bool is_clock(const Json& j) { return j.value("type", "") == "clock"; }

}  // namespace zentor_audio_router::testing
