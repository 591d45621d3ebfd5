// The real-time room client as the router uses it: a native audio source
// that a room publishes, the PCM streams of subscribed remote audio tracks,
// the joined room with its events, its local participant and publications,
// its statistics and fault simulation, and how peer connections are
// configured.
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

// Completion of an operation of the client: called once, on any thread,
// possibly before the call that started it returns.
template <typename T>
using Done = std::function<void(zentor::Result<T>)>;

enum class TrackKind { Audio, Video };

// A subscribed remote track.
class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  virtual std::string sid() const = 0;
  virtual TrackKind kind() const = 0;
  // A native audio stream on an audio track, resampled to the given rate
  // and channel count.
  virtual zentor::Result<std::shared_ptr<PcmStream>> open_audio_stream(std::uint32_t sample_rate,
                                                                       std::uint32_t channels) = 0;
};

// A track another participant published.
class RemotePublication {
 public:
  virtual ~RemotePublication() = default;
  virtual std::string sid() const = 0;
  virtual TrackKind kind() const = 0;
  // Asks for the track (or stops it); what follows arrives as room events.
  virtual void set_subscribed(bool subscribed) = 0;
};

struct RemoteParticipant {
  std::string identity;
  std::vector<std::shared_ptr<RemotePublication>> publications;
};

// One of the local participant's published tracks.
struct LocalPublication {
  std::string sid;
  std::string name;
};

enum class TrackSource { Unknown, Camera, Microphone, ScreenShare, ScreenShareAudio };

// Publish options; the defaults are the client's.
struct PublishOptions {
  bool dtx = true;  // discontinuous transmission
  bool red = true;  // redundant audio encoding
  TrackSource source = TrackSource::Unknown;
};

// A local audio track fed by a native audio source.
struct LocalAudioTrack {
  std::string name;
  std::shared_ptr<NativeAudioSource> source;
};

class LocalParticipant {
 public:
  virtual ~LocalParticipant() = default;
  virtual std::string sid() const = 0;
  virtual std::string metadata() const = 0;
  virtual std::vector<LocalPublication> publications() const = 0;
  virtual void publish_track(LocalAudioTrack track, PublishOptions options, Done<LocalPublication> done) = 0;
  virtual void unpublish_track(const std::string& sid, Done<void> done) = 0;
  // Sends a participant-metadata update (name and metadata) through the
  // signalling connection; `done` gets the server's answer, a refusal as
  // an error.
  virtual void update_info(const std::string& name, const std::string& metadata, Done<void> done) = 0;
};

namespace ev {
// The first event of a joined room: who is there and what they publish,
// in the client's order.
struct Connected {
  std::vector<RemoteParticipant> participants;
};
struct ParticipantConnected {
  std::string identity;
};
struct ParticipantDisconnected {
  std::string identity;
};
struct TrackPublished {
  std::string identity;
  std::shared_ptr<RemotePublication> publication;
};
struct TrackSubscribed {
  std::string identity;
  std::shared_ptr<RemoteTrack> track;
  std::shared_ptr<RemotePublication> publication;
};
struct TrackUnsubscribed {
  std::string identity;
  std::string sid;
};
struct TrackUnpublished {
  std::string identity;
  std::string sid;
};
// The client published a local track again after it restarted its
// connection.
struct LocalTrackRepublished {
  std::string sid;
};
struct Reconnecting {};
struct Reconnected {};
struct Disconnected {
  std::string reason;  // the server's or client's reason name, e.g. "SERVER_SHUTDOWN"
};
struct TokenRefreshed {};
// The room's event stream ended: nothing follows.
struct Ended {};
}  // namespace ev
using RoomEvent = std::variant<ev::Connected, ev::ParticipantConnected, ev::ParticipantDisconnected, ev::TrackPublished,
                               ev::TrackSubscribed, ev::TrackUnsubscribed, ev::TrackUnpublished,
                               ev::LocalTrackRepublished, ev::Reconnecting, ev::Reconnected, ev::Disconnected,
                               ev::TokenRefreshed, ev::Ended>;
// Receives the events of a joined room, in order, on the client's threads;
// it must not block.
using RoomEventSink = std::function<void(RoomEvent)>;

