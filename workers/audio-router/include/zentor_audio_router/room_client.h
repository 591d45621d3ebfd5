// The real-time room client as the router uses it: a native audio source
// that a room publishes, the PCM streams of subscribed remote audio tracks,
// and the joined room that delivers them.
//
// The client itself lives outside the router. The process's client is the
// built-in one, which cannot join a room in this build, unless the
// environment variable ZENTOR_AUDIO_ROUTER_ROOM_CLIENT names a plug-in
// library that exports `zentor_room_client` (a test stand-in).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "zentor/core/result.h"

namespace zentor_audio_router::rtc {

// Audio at the boundary: 16-bit signed mono at 48 kHz, 10 ms frames.
inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::uint32_t kChannels = 1;
inline constexpr std::uint32_t kFrameSamples = 480;

struct AudioSourceOptions {
  std::uint32_t sample_rate = kSampleRate;
  std::uint32_t channels = kChannels;
  bool echo_cancellation = false;
  bool noise_suppression = false;
  bool auto_gain_control = false;
  std::uint32_t queue_ms = 0;  // no internal queue: a frame is taken at once or not at all
};

// What a native audio source did with one frame.
enum class Capture {
  Taken,    // accepted at once
  Pending,  // would have had to wait: the frame is abandoned
  Failed,
};

// The source a room publishes as the local audio track.
class NativeAudioSource {
 public:
  virtual ~NativeAudioSource() = default;
  virtual AudioSourceOptions options() const = 0;
  // Hands over one frame of interleaved samples; never waits.
  virtual Capture capture_frame(std::span<const std::int16_t> data, std::uint32_t sample_rate, std::uint32_t channels,
                                std::uint32_t samples_per_channel) = 0;
};

struct AudioFrame {
  std::vector<std::int16_t> data;  // interleaved
  std::uint32_t sample_rate = kSampleRate;
  std::uint32_t channels = kChannels;
  std::uint32_t samples_per_channel = 0;
};

// The PCM frames of one subscribed remote audio track; it ends when the
// track goes.
class PcmStream {
 public:
  using OnFrame = std::function<void(std::optional<AudioFrame>)>;
  virtual ~PcmStream() = default;
  // Calls `on_frame` once with the next frame, or with none when the stream
  // has ended; on any thread, possibly before `next` returns. One request
  // at a time.
  virtual void next(OnFrame on_frame) = 0;
  // Ends the stream: a waiting request and every later one get none.
  virtual void close() = 0;
};

// A track another participant published.
struct RemotePublication {
  std::string track_id;
  std::string owner;  // participant identity
  bool audio = true;
};

namespace ev {
// The first event of a joined room: who is there and what they publish.
struct Connected {
  std::vector<std::string> participants;
  std::vector<RemotePublication> publications;
};
struct ParticipantConnected {
  std::string identity;
};
struct ParticipantDisconnected {
  std::string identity;
};
struct TrackPublished {
  RemotePublication publication;
};
struct TrackSubscribed {
  std::string track_id;
  bool audio = true;
};
struct TrackUnsubscribed {
  std::string track_id;
};
struct TrackUnpublished {
  std::string track_id;
};
struct Disconnected {
  std::string reason;
};
}  // namespace ev
using RoomEvent = std::variant<ev::Connected, ev::ParticipantConnected, ev::ParticipantDisconnected, ev::TrackPublished,
                               ev::TrackSubscribed, ev::TrackUnsubscribed, ev::TrackUnpublished, ev::Disconnected>;
// Receives the events of a joined room, in order, on the client's threads;
// it must not block.
using RoomEventSink = std::function<void(RoomEvent)>;

struct RoomOptions {
  bool auto_subscribe = false;
  bool single_peer_connection = true;
};

class Room {
 public:
  virtual ~Room() = default;
  // Publishes the source as the local audio track `name`.
  virtual zentor::Result<void> publish_audio(const std::string& name, std::shared_ptr<NativeAudioSource> source) = 0;
  virtual zentor::Result<void> set_subscribed(const std::string& track_id, bool subscribed) = 0;
  // The PCM stream of a subscribed remote audio track, resampled to the
  // given rate and channel count.
  virtual zentor::Result<std::shared_ptr<PcmStream>> open_audio_stream(const std::string& track_id,
                                                                       std::uint32_t sample_rate,
                                                                       std::uint32_t channels) = 0;
  // Leaves the room; its streams end.
  virtual void close() = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual std::shared_ptr<NativeAudioSource> new_audio_source(const AudioSourceOptions& options) = 0;
  // Joins the room at `url`; blocks until joined or refused. Events of the
  // joined room go to `events`, the first one `ev::Connected`.
  virtual zentor::Result<std::shared_ptr<Room>> connect(const std::string& url, const std::string& token,
                                                        const RoomOptions& options, RoomEventSink events) = 0;
};

// The text rooms fail with when no room client is present.
inline constexpr const char* kNoClient = "no room client in this build";

// The built-in client: it makes audio sources but joins no room.
std::shared_ptr<Client> builtin_client();
// The process's client: the plug-in named by ZENTOR_AUDIO_ROUTER_ROOM_CLIENT
// when set (a failure to load it is logged and leaves the built-in one),
// else the built-in one.
std::shared_ptr<Client> load_client();

// The function a room-client plug-in exports under `kPluginEntry`; the
// client it returns lives as long as the process.
using PluginEntry = Client* (*)();
inline constexpr const char* kPluginEntry = "zentor_room_client";

}  // namespace zentor_audio_router::rtc
