/*
 * Plays the far side of a room from a script: connecting picks the script for a URL, and the room
 * built from it reports the scripted participants and tracks to its event sink. Audio to be heard
 * runs from a Player thread, which cuts a track's samples into frames, through a QueueStream to
 * the callback given to next. Audio being sent goes into a RecordingSource, which can be looked up
 * by URL once it is published. Callbacks run on the thread that triggers them, some with a lock
 * held.
 */
#include "standin_room_client.h"

#include <cmath>
#include <numbers>

namespace zentor_audio_router::standin {

using namespace std::chrono_literals;

rtc::Capture RecordingSource::capture_frame(std::span<const std::int16_t> data, std::uint32_t sample_rate,
                                            std::uint32_t channels, std::uint32_t samples_per_channel) {
  // Read once, so that a concurrent change cannot come between the check and the return. An answer
  // other than Taken leaves no trace: no count, no tap, no record.
  rtc::Capture a = answer_.load();
  if (a != rtc::Capture::Taken) return a;
  Recorded r{std::chrono::steady_clock::now(), std::vector<std::int16_t>(data.begin(), data.end()), sample_rate, channels};
  (void)samples_per_channel;
  ++taken_;
  std::lock_guard lk(mu_);
  // Runs before the move empties r, and with mu_ held: a tap that called frames() or on_frame()
  // would lock the same mutex twice.
  if (tap_) tap_(r);
  if (keep_) frames_.push_back(std::move(r));
  return rtc::Capture::Taken;
}

void RecordingSource::on_frame(Tap tap) {
  std::lock_guard lk(mu_);
  tap_ = std::move(tap);
}

std::vector<Recorded> RecordingSource::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

void QueueStream::next(OnFrame on_frame) {
  std::optional<rtc::AudioFrame> frame;
  {
    std::lock_guard lk(mu_);
    if (!frames_.empty()) {
      frame = std::move(frames_.front());
      frames_.pop_front();
    } else if (!ended_) {
      // Neither a frame nor the end is there yet, so the callback is parked for push or close.
      // There is one slot: only one read may be outstanding at a time.
      waiting_ = std::move(on_frame);
      return;
    }
  }
  on_frame(std::move(frame));
}

void QueueStream::close() {
  OnFrame waiting;
  {
    std::lock_guard lk(mu_);
    ended_ = true;
    frames_.clear();
    // The swap leaves waiting_ surely empty, which a moved-from std::function does not promise. A
    // second close therefore finds nobody to call.
    waiting.swap(waiting_);
  }
  if (waiting) waiting(std::nullopt);
}

void QueueStream::push(rtc::AudioFrame frame) {
  OnFrame waiting;
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    // A reader is parked only when the queue is empty, so handing it the new frame directly never
    // overtakes an older one.
    if (!waiting_) {
      frames_.push_back(std::move(frame));
      // The 51st unread frame pushes out the oldest, so a slow reader loses old audio and memory
      // stays bounded.
      if (frames_.size() > 50) frames_.pop_front();
      return;
    }
    waiting.swap(waiting_);
  }
  waiting(std::move(frame));
}

bool QueueStream::closed() const {
  std::lock_guard lk(mu_);
  return ended_;
}

Player::Player(std::shared_ptr<QueueStream> stream, std::vector<std::int16_t> samples) : stream_(std::move(stream)) {
  thread_ = std::thread([this, samples = std::move(samples)] {
    // Without samples the index and the modulo below have nothing to work on; the stream then
    // stays open but silent.
    if (samples.empty()) return;
    auto next = std::chrono::steady_clock::now();
    std::size_t at = 0;
    while (!stop_ && !stream_->closed()) {
      rtc::AudioFrame f;
      f.samples_per_channel = rtc::kFrameSamples;
      f.data.resize(rtc::kFrameSamples);
      for (auto& s : f.data) {
        s = samples[at];
        // Wraps inside a frame: with 700 samples and frames of 480, the second frame takes the
        // last 220 and then the first 260.
        at = (at + 1) % samples.size();
      }
      stream_->push(std::move(f));
      // Counted from the previous deadline and not from now, so delays do not add up; after a late
      // wake-up the next frames follow faster.
      next += 10ms;
      std::this_thread::sleep_until(next);
    }
  });
}

Player::~Player() {
  stop();
  // Must run on another thread than the player's own, which cannot join itself.
  if (thread_.joinable()) thread_.join();
}

void Player::stop() { stop_ = true; }

std::vector<std::int16_t> sine(double hz, double amplitude, double seconds) {
  const auto n = static_cast<std::size_t>(seconds * rtc::kSampleRate);
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // At 1000 Hz and 48 kHz, sample 12 is a quarter period in, where the sine is 1: amplitude 0.25
    // gives 8191.75, rounded to 8192. Amplitudes beyond 1.0 do not fit 16 bits.
    double v = amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rtc::kSampleRate);
    out[i] = static_cast<std::int16_t>(std::lround(v * 32767.0));
  }
  return out;
}

