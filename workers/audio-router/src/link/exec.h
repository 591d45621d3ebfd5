// The hands of one link: it holds the link's view of the room client (the
// room, the remote publications it has seen, the received audio streams not
// yet handed over), turns room events into link events, carries out the
// link's actions and runs the link's background operations as tasks of the
// runtime. Touched only by its link task.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "zentor_audio_router/link.h"
#include "zentor_audio_router/link_state.h"
#include "zentor_audio_router/link_stats.h"
#include "zentor_audio_router/room_client.h"
#include "zentor_audio_router/runtime.h"

namespace zentor_audio_router::link::task {

// Hands an event back to the link task; false once the task has ended.
using EventSink = std::function<bool(Ev)>;

class Poller;

class Exec {
 public:
  struct Env {
    TaskRuntime* runtime = nullptr;
    std::uint64_t room = 0;
    std::string name;  // the participant name
    UpSink up;
    std::shared_ptr<TokenCell> latest_token;
    EventSink events;
    std::shared_ptr<rtc::NativeAudioSource> source;
    Limits limits;
  };
  explicit Exec(Env env);
  ~Exec();
  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;

  void set_room(std::shared_ptr<rtc::Room> room) { room_ = std::move(room); }
  bool has_room() const { return room_ != nullptr; }
  bool closed() const { return closed_; }

  void run(const Actions& actions);
  std::optional<Ev> map_event(const rtc::RoomEvent& event);
  Pub remember(const std::string& owner, const std::shared_ptr<rtc::RemotePublication>& publication);

  // Background operations; each does nothing without a room.
  void publish(bool republish);
  void close();
  void start_polling(std::shared_ptr<std::atomic<std::uint64_t>> sent_frames);

  // The end of the link: the poller stopped, the streams not handed over
  // closed. The room's close, when one was started.
  std::optional<Completion> finish();
  // Gives up the room reference (to be dropped away from the link task).
  std::shared_ptr<rtc::Room> take_room() { return std::move(room_); }

 private:
  void run_one(const Action& a);
  void stats(std::uint64_t command_id, const Counters& counters);
  void set_name();
  void kick();
  void simulate(protocol::DropMode mode);
  void drop_stream(const std::string& id);

  Env env_;
  std::map<std::string, std::shared_ptr<rtc::RemotePublication>> pubs_;
  std::map<std::string, std::shared_ptr<rtc::PcmStream>> received_;
  std::shared_ptr<rtc::Room> room_;
  std::shared_ptr<Poller> poller_;
  std::optional<Completion> close_;
  bool closed_ = false;
};

}  // namespace zentor_audio_router::link::task
