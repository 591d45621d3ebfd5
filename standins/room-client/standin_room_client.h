// A room client for tests: rooms keyed by URL with scripted participants
// and remote audio tracks, sources that record every frame they are given,
// and PCM streams played in at real time. Never part of a deliverable.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zentor_audio_router/room_client.h"

namespace zentor_audio_router::standin {

using Instant = std::chrono::steady_clock::time_point;

// One frame as a source took it.
struct Recorded {
  Instant at;
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

// A native audio source that records the frames it takes.
class RecordingSource final : public rtc::NativeAudioSource {
 public:
  using Tap = std::function<void(const Recorded&)>;
  explicit RecordingSource(rtc::AudioSourceOptions options) : options_(options) {}

  rtc::AudioSourceOptions options() const override { return options_; }
  rtc::Capture capture_frame(std::span<const std::int16_t> data, std::uint32_t sample_rate, std::uint32_t channels,
                             std::uint32_t samples_per_channel) override;

  // What the source answers from now on (Taken by default).
  void answer(rtc::Capture c) { answer_ = c; }
  // Whether taken frames are kept for `frames()` (on by default).
  void keep(bool on) { keep_ = on; }
  // Called with every taken frame, on the caller's thread.
  void on_frame(Tap tap);
  std::vector<Recorded> frames() const;
  std::size_t count() const { return taken_.load(); }

 private:
  rtc::AudioSourceOptions options_;
  std::atomic<rtc::Capture> answer_{rtc::Capture::Taken};
  std::atomic<bool> keep_{true};
  std::atomic<std::size_t> taken_{0};
  mutable std::mutex mu_;
  std::vector<Recorded> frames_;
  Tap tap_;
};

// A PCM stream fed by whoever holds it.
class QueueStream final : public rtc::PcmStream {
 public:
  void next(OnFrame on_frame) override;
  void close() override;
  // Queues a frame (dropped once the stream has ended).
  void push(rtc::AudioFrame frame);
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::deque<rtc::AudioFrame> frames_;
  OnFrame waiting_;
  bool ended_ = false;
};

// Plays mono 16-bit samples into a stream in 10 ms frames at real time,
// from the start again at the end, until the stream closes or `stop`.
class Player {
 public:
  Player(std::shared_ptr<QueueStream> stream, std::vector<std::int16_t> samples);
  ~Player();
  void stop();

 private:
  std::shared_ptr<QueueStream> stream_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The mono samples of a sine: `seconds` long at `hz`, peak `amplitude`
// (full scale 1.0).
std::vector<std::int16_t> sine(double hz, double amplitude, double seconds);

// A remote audio track of a scripted room.
struct TrackScript {
  std::string track_id;
  std::string owner;
  std::vector<std::int16_t> samples;  // played in a loop
};

struct RoomScript {
  std::vector<std::string> participants;
  std::vector<TrackScript> tracks;
  std::optional<std::string> refuse;  // connect fails with this text
};

class Client final : public rtc::Client {
 public:
  // Called when a room of `url` publishes a source.
  using OnPublish = std::function<void(const std::string& url, const std::shared_ptr<RecordingSource>&)>;
  // Gives the script of a room not scripted with `script`.
  using Scripter = std::function<RoomScript(const std::string& url)>;

  void script(const std::string& url, RoomScript s);
  void scripter(Scripter s);
  void on_publish(OnPublish fn);

  std::shared_ptr<rtc::NativeAudioSource> new_audio_source(const rtc::AudioSourceOptions& options) override;
  zentor::Result<std::shared_ptr<rtc::Room>> connect(const std::string& url, const std::string& token,
                                                     const rtc::RoomOptions& options, rtc::RoomEventSink events) override;

  // The source the last joined room of `url` published, if any.
  std::shared_ptr<RecordingSource> published(const std::string& url) const;
  // How many times rooms of `url` were joined.
  int joins(const std::string& url) const;

 private:
  friend class StandinRoom;
  void published_by(const std::string& url, std::shared_ptr<RecordingSource> source);

  mutable std::mutex mu_;
  std::map<std::string, RoomScript> scripts_;
  Scripter scripter_;
  OnPublish on_publish_;
  std::map<std::string, std::shared_ptr<RecordingSource>> published_;
  std::map<std::string, int> joins_;
};

}  // namespace zentor_audio_router::standin
