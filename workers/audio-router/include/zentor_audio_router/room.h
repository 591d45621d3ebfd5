// One room slot's pipeline "room-{n}": the mix bus (what the remote
// participants send, the source port "room:{n}:mix") and the return bus
// (what the crosspoints send to the room plus the test tone, the sink port
// "room:{n}:return"), which is cut into 10 ms frames of 16-bit mono for the
// room client's native audio source.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentor/core/result.h"
#include "zentor/gst_owners.h"
#include "zentor_audio_router/room_client.h"
#include "zentor_audio_router/runtime.h"

namespace zentor_audio_router::room {

namespace gst = zentor::gst;
using Json = nlohmann::json;
// Writes one event object (the router's `emit`).
using Emit = std::function<void(const Json&)>;

// Process-wide epochs: the first room built gets 1, the first tone request 1.
extern std::atomic<std::uint64_t> ROOM_EPOCH;
extern std::atomic<std::uint64_t> TONE_EPOCH;

enum class LinkState { Connecting = 0, Live = 1, Failed = 2 };
const char* state_name(LinkState s);

// The debug tone the host asked for; it outlives the tone chain and the
// pipeline, so a rebuilt room plays it again once its link is live.
struct ToneIntent {
  bool on = false;
  double hz = 0;
  std::uint64_t epoch = 0;
};

// What "room-state" shows.
struct State {
  ToneIntent intent;
  std::vector<std::string> participants;
  std::optional<std::string> reason;
  std::optional<std::string> pipeline_error;
  std::uint64_t revision = 0;
  double tone = 0;  // Hz now playing, 0 when none
  double mix_level = -std::numeric_limits<double>::infinity();
  double return_level = -std::numeric_limits<double>::infinity();
  LinkState link = LinkState::Connecting;
};

// The room's reporting context, shared with its bus watch.
class Ctx {
 public:
  Ctx(std::uint64_t room, Emit emit, ToneIntent intent, std::uint64_t revision);
  // Emits "room-state" from the state as it is now.
  void report();
  // Runs `fn(state)` under the "room state" lock.
  template <typename F>
  auto with_state(F&& fn) {
    std::lock_guard lk(state_mu_);
    return fn(state_);
  }
  std::uint64_t room() const { return room_; }

 private:
  std::uint64_t room_;
  Emit emit_;
  std::mutex emit_order_;  // "emit order": taken before "room state"
  std::mutex state_mu_;    // "room state"
  State state_;
};

// The "room-state" object of a room whose pipeline could not be built.
Json failed_state(std::uint64_t room, std::uint64_t revision, double tone, const std::string& error);

// Cuts the 16-bit samples of the send path into 480-sample frames for the
// native audio source, counting the frames it took.
class FrameCutter {
 public:
  FrameCutter(std::shared_ptr<rtc::NativeAudioSource> source, std::shared_ptr<std::atomic<std::uint64_t>> sent);
  // Appends little-endian 16-bit samples (a trailing odd byte is dropped)
  // and hands over every whole frame.
  void push(std::span<const std::uint8_t> bytes);
  std::size_t pending() const { return pending_.size(); }

 private:
  std::shared_ptr<rtc::NativeAudioSource> source_;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_;
  std::vector<std::int16_t> pending_;
};

// A remote track's feed into the mix bus.
class Feed;
struct Chain {
  std::vector<gst::ElementPtr> elements;  // appsrc, audioconvert, capsfilter
  gst::PadPtr pad;                        // of the mix bus
  std::shared_ptr<Feed> feed;
};
// Stops a chain's feed; its elements and pad are let go with the chain.
void end_chain(Chain& chain);

// A monitor bin the room refused, handed back to its owner.
struct Refused {
  std::string error;
  gst::ElementPtr bin;
};

class Room {
 public:
  // Builds and starts the pipeline; reports the first "room-state".
  static zentor::Result<std::unique_ptr<Room>> start(std::uint64_t n, std::uint64_t revision, ToneIntent intent,
                                                     Emit emit, rtc::Client& client);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // Tears the room down: receive chains, then the pipeline to NULL.
  void stop();

  void set_link_state(LinkState state, std::optional<std::string> reason);
  void set_participants(std::vector<std::string> list);
  void set_revision(std::uint64_t revision);
  LinkState link_state() const;
  bool pipeline_failed() const;
  ToneIntent intent() const;
  double mix_db() const;
  double return_db() const;
  // (sink pads of the mix bus, sink pads of the return bus)
  std::pair<unsigned, unsigned> pads() const;

  // Links a monitor bin (with a ghost "sink" pad) behind the mix bus.
  zentor::Expected<void, Refused> attach_monitor(gst::ElementPtr bin);
  // The monitor bin taken out of the pipeline, or null.
  gst::ElementPtr detach_monitor();

  // Receive chains: one per subscribed remote track, fed on `runtime`.
  zentor::Result<void> add_track(const std::string& id, std::shared_ptr<rtc::PcmStream> stream, TaskRuntime& runtime);
  void remove_track(const std::string& id);
  void clear_rx();
  std::vector<std::string> tracks() const;

  // The test tone on the return bus; 0 Hz switches it off.
  zentor::Result<void> set_tone(double hz);
  // Sets the tone and the intent; the new tone epoch.
  zentor::Result<std::uint64_t> debug_tone(double hz);
  // Ends the debug tone of `epoch` if it is still the one asked for.
  void tone_auto_off(std::uint64_t epoch);

  std::uint64_t number() const { return ctx_->room(); }
  std::uint64_t epoch() const { return epoch_; }
  GstElement* pipeline() const { return pipeline_.get(); }
  GstElement* return_bus() const { return return_bus_.get(); }
  // The appsink behind the mix bus that feeds the taps of "room:{n}:mix".
  GstElement* mix_tap() const { return mix_tap_.get(); }
  const std::shared_ptr<rtc::NativeAudioSource>& audio_source() const { return source_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& sent_frames() const { return sent_; }
  const std::shared_ptr<Ctx>& ctx() const { return ctx_; }

 private:
  Room() = default;
  // set_tone with the "tone" lock already held.
  zentor::Result<void> set_tone_locked(double hz);
  void drop_tone_locked();

  std::shared_ptr<Ctx> ctx_;
  gst::ElementPtr pipeline_;
  gst::ElementPtr mix_bus_;
  gst::ElementPtr tee_;
  gst::ElementPtr return_bus_;
  gst::ElementPtr mix_tap_;
  std::shared_ptr<rtc::NativeAudioSource> source_;
  std::shared_ptr<std::atomic<std::uint64_t>> sent_;
  guint watch_ = 0;
  std::uint64_t epoch_ = 0;
  bool stopped_ = false;

  mutable std::mutex tone_mu_;  // "tone"
  struct ToneChain {
    std::vector<gst::ElementPtr> elements;
    gst::PadPtr pad;
  };
  std::optional<ToneChain> tone_;

  mutable std::mutex monitor_mu_;  // "monitor"
  struct MonitorTap {
    gst::ElementPtr bin;
    gst::PadPtr tee_pad;
  };
  std::optional<MonitorTap> monitor_;

  mutable std::mutex chains_mu_;  // "chains"
  std::map<std::string, Chain> chains_;
};

}  // namespace zentor_audio_router::room

namespace zentor_audio_router::monitor {
// Adds `bin` to the room pipeline behind a new request pad of the mix
// bus's tee; the tee pad, or the error with the bin handed back.
zentor::Expected<zentor::gst::PadPtr, room::Refused> link(GstElement* pipeline, GstElement* tee, zentor::gst::ElementPtr bin);
}  // namespace zentor_audio_router::monitor
