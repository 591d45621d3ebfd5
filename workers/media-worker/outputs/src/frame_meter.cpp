// Pictures counted where they pass, kept apart from the output bin so that
// what only counts (an input's own meter) needs nothing else of it.
#include "zentor/outputs/srt_output_bin.h"

namespace zentor::output_consumer {

using namespace std::chrono_literals;

void FrameMeter::add(std::uint64_t n, Clock::time_point now) {
  std::lock_guard lock(mu_);
  total_ += n;
  if (!window_start_ || (last_ && now - *last_ > 2s)) {
    window_start_ = now;
    window_count_ = 0;
  } else if (now - *window_start_ >= 1s) {
    rate_ = static_cast<double>(window_count_) / std::chrono::duration<double>(now - *window_start_).count();
    window_start_ = now;
    window_count_ = 0;
  }
  window_count_ += n;
  last_ = now;
}

std::uint64_t FrameMeter::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

double FrameMeter::rate(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (!last_ || now - *last_ > 2s) return 0.0;
  return rate_;
}

}  // namespace zentor::output_consumer
