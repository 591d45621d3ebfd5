// A room client for tests. Never part of a deliverable.
//
// Rooms are keyed by server URL and room name (the name comes from the
// token's grant, else from the URL's last path segment). Participants of
// every stand-in client that shares one directory meet in the same rooms,
// also across processes: each joined participant has a Unix datagram
// socket and an info file under "<dir>/live/<room key>/", and the audio its
// published track takes is sent to every other participant of the room,
// who hears it through the tracks it subscribed to.
//
// Tests script rooms with control lines "<room name> <command> [args]":
//   join <identity>                        a guest participant joins
//   publish <identity> <track> <source>    a guest publishes: source is
//                                          "sine:<hz>:<amplitude>", "file:<name>"
//                                          (16-bit mono 48 kHz, relative to the
//                                          directory, played in a loop) or "video"
//   unpublish <identity> <track>           a guest's track goes
//   leave <identity>                       a guest leaves
//   reconnect resume|restart [<identity>]  the server makes participants
//                                          reconnect (restart: new participant
//                                          id, subscriptions dropped, the
//                                          local track published again)
//   disconnect <REASON> [<identity>]       the server disconnects participants
//   refresh-token <token> [<identity>]     the server hands out a new token
//   refuse <text> | accept                 joins fail with the text ("{token}"
//                                          and "{url}" are filled in), or not
//   connect-delay <ms>, connect-hang on|off, no-connected on|off,
//   publish-fail <text>|off, crash on|off, dual on|off, stats-delay <ms>,
//   kick-hang on|off, stall on|off         behaviour of later joins and
//                                          operations (stall: the media path
//                                          moves no bytes until the next
//                                          reconnect)
// Targeted commands act on this process's participants of that room.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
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

// A native audio source that records the frames it takes and hands them to
// its taps. Like a client's source without a queue, it takes only whole
// 10 ms frames in its own format: any other frame fails and is reported to
// the refusal hook. Frames carry no timestamps; the source stamps them with
// the time it took them.
class RecordingSource final : public rtc::NativeAudioSource {
 public:
  using Tap = std::function<void(const Recorded&)>;
  using OnRefused = std::function<void(const std::string& why)>;
  explicit RecordingSource(rtc::AudioSourceOptions options) : options_(options) {}

  rtc::AudioSourceOptions options() const override { return options_; }
  rtc::Capture capture_frame(std::span<const std::int16_t> data, std::uint32_t sample_rate, std::uint32_t channels,
                             std::uint32_t samples_per_channel) override;

  // What the source answers from now on (Taken by default).
  void answer(rtc::Capture c) { answer_ = c; }
  // Whether taken frames are kept for `frames()` (on by default).
  void keep(bool on) { keep_ = on; }
  // Calls `tap` with every taken frame, on the caller's thread; a tap of
  // the same key is replaced.
  void tap(const std::string& key, Tap tap);
  void untap(const std::string& key);
  // Calls `fn` with the reason of every frame refused from now on, on the
  // caller's thread.
  void on_refused(OnRefused fn);
  std::vector<Recorded> frames() const;
  std::size_t count() const { return taken_.load(); }
  std::size_t refused() const { return refused_.load(); }

 private:
  rtc::AudioSourceOptions options_;
  std::atomic<rtc::Capture> answer_{rtc::Capture::Taken};
  std::atomic<bool> keep_{true};
  std::atomic<std::size_t> taken_{0};
  std::atomic<std::size_t> refused_{0};
  mutable std::mutex mu_;
  std::vector<Recorded> frames_;
  std::map<std::string, Tap> taps_;
  OnRefused on_refused_;
};

// A PCM stream fed by whoever holds it.
class QueueStream final : public rtc::PcmStream {
 public:
  void next(OnFrame on_frame) override;
  void close() override;
  // Queues a frame (dropped once the stream has ended).
  void push(rtc::AudioFrame frame);
  bool closed() const;
  // Frames pushed while the stream was open.
  std::uint64_t pushed() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t pushed_ = 0;
  std::deque<rtc::AudioFrame> frames_;
  OnFrame waiting_;
  bool ended_ = false;
};

// Plays mono 16-bit samples into a stream in 10 ms frames at real time,
// from the start again at the end, until the stream closes or `stop`.
class Player {
 public:
  Player(std::shared_ptr<QueueStream> stream, std::shared_ptr<const std::vector<std::int16_t>> samples);
  Player(std::shared_ptr<QueueStream> stream, std::vector<std::int16_t> samples)
      : Player(std::move(stream), std::make_shared<const std::vector<std::int16_t>>(std::move(samples))) {}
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

// What a token grants, read from its JSON payload ("sub", "video.room",
// "jti"); none for a token that is not a JSON web token.
struct Grant {
  std::string identity;
  std::string room;
  std::string id;
};
std::optional<Grant> read_token(const std::string& token);
// A token in the shape servers hand out (the signature is not checked).
std::string make_token(const std::string& identity, const std::string& room, const std::string& id);

// Who joined, as the hooks and queries see it.
struct Participant {
  std::string url;
  std::string room;      // room name
  std::string identity;
  bool named_by_token = false;  // the identity came from the token's grant
  std::string token_id;         // the grant's "jti", empty without one
};

class Core;

class Client final : public rtc::Client {
 public:
  using OnPublish = std::function<void(const Participant&, const std::shared_ptr<RecordingSource>&)>;
  using OnJoin = std::function<void(const Participant&)>;

  // Rooms meet in `dir` (a directory of the client's own when empty).
  explicit Client(std::filesystem::path dir = {});
  ~Client() override;

  // One control line (see above); an error names what was wrong with it.
  zentor::Result<void> control(const std::string& line);
  // Reads the control lines of `file` (those there now and those appended
  // later) every 50 ms; `applied` gets the count of lines applied so far.
  void watch(std::filesystem::path file, std::function<void(std::size_t)> applied = {});
  // Called before each join is answered, on the client's thread (it may
  // call `control`).
  void before_join(std::function<void(Client&, const std::string& room)> fn);
  void on_publish(OnPublish fn);
  void on_join(OnJoin fn);

  std::shared_ptr<rtc::NativeAudioSource> new_audio_source(const rtc::AudioSourceOptions& options) override;
  void connect(const std::string& url, const std::string& token, const rtc::RoomOptions& options,
               rtc::RoomEventSink events, rtc::Done<std::shared_ptr<rtc::Room>> done) override;

  // Joins of a room so far, in order.
  std::vector<Participant> joins(const std::string& room) const;
  // This client's participants in the room now.
  int present(const std::string& room) const;
  // The names participants of the room set (each change, in order).
  std::vector<std::string> renames(const std::string& room) const;
  // The options of the room's publications, in order.
  std::vector<rtc::PublishOptions> publications(const std::string& room) const;
  // The options of the room's joins, in order.
  std::vector<rtc::RoomOptions> join_options(const std::string& room) const;
  // Statistics reads so far, and the most that ran at once.
  int stats_reads() const;
  int stats_overlap() const;
  const std::filesystem::path& dir() const;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace zentor_audio_router::standin
