// Pictures counted where they pass, kept apart from the output bin so that
// what only counts (an input's own meter) needs nothing else of it.
#include <algorithm>

#include "zentor/outputs/srt_output_bin.h"

namespace zentor::output_consumer {

void FrameMeter::add(std::uint64_t n, Clock::time_point now) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  total_ += n;
  if (!recent_.empty() && now <= recent_.back().at) {
    recent_.back().pictures += n;  // the same instant (or a clock step back)
  } else {
    recent_.push_back({now, n});
  }
  while (recent_.size() > 2 && now - recent_.front().at > kWindow) recent_.pop_front();
}

std::uint64_t FrameMeter::total() const {
  std::lock_guard lock(mu_);
  return total_;
}

double FrameMeter::rate(Clock::time_point now) const {
  using Seconds = std::chrono::duration<double>;
  std::lock_guard lock(mu_);
  if (recent_.empty()) return 0.0;
  // The first arrival the span starts at: the oldest of the window, but at
  // least the one before the last.
  std::size_t first = 0;
  while (first + 2 < recent_.size() && now - recent_[first].at > kWindow) ++first;
  const Arrival& last = recent_.back();
  if (first + 1 >= recent_.size()) return 0.0;  // one arrival tells no rate
  // The span starts at the first arrival: each picture after it closes an
  // interval.
  std::uint64_t intervals = 0;
  for (std::size_t i = first + 1; i < recent_.size(); ++i) intervals += recent_[i].pictures;
  const double span = Seconds(last.at - recent_[first].at).count();
  const double usual = span / static_cast<double>(intervals);
  const double waited = std::max(0.0, Seconds(now - last.at).count());
  const double overdue = std::max(0.0, waited - usual);
  return static_cast<double>(intervals) / (span + overdue);
}

}  // namespace zentor::output_consumer