// WebRTC statistics reports, with the standard fields the router reads.
namespace stats {
struct Transport {
  std::string id;
  std::string selected_pair_id;  // empty when none is selected
  std::optional<std::uint64_t> bytes_sent;
  std::optional<std::uint64_t> bytes_received;
};
struct CandidatePair {
  std::string id;
  std::string local_candidate_id;
  std::string remote_candidate_id;
  std::optional<double> current_round_trip_time;  // seconds
  std::optional<std::uint64_t> bytes_sent;
  std::optional<std::uint64_t> bytes_received;
};
struct LocalCandidate {
  std::string id;
  std::optional<std::string> candidate_type;  // "host", "srflx", "prflx", "relay"
  std::optional<std::string> protocol;
  std::optional<std::string> relay_protocol;  // "udp", "tcp", "tls"
};
struct RemoteCandidate {
  std::string id;
  std::optional<std::string> candidate_type;
  std::optional<std::string> protocol;
  std::optional<std::string> address;
};
struct InboundRtp {
  std::string kind;  // "audio", "video"
  double jitter_buffer_delay = 0;  // seconds, summed over emitted samples
  std::uint64_t jitter_buffer_emitted_count = 0;
  std::uint64_t total_samples_received = 0;
  std::uint64_t concealed_samples = 0;
  std::uint64_t inserted_samples_for_deceleration = 0;
  std::uint64_t removed_samples_for_acceleration = 0;
};
}  // namespace stats
using StatsReport =
    std::variant<stats::Transport, stats::CandidatePair, stats::LocalCandidate, stats::RemoteCandidate, stats::InboundRtp>;
// The reports of the publisher's and of the subscriber's peer connection
// (with a single peer connection the subscriber's list is empty).
struct SessionStats {
  std::vector<StatsReport> publisher;
  std::vector<StatsReport> subscriber;
};

// Faults a client can simulate.
enum class Scenario { SignalReconnect, FullReconnect, NodeFailure, ServerLeave };

// ICE as the room's peer connections are configured.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};
enum class IceTransportType { All, Relay };
enum class ContinualGathering { Once, Continually };
struct PeerSettings {
  std::vector<IceServer> ice_servers;
  IceTransportType ice_transport_type = IceTransportType::All;
  ContinualGathering continual_gathering = ContinualGathering::Continually;
};
enum class TcpCandidatePolicy { Enabled, Disabled };
// What one peer connection is configured with.
struct RtcConfiguration {
  std::vector<IceServer> ice_servers;
  IceTransportType ice_transport_type = IceTransportType::All;
  ContinualGathering continual_gathering = ContinualGathering::Continually;
  TcpCandidatePolicy tcp_candidate_policy = TcpCandidatePolicy::Enabled;
};
// The router's peer configuration: the ICE servers and policies are
// carried over, and TCP candidates are gathered only when
// ZENTOR_LK_ICE_TCP (read now) begins with "1".
RtcConfiguration rtc_configuration(const PeerSettings& settings);

// Turns the room's peer settings into one peer connection's configuration.
using ConfigurePeer = std::function<RtcConfiguration(const PeerSettings&)>;

struct RoomOptions {
  bool auto_subscribe = true;
  // Asks for one peer connection for both directions; a server that does
  // not offer it gives one per direction.
  bool single_peer_connection = false;
  PeerSettings rtc;
  // A client calls this with `rtc` each time it configures a peer
  // connection; without it a client keeps its own defaults (which gather
  // TCP candidates).
  ConfigurePeer configure_peer;
};

class Room {
 public:
  virtual ~Room() = default;
  virtual std::shared_ptr<LocalParticipant> local_participant() const = 0;
  // Whether the room runs one peer connection for both directions.
  virtual bool single_peer_connection() const = 0;
  // The access token the client holds now (it may have been refreshed).
  virtual std::string token() const = 0;
  virtual void get_stats(Done<SessionStats> done) = 0;
  virtual void simulate(Scenario scenario, Done<void> done) = 0;
  // Leaves the room; its streams and its event stream end.
  virtual void close(Done<void> done) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  virtual std::shared_ptr<NativeAudioSource> new_audio_source(const AudioSourceOptions& options) = 0;
  // Joins the room at `url`. Events of the joined room go to `events`, the
  // first one `ev::Connected`.
  virtual void connect(const std::string& url, const std::string& token, const RoomOptions& options,
                       RoomEventSink events, Done<std::shared_ptr<Room>> done) = 0;
};

// The text rooms fail with when no room client is present.
inline constexpr const char* kNoClient =
    "no room client in this build: the real-time room library (WebRTC client) is not linked";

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