class StandinRoom final : public rtc::Room {
 public:
  StandinRoom(Client& client, std::string url, RoomScript script, rtc::RoomEventSink events)
      : client_(client), url_(std::move(url)), script_(std::move(script)), events_(std::move(events)) {}
  ~StandinRoom() override { close(); }

  // Called by connect before it returns, so the sink hears Connected before the caller holds the
  // room.
  void start() {
    rtc::ev::Connected c;
    c.participants = script_.participants;
    for (const auto& t : script_.tracks) c.publications.push_back({t.track_id, t.owner, true});
    events_(std::move(c));
  }

  zentor::Result<void> publish_audio(const std::string&, std::shared_ptr<rtc::NativeAudioSource> source) override {
    // Yields null for a null source as well as for one of another type; both end in the error.
    auto rec = std::dynamic_pointer_cast<RecordingSource>(source);
    if (!rec) return zentor::Error("not a stand-in audio source");
    client_.published_by(url_, std::move(rec));
    return zentor::ok();
  }

  zentor::Result<void> set_subscribed(const std::string& track_id, bool subscribed) override {
    if (!find(track_id)) return zentor::Error("no such track: " + track_id);
    if (subscribed) {
      events_(rtc::ev::TrackSubscribed{track_id, true});
    } else {
      events_(rtc::ev::TrackUnsubscribed{track_id});
    }
    return zentor::ok();
  }

  zentor::Result<std::shared_ptr<rtc::PcmStream>> open_audio_stream(const std::string& track_id, std::uint32_t sample_rate,
                                                                    std::uint32_t channels) override {
    const TrackScript* t = find(track_id);
    if (!t) return zentor::Error("no such track: " + track_id);
    if (sample_rate != rtc::kSampleRate || channels != 1) return zentor::Error("stand-in plays 48 kHz mono only");
    auto stream = std::make_shared<QueueStream>();
    std::lock_guard lk(mu_);
    // Checked under the lock that close takes, so no player can be added after close has collected
    // them.
    if (closed_) return zentor::Error("room closed");
    players_.push_back(std::make_unique<Player>(stream, t->samples));
    streams_.push_back(stream);
    return std::shared_ptr<rtc::PcmStream>(stream);
  }

  void close() override {
    std::vector<std::unique_ptr<Player>> players;
    std::vector<std::shared_ptr<QueueStream>> streams;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      players.swap(players_);
      streams.swap(streams_);
    }
    // Closing the streams first ends the player loops, so the joins below are short. It happens
    // outside mu_ because a parked reader is called here and may use the room.
    for (auto& s : streams) s->close();
    players.clear();  // joins the player threads
  }

 private:
  const TrackScript* find(const std::string& id) const {
    for (const auto& t : script_.tracks) {
      if (t.track_id == id) return &t;
    }
    return nullptr;
  }

  Client& client_;
  std::string url_;
  RoomScript script_;
  rtc::RoomEventSink events_;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Player>> players_;
  std::vector<std::shared_ptr<QueueStream>> streams_;
};

void Client::script(const std::string& url, RoomScript s) {
  std::lock_guard lk(mu_);
  scripts_[url] = std::move(s);
}

void Client::scripter(Scripter s) {
  std::lock_guard lk(mu_);
  scripter_ = std::move(s);
}

void Client::on_publish(OnPublish fn) {
  std::lock_guard lk(mu_);
  on_publish_ = std::move(fn);
}

std::shared_ptr<rtc::NativeAudioSource> Client::new_audio_source(const rtc::AudioSourceOptions& options) {
  return std::make_shared<RecordingSource>(options);
}

zentor::Result<std::shared_ptr<rtc::Room>> Client::connect(const std::string& url, const std::string&,
                                                           const rtc::RoomOptions&, rtc::RoomEventSink events) {
  RoomScript script;
  {
    std::lock_guard lk(mu_);
    if (auto it = scripts_.find(url); it != scripts_.end()) {
      script = it->second;
    } else if (scripter_) {
      // Only asked when no script is set for the exact URL. It runs under mu_, so it must not call
      // back into the client.
      script = scripter_(url);
    }
    // Counts attempts: a refused join is included.
    ++joins_[url];
  }
  if (script.refuse) return zentor::Error(*script.refuse);
  auto room = std::make_shared<StandinRoom>(*this, url, std::move(script), std::move(events));
  room->start();
  return std::shared_ptr<rtc::Room>(room);
}

std::shared_ptr<RecordingSource> Client::published(const std::string& url) const {
  std::lock_guard lk(mu_);
  auto it = published_.find(url);
  return it == published_.end() ? nullptr : it->second;
}

int Client::joins(const std::string& url) const {
  std::lock_guard lk(mu_);
  auto it = joins_.find(url);
  return it == joins_.end() ? 0 : it->second;
}

void Client::published_by(const std::string& url, std::shared_ptr<RecordingSource> source) {
  OnPublish fn;
  {
    std::lock_guard lk(mu_);
    published_[url] = source;
    fn = on_publish_;
  }
  // Called on a copy after unlocking, so the hook may use the client, and published() already
  // returns this source.
  if (fn) fn(url, source);
}

}  // namespace zentor_audio_router::standin
