/*
 * Stands in for the audio ends of a room client: a source that checks, records and passes on
 * captured frames, a queue that hands frames to one waiting reader, and a player that feeds such a
 * queue in real time. Frames pushed into the queue go straight to a parked reader or wait for the
 * next request. Reader callbacks run outside the queue's lock, while taps and the refusal callback
 * run under the source's lock.
 */
#include "standin_room_client.h"

#include <cmath>
#include <numbers>

namespace zentor_audio_router::standin {

using namespace std::chrono_literals;

rtc::Capture RecordingSource::capture_frame(std::span<const std::int16_t> data, std::uint32_t sample_rate,
                                            std::uint32_t channels, std::uint32_t samples_per_channel) {
  std::string why;
  if (sample_rate != options_.sample_rate || channels != options_.channels) {
    // Only the first mismatch is reported, since the checks are chained.
    why = "format " + std::to_string(sample_rate) + " Hz " + std::to_string(channels) + " ch";
  } else if (samples_per_channel * 100 != sample_rate) {
    // At 48000 Hz, 480 samples per channel pass because 480 * 100 = 48000; 441 are refused.
    why = std::to_string(samples_per_channel) + " samples per channel, not 10 ms";
  } else if (data.size() != std::size_t{samples_per_channel} * channels) {
    why = std::to_string(data.size()) + " samples for " + std::to_string(samples_per_channel) + " per channel";
  }
  if (!why.empty()) {
    ++refused_;
    std::lock_guard lk(mu_);
    if (on_refused_) on_refused_(why);
    return rtc::Capture::Failed;
  }
  // A scripted answer other than Taken goes back as it is, with nothing counted, tapped or kept.
  rtc::Capture a = answer_.load();
  if (a != rtc::Capture::Taken) return a;
  Recorded r{std::chrono::steady_clock::now(), std::vector<std::int16_t>(data.begin(), data.end()), sample_rate, channels};
  ++taken_;
  std::lock_guard lk(mu_);
  // Taps run under the lock, so once untap returns on another thread that tap is neither running
  // nor called again.
  for (const auto& [key, tap] : taps_) tap(r);
  // Moved last, because the taps read the same record by reference.
  if (keep_) frames_.push_back(std::move(r));
  return rtc::Capture::Taken;
}

void RecordingSource::tap(const std::string& key, Tap tap) {
  std::lock_guard lk(mu_);
  taps_[key] = std::move(tap);
}

void RecordingSource::untap(const std::string& key) {
  std::lock_guard lk(mu_);
  taps_.erase(key);
}

void RecordingSource::on_refused(OnRefused fn) {
  std::lock_guard lk(mu_);
  on_refused_ = std::move(fn);
}

std::vector<Recorded> RecordingSource::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

// Answers at once with a queued frame, or with no value after the end; otherwise the callback is
// parked for push or close. There is room for one parked callback, so a reader asks again only
// after its answer.
void QueueStream::next(OnFrame on_frame) {
  std::optional<rtc::AudioFrame> frame;
  {
    std::lock_guard lk(mu_);
    if (!frames_.empty()) {
      frame = std::move(frames_.front());
      frames_.pop_front();
    } else if (!ended_) {
      waiting_ = std::move(on_frame);
      return;
    }
  }
  on_frame(std::move(frame));
}

// Queued frames are dropped, and a parked reader gets the end marker once; a second call finds
// nobody waiting.
void QueueStream::close() {
  OnFrame waiting;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    frames_.clear();
    waiting.swap(waiting_);
  }
  if (waiting) waiting(std::nullopt);
}

void QueueStream::push(rtc::AudioFrame frame) {
  OnFrame waiting;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    ++pushed_;
    if (!waiting_) {
      frames_.push_back(std::move(frame));
      // Bounds a queue nobody reads: beyond 50 frames the oldest goes, which leaves half a second
      // at 10 ms per frame. Dropped frames still count as pushed.
      if (frames_.size() > 50) frames_.pop_front();
      return;
    }
    waiting.swap(waiting_);
  }
  // Called after the lock is released, so the reader may ask for its next frame from inside the
  // callback.
  waiting(std::move(frame));
}

std::uint64_t QueueStream::pushed() const {
  std::lock_guard lk(mu_);
  return pushed_;
}

bool QueueStream::closed() const {
  std::lock_guard lk(mu_);
  return ended_;
}

Player::Player(std::shared_ptr<QueueStream> stream, std::shared_ptr<const std::vector<std::int16_t>> played)
    : stream_(std::move(stream)) {
  thread_ = std::thread([this, played = std::move(played)] {
    // Missing or empty samples end the thread here; the wrap below would otherwise divide by zero.
    if (!played || played->empty()) return;
    const auto& samples = *played;
    auto next = std::chrono::steady_clock::now();
    std::size_t at = 0;
    while (!stop_ && !stream_->closed()) {
      rtc::AudioFrame f;
      f.samples_per_channel = rtc::kFrameSamples;
      f.data.resize(rtc::kFrameSamples);
      for (auto& s : f.data) {
        s = samples[at];
        at = (at + 1) % samples.size();
      }
      stream_->push(std::move(f));
      // The deadline advances by a fixed step instead of being taken from the clock, so time spent
      // pushing does not add up to drift.
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
}

Player::~Player() {
  stop();
  // The thread reads members of this object, so it must end before they go.
  if (thread_.joinable()) thread_.join();
}

void Player::stop() { stop_ = true; }

// Amplitude 1 is full scale: 0.5 peaks at 16384. The phase starts at zero, so a whole number of
// periods can be looped without a jump.
std::vector<std::int16_t> sine(double hz, double amplitude, double seconds) {
  const auto n = static_cast<std::size_t>(seconds * rtc::kSampleRate);
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    double v = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rtc::kSampleRate);
    out[i] = static_cast<std::int16_t>(std::lround(v * 32767.0));
  }
  return out;
}

}  // namespace zentor_audio_router::standin
