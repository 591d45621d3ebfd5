// Measures of recorded audio for the graph tests.
#pragma once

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

// Frequency from the rising zero crossings, in Hz at 48 kHz.
inline double frequency(std::span<const std::int16_t> s) {
  if (s.size() < 2) return 0;
  int first = -1, last = -1, crossings = 0;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      if (first < 0) first = static_cast<int>(i);
      last = static_cast<int>(i);
      ++crossings;
    }
  }
  if (crossings < 2) return 0;
  return (crossings - 1) * 48000.0 / (last - first);
}

// RMS level in dB of a sine of peak `amplitude` (full scale 1.0).
inline double sine_db(double amplitude) { return 20 * std::log10(amplitude / std::sqrt(2.0)); }

}  // namespace zentor_audio_router::testing
