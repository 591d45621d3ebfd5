// Measures of recorded audio for the graph tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace zentor_audio_router::testing {

// RMS level of 16-bit samples in dB relative to full scale; -inf for silence.
inline double rms_db(std::span<const std::int16_t> s) {
  if (s.empty()) return -INFINITY;
  double sum = 0;
  for (auto v : s) sum += (v / 32768.0) * (v / 32768.0);
  return sum > 0 ? 10 * std::log10(sum / static_cast<double>(s.size())) : -INFINITY;
}

// Frequency from the median period between rising zero crossings, in Hz
// at 48 kHz; a short dropout in the recording moves only a few periods.
inline double frequency(std::span<const std::int16_t> s) {
  std::vector<double> periods;
  double last = -1;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      // The crossing between the two samples.
      double at = static_cast<double>(i - 1) + static_cast<double>(-s[i - 1]) / (s[i] - s[i - 1]);
      if (last >= 0) periods.push_back(at - last);
      last = at;
    }
  }
  if (periods.empty()) return 0;
  std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
  return 48000.0 / periods[periods.size() / 2];
}

// `s` without dropouts: runs of at least 5 ms of exact silence, which a
// tone never has and which a loaded machine puts in when a live mixer times
// out on a late input (or before a change has reached the output).
inline std::vector<std::int16_t> without_dropouts(std::span<const std::int16_t> s) {
  constexpr std::size_t kDropout = 240;
  std::vector<std::int16_t> kept;
  kept.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = 0;
    while (i + run < s.size() && s[i + run] == 0) ++run;
    if (run >= kDropout) {
      i += run;
      continue;
    }
    const std::size_t n = std::max<std::size_t>(run, 1);
    kept.insert(kept.end(), s.begin() + static_cast<std::ptrdiff_t>(i), s.begin() + static_cast<std::ptrdiff_t>(i + n));
    i += n;
  }
  return kept;
}

// The RMS level in dB of a tone where it sounds (without dropouts); NaN when
// dropouts took more than half of `s`.
inline double tone_db(std::span<const std::int16_t> s) {
  const auto kept = without_dropouts(s);
  return kept.size() * 2 < s.size() ? NAN : rms_db(kept);
}

// RMS level in dB of a sine of peak `amplitude` (full scale 1.0).
inline double sine_db(double amplitude) { return 20 * std::log10(amplitude / std::sqrt(2.0)); }

}  // namespace zentor_audio_router::testing
