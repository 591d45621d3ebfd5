// The stand-in's rooms: joins, participants met through a shared directory,
// subscriptions, the audio between participants, statistics, faults and
// the control lines that script them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "loop.h"
#include "standin_room_client.h"

namespace zentor_audio_router::standin {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// Fixed width with leading zeros, so 255 gives "00000000000000ff" and callers can cut pieces at
// known positions.
std::string hex(std::size_t v) {
  static const char* digits = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = digits[v & 0xf];
  return out;
}

// Without a '?', find gives npos and the whole text is kept.
std::string without_query(const std::string& url) { return url.substr(0, url.find('?')); }

// "h/a/b/?x=1" gives "b": the query goes first, then trailing slashes, then everything up to the
// last slash left.
std::string last_segment(const std::string& url) {
  std::string base = without_query(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto slash = base.rfind('/');
  return slash == std::string::npos ? base : base.substr(slash + 1);
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, or the loop would not end.
std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// A file that is missing or cannot be opened reads as empty text, which callers then treat as no
// data.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Little-endian pairs: bytes 0x34 0x12 give 0x1234. An odd last byte is dropped. The unsigned
// casts keep a low byte above 127 from spreading its sign into the high byte.
std::vector<std::int16_t> samples_of(const std::string& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                       (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return out;
}

// Wall time, so that join times written by different processes can be compared.
long long wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The frame of one track as it travels between participants: "ZA", the
// track id's length and text, then the samples.
std::string frame_datagram(const std::string& sid, std::span<const std::int16_t> samples) {
  std::string d = "ZA";
  // One byte holds the length, so an id may have at most 255 bytes; receive reads it back as
  // unsigned.
  d += static_cast<char>(sid.size());
  d += sid;
  d.append(reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(std::int16_t));
  return d;
}

// Also serves as the test whether a socket is still alive. A full queue (EAGAIN) counts as success
// because the receiver exists, even though the datagram is lost. MSG_DONTWAIT keeps a slow
// receiver from blocking the sender.
bool send_to(int fd, const std::string& path, const void* data, std::size_t size) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit as well, hence >= and the extra byte copied below.
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return ::sendto(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) >= 0 ||
         errno == EAGAIN;
}

// What control lines have set for one room. The defaults give a room that works normally, and a
// setting stays until another line changes it.
struct Script {
  std::optional<std::string> refuse;
  std::chrono::milliseconds connect_delay{0};
  bool connect_hang = false;
  // The join succeeds, but its first event is Reconnecting instead of Connected.
  bool no_connected = false;
  std::optional<std::string> publish_fail;
  // Makes local_participant throw.
  bool crash = false;
  // Forces two peer connections even when the caller asked for one.
  bool dual = false;
  std::chrono::milliseconds stats_delay{0};
  bool kick_hang = false;
};

// The control commands that only switch or time a room's behaviour.
const std::map<std::string, bool Script::*> kSwitches = {{"connect-hang", &Script::connect_hang},
                                                         {"no-connected", &Script::no_connected},
                                                         {"crash", &Script::crash},
                                                         {"dual", &Script::dual},
                                                         {"kick-hang", &Script::kick_hang}};
const std::map<std::string, std::chrono::milliseconds Script::*> kDelays = {
    {"connect-delay", &Script::connect_delay}, {"stats-delay", &Script::stats_delay}};

struct Track {
  std::string sid;
  bool audio = true;
  std::shared_ptr<const std::vector<std::int16_t>> samples;  // a guest's; none for a participant's
};

// Another participant as one scan sees it.
struct Other {
  std::string identity;
  std::vector<Track> tracks;
  std::string socket;  // empty for a guest
};

// Exists only through control lines: it has no socket and no info file, so another process sees
// the guest only if it applies the same lines itself.
struct Guest {
  std::string identity;
  std::vector<Track> tracks;
};

}  // namespace

class Connection;

// Joins, control lines and the periodic scan run on one loop thread, so guests and the watch state
// need no lock. What queries read from other threads is guarded by mu_. Callbacks are copied out
// and called without that lock, because they may call back into the client.
class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(fs::path dir) : dir_(std::move(dir)) {
    if (dir_.empty()) {
      // Without a directory the core makes a private one, named by process id and the last 6 of 16
      // hash digits of its own address, and removes it at shutdown. A directory given by the
      // caller is left in place.
      dir_ = fs::temp_directory_path() / ("standin-rooms-" + std::to_string(::getpid()) + "-" + hex(std::hash<const void*>{}(this)).substr(10));
      own_dir_ = true;
    }
    fs::create_directories(dir_ / "live");
  }

  // Not part of the constructor, since weak_from_this works only once a shared_ptr owns the
  // object. The weak pointer keeps a pending tick from holding the core alive.
  void start() {
    std::weak_ptr<Core> weak = weak_from_this();
    loop_.after(50ms, [weak] {
      if (auto self = weak.lock()) self->tick();
    });
  }

  void shutdown();

  zentor::Result<void> control(const std::string& line);
  void watch(fs::path file, std::function<void(std::size_t)> applied) {
    loop_.post([self = shared_from_this(), file = std::move(file), applied = std::move(applied)] {
      self->watch_ = file;
      // Reading starts at byte 0, so lines already in the file are applied too.
      self->watch_at_ = 0;
      self->watch_applied_ = applied;
    });
  }
  void connect(const std::string& url, const std::string& token, const rtc::RoomOptions& options,
               rtc::RoomEventSink events, rtc::Done<std::shared_ptr<rtc::Room>> done);

  // The others a participant of `room`/`key` with `identity` meets now.
  std::vector<Other> others(const std::string& room, const std::string& key, const std::string& identity,
                            const std::string& own_id);
  // Hands out a copy, so the caller works on a stable snapshot. A room not heard of before gets
  // default settings.
  Script script(const std::string& room) {
    std::lock_guard lk(mu_);
    return scripts_[room];
  }
  void forget(const Connection* c);

  Loop& loop() { return loop_; }
  const fs::path& dir() const { return dir_; }
  // The process id keeps ids apart between processes that share a directory, the counter within
  // one: process 4711 may produce "c4711_3".
  std::string next_id(const char* prefix) { return prefix + std::to_string(::getpid()) + "_" + std::to_string(++ids_); }

  mutable std::mutex mu_;  // what queries read from other threads
  std::map<std::string, std::vector<Participant>> joins_;
  std::map<std::string, std::vector<std::string>> renames_;
  std::map<std::string, std::vector<rtc::PublishOptions>> publications_;
  std::map<std::string, std::vector<rtc::RoomOptions>> join_options_;
  // Weak, so this list does not decide how long a room lives.
  std::vector<std::weak_ptr<Connection>> conns_;
  std::function<void(Client&, const std::string&)> before_join_;
  Client* client_ = nullptr;
  Client::OnPublish on_publish_;
  Client::OnJoin on_join_;
  // Reads asked for so far, reads in progress, and the highest number in progress at once.
  std::atomic<int> stats_reads_{0}, stats_running_{0}, stats_overlap_{0};

 private:
  void tick();
  zentor::Result<void> apply(const std::string& line);
  // An empty identity selects everyone in the room who joined through this client.
  std::vector<std::shared_ptr<Connection>> live(const std::string& room, const std::string& identity = {});
  void rescan(const std::string& room);

  fs::path dir_;
  bool own_dir_ = false;
  std::map<std::string, Script> scripts_;            // by room name; guarded by mu_
  std::map<std::string, std::vector<Guest>> guests_;  // by room name; the loop's
  std::optional<fs::path> watch_;
  // Bytes of the watched file read so far.
  std::uintmax_t watch_at_ = 0;
  // The tail of the last read that has no newline yet.
  std::string watch_rest_;
  std::size_t watch_lines_ = 0;
  std::function<void(std::size_t)> watch_applied_;
  std::atomic<std::uint64_t> ids_{0};
  Loop loop_;  // last: it runs work that uses the rest
};

namespace {

// A handle the caller may keep for as long as it likes: the weak pointer does not hold the room
// open, and calls after the room is gone do nothing.
class RemotePub final : public rtc::RemotePublication {
 public:
  RemotePub(std::weak_ptr<Connection> conn, std::string sid, bool audio) : conn_(std::move(conn)), sid_(std::move(sid)), audio_(audio) {}
  std::string sid() const override { return sid_; }
  rtc::TrackKind kind() const override { return audio_ ? rtc::TrackKind::Audio : rtc::TrackKind::Video; }
  void set_subscribed(bool subscribed) override;

 private:
  std::weak_ptr<Connection> conn_;
  std::string sid_;
  bool audio_;
};

// Holds the connection weakly as well; opening a stream after the room is gone returns an error.
class RemoteTrackOf final : public rtc::RemoteTrack {
 public:
  RemoteTrackOf(std::weak_ptr<Connection> conn, std::string sid, bool audio) : conn_(std::move(conn)), sid_(std::move(sid)), audio_(audio) {}
  std::string sid() const override { return sid_; }
  rtc::TrackKind kind() const override { return audio_ ? rtc::TrackKind::Audio : rtc::TrackKind::Video; }
  zentor::Result<std::shared_ptr<rtc::PcmStream>> open_audio_stream(std::uint32_t sample_rate,
                                                                   std::uint32_t channels) override;

 private:
  std::weak_ptr<Connection> conn_;
  std::string sid_;
  bool audio_;
};

}  // namespace

// One participant joined through this client.
class Connection final : public rtc::Room, public rtc::LocalParticipant, public std::enable_shared_from_this<Connection> {
 public:
  // Only assigns ids and stores settings; open() must follow before the participant can be seen or
  // heard. The core is the first member because the ids are drawn from it.
  Connection(std::shared_ptr<Core> core, Participant who, std::string key, std::string token, bool single, bool tcp,
             rtc::RoomEventSink sink)
      : core_(std::move(core)),
        who_(std::move(who)),
        key_(std::move(key)),
        id_(core_->next_id("c")),
        sid_(core_->next_id("PA_")),
        token_(std::move(token)),
        single_(single),
        tcp_(tcp),
        sink_(std::move(sink)) {}
  // Covers a room dropped without close; after a close, teardown returns at once.
  ~Connection() override { teardown(); }

  const Participant& who() const { return who_; }
  const std::string& key() const { return key_; }
  const std::string& id() const { return id_; }
  bool gone() const { return gone_; }
  fs::path live_dir() const { return core_->dir() / "live" / key_; }

  // The socket is bound before the info file appears, because others probe the socket as soon as
  // they find the file and skip the participant when that fails. On an error the caller must run
  // teardown, which removes what was already made.
  zentor::Result<void> open() {
    fs::create_directories(live_dir());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return zentor::Error(std::string("socket: ") + std::strerror(errno));
    const std::string path = (live_dir() / (id_ + ".sock")).string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) return zentor::Error("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return zentor::Error(std::string("bind: ") + std::strerror(errno));
    }
    order_ = wall_ns();
    write_info();
    receiver_ = std::thread([this] { receive(); });
    return zentor::ok();
  }

  // --- rtc::Room ------------------------------------------------------------
  std::shared_ptr<rtc::LocalParticipant> local_participant() const override {
    if (core_->script(who_.room).crash) throw std::runtime_error("stand-in client crashed");
    auto self = std::const_pointer_cast<Connection>(shared_from_this());
    // Shares ownership with the connection while pointing at its other base class, so holding the
    // participant keeps the room alive.
    return std::shared_ptr<rtc::LocalParticipant>(self, static_cast<rtc::LocalParticipant*>(self.get()));
  }
  bool single_peer_connection() const override { return single_; }
  std::string token() const override {
    std::lock_guard lk(mu_);
    return token_;
  }
  void get_stats(rtc::Done<rtc::SessionStats> done) override {
    ++core_->stats_reads_;
    int running = ++core_->stats_running_;
    int seen = core_->stats_overlap_.load();
    // Raises the recorded maximum without a lock. A failed exchange reloads the current value, so
    // the loop ends once this count is stored or another thread has stored one at least as high.
    while (running > seen && !core_->stats_overlap_.compare_exchange_weak(seen, running)) {
    }
    auto delay = core_->script(who_.room).stats_delay;
    core_->loop().after(delay, [self = shared_from_this(), done = std::move(done)] {
      // Lowered before the answer, so a caller that starts its next read from the callback is not
      // counted as overlapping.
      --self->core_->stats_running_;
      done(self->stats());
    });
  }
  // The request is answered before its effect begins, so the caller gets its result ahead of the
  // Reconnecting or Disconnected event.
  void simulate(rtc::Scenario scenario, rtc::Done<void> done) override {
    core_->loop().post([self = shared_from_this(), scenario, done = std::move(done)] {
      if (self->closed_) return done(zentor::Error("room closed"));
      switch (scenario) {
        case rtc::Scenario::SignalReconnect:
          if (self->core_->script(self->who_.room).kick_hang) return;  // never answers
          done(zentor::ok());
          return self->reconnect(false);
        case rtc::Scenario::FullReconnect:
        case rtc::Scenario::NodeFailure:
          done(zentor::ok());
          return self->reconnect(true);
        case rtc::Scenario::ServerLeave:
          done(zentor::ok());
          return self->disconnect("SERVER_SHUTDOWN");
      }
    });
  }
  void close(rtc::Done<void> done) override {
    core_->loop().post([self = shared_from_this(), done = std::move(done)] {
      // Set first, so from here emit lets only Ended through; Ended itself follows the teardown,
      // when no more audio is delivered. A second close is answered again but sends no second
      // Ended.
      self->closed_ = true;
      self->teardown();
      self->emit(rtc::ev::Ended{});
      if (done) done(zentor::ok());
    });
  }

  // --- rtc::LocalParticipant -----------------------------------------------
  std::string sid() const override {
    std::lock_guard lk(mu_);
    return sid_;
  }
  std::string metadata() const override { return "{}"; }
  std::vector<rtc::LocalPublication> publications() const override {
    std::lock_guard lk(mu_);
    return local_pubs_;
  }
  void publish_track(rtc::LocalAudioTrack track, rtc::PublishOptions options,
                     rtc::Done<rtc::LocalPublication> done) override {
    core_->loop().post([self = shared_from_this(), track = std::move(track), options, done = std::move(done)] {
      self->publish(std::move(track), options, done);
    });
  }
  void unpublish_track(const std::string& sid, rtc::Done<void> done) override {
    core_->loop().post([self = shared_from_this(), sid, done = std::move(done)] {
      {
        std::lock_guard lk(self->mu_);
        auto it = std::find_if(self->local_pubs_.begin(), self->local_pubs_.end(),
                               [&](const auto& p) { return p.sid == sid; });
        if (it == self->local_pubs_.end()) return done(zentor::Error("no publication " + sid));
        self->local_pubs_.erase(it);
      }
      // Does nothing when a later publication has already taken over the sending slot.
      self->stop_sending(sid);
      self->write_info();
      done(zentor::ok());
    });
  }
  // The second argument is ignored. The name is recorded for queries and written to the info file,
  // but other participants get no event, because a scan compares only identities and track ids.
  void update_info(const std::string& name, const std::string&, rtc::Done<void> done) override {
    core_->loop().after(5ms, [self = shared_from_this(), name, done = std::move(done)] {
      if (self->closed_) return done(zentor::Error("room closed"));
      {
        std::lock_guard lk(self->core_->mu_);
        self->core_->renames_[self->who_.room].push_back(name);
      }
      {
        std::lock_guard lk(self->mu_);
        self->name_ = name;
      }
      self->write_info();
      done(zentor::ok());
    });
  }

  // --- the client's side (its loop) ----------------------------------------
  void emit(rtc::RoomEvent ev) {
    // Ended is the last event and is sent once; after closing, everything else is held back.
    if (ended_) return;
    if (closed_ && !std::holds_alternative<rtc::ev::Ended>(ev)) return;
    if (std::holds_alternative<rtc::ev::Ended>(ev)) ended_ = true;
    sink_(std::move(ev));
  }

  // The first event: who is there.
  void welcome(bool connected) {
    // The known set stays empty in this case, so the next scan reports everyone present as newly
    // connected.
    if (!connected) return emit(rtc::ev::Reconnecting{});
    auto now = core_->others(who_.room, key_, who_.identity, id_);
    rtc::ev::Connected c;
    for (const auto& o : now) {
      rtc::RemoteParticipant p{o.identity, {}};
      for (const auto& t : o.tracks) p.publications.push_back(publication(o.identity, t));
      c.participants.push_back(std::move(p));
    }
    // Stored before the event goes out, so the next scan compares against what Connected listed
    // and announces nobody twice.
    remember(now);
    emit(std::move(c));
  }

  // Tells the participant how the others changed since the last look.
  void refresh(const std::vector<Other>& now) {
    if (closed_) return;
    // Compares with the previous look. If "a" had track t1 and now has t2, and "b" is new and
    // listed after it, the events are: t2 published, t1 unpublished, "b" connected.
    for (const auto& o : now) {
      auto known = known_.find(o.identity);
      if (known == known_.end()) {
        emit(rtc::ev::ParticipantConnected{o.identity});
        for (const auto& t : o.tracks) emit(rtc::ev::TrackPublished{o.identity, publication(o.identity, t)});
        continue;
      }
      for (const auto& t : o.tracks) {
        if (!known->second.contains(t.sid)) emit(rtc::ev::TrackPublished{o.identity, publication(o.identity, t)});
      }
      for (const auto& [sid, audio] : known->second) {
        if (std::none_of(o.tracks.begin(), o.tracks.end(), [&](const Track& t) { return t.sid == sid; })) {
          // The stream ends before the event, so a handler finds the audio already finished.
          end_subscription(sid);
          emit(rtc::ev::TrackUnpublished{o.identity, sid});
        }
      }
    }
    for (const auto& [identity, tracks] : known_) {
      if (std::none_of(now.begin(), now.end(), [&](const Other& o) { return o.identity == identity; })) {
        // A participant who leaves gives one event; the tracks are not unpublished one by one.
        for (const auto& [sid, audio] : tracks) end_subscription(sid);
        emit(rtc::ev::ParticipantDisconnected{identity});
      }
    }
    // Must come after both comparisons, which need the old state. It also renews the list of
    // sockets that forward sends to.
    remember(now);
  }

  // Posted, so it can be called from any thread and its event comes from the loop like the others.
  void subscribe(const std::string& sid, bool on) {
    core_->loop().post([self = shared_from_this(), sid, on] {
      if (self->closed_) return;
      std::string owner;
      bool audio = true;
      {
        std::lock_guard lk(self->media_mu_);
        auto p = self->pubs_.find(sid);
        if (p == self->pubs_.end()) return;
        owner = p->second.owner;
        audio = p->second.track.audio;
        // Asking for the state the track is already in changes nothing and sends no event.
        if (on == self->subs_.contains(sid)) return;
        // Creates an empty entry: subscribed, but without a stream until one is opened.
        if (on) self->subs_[sid];
      }
      if (!on) {
        self->end_subscription(sid);
        return self->emit(rtc::ev::TrackUnsubscribed{owner, sid});
      }
      self->emit(rtc::ev::TrackSubscribed{owner, std::make_shared<RemoteTrackOf>(self->weak_from_this(), sid, audio),
                                          self->publication(owner, Track{sid, audio, nullptr})});
    });
  }

  // One stream per subscription: opening again replaces and closes the earlier one. A guest's
  // track gets a player that loops its samples into the stream; a participant's track is fed by
  // the receiver thread.
  zentor::Result<std::shared_ptr<rtc::PcmStream>> open_stream(const std::string& sid) {
    auto stream = std::make_shared<QueueStream>();
    Sub old;
    {
      std::lock_guard lk(media_mu_);
      auto it = subs_.find(sid);
      if (it == subs_.end()) return zentor::Error("track " + sid + " is not subscribed");
      old = std::move(it->second);
      it->second.stream = stream;
      if (auto p = pubs_.find(sid); p != pubs_.end() && p->second.track.samples) {
        it->second.player = std::make_unique<Player>(stream, p->second.track.samples);
      }
    }
    // Closed outside the lock, since closing calls the reader back. It also makes the old player's
    // loop stop; its thread is joined when this entry goes out of scope.
    if (old.stream) old.stream->close();
    return std::shared_ptr<rtc::PcmStream>(stream);
  }

  // A server-side reconnect; a restart comes back as a new participant.
  void reconnect(bool restart) {
    if (closed_) return;
    emit(rtc::ev::Reconnecting{});
    // Reconnecting goes out at once and Reconnected 100 ms later, unless the room is closed in
    // between.
    core_->loop().after(100ms, [self = shared_from_this(), restart] {
      if (self->closed_) return;
      if (restart) {
        std::string republished;
        {
          std::lock_guard lk(self->mu_);
          self->sid_ = self->core_->next_id("PA_");
        }
        self->end_all_subscriptions();
        std::string old_sid;
        {
          std::lock_guard lk(self->media_mu_);
          if (self->sending_) {
            old_sid = self->sending_->sid;
            // The published track gets a new id while its source and tap stay, so audio keeps
            // flowing under the new id.
            republished = self->sending_->sid = self->core_->next_id("TR_");
          }
        }
        // The first lock has been released by now, so the two are not held together here.
        if (!republished.empty()) {
          std::lock_guard lk(self->mu_);
          for (auto& p : self->local_pubs_) {
            if (p.sid == old_sid) p.sid = republished;
          }
        }
        // Written after both ids have changed, so a scan by the others sees the old track vanish
        // and the new one appear.
        self->write_info();
        if (!republished.empty()) self->emit(rtc::ev::LocalTrackRepublished{republished});
      }
      // Either kind of reconnect ends a stall, and the sent counter grows again.
      self->stall_ = false;
      self->emit(rtc::ev::Reconnected{});
    });
  }

  void disconnect(const std::string& reason) {
    if (closed_) return;
    // Has to go out before closed_ is set, because emit would drop it afterwards.
    emit(rtc::ev::Disconnected{reason});
    closed_ = true;
    teardown();
    emit(rtc::ev::Ended{});
  }

  void refresh_token(std::string token) {
    if (closed_) return;
    {
      std::lock_guard lk(mu_);
      // Stored before the event, so a handler that asks for the token gets the new one.
      token_ = std::move(token);
    }
    emit(rtc::ev::TokenRefreshed{});
  }

  void set_stall(bool on) { stall_ = on; }

  // Leaves the room for good; safe from any thread, more than once.
  void teardown() {
    // The first caller does the work. Others return at once, possibly before that work is
    // finished.
    if (torn_.exchange(true)) return;
    // Keeps a later write_info from creating the info file again.
    gone_ = true;
    std::shared_ptr<RecordingSource> source;
    {
      std::lock_guard lk(media_mu_);
      if (sending_) source = sending_->source;
      sending_.reset();
      peers_.clear();
    }
    // Outside media_mu_ on purpose: the source calls forward under its own lock, and forward takes
    // media_mu_. Taking the two in the opposite order here could deadlock.
    if (source) source->untap(id_);
    std::error_code ec;
    fs::remove(live_dir() / (id_ + ".json"), ec);
    fs::remove(live_dir() / (id_ + ".sock"), ec);
    stop_ = true;
    if (receiver_.joinable()) {
      // A thread cannot join itself, which would happen if the last reference were dropped in a
      // callback on the receiver thread.
      if (receiver_.get_id() == std::this_thread::get_id()) {
        receiver_.detach();
      } else {
        receiver_.join();
      }
    }
    // Comes after the join, because the receiver polls this descriptor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    end_all_subscriptions();
    core_->forget(this);
  }

 private:
  struct Sub {
    std::shared_ptr<QueueStream> stream;
    std::unique_ptr<Player> player;
  };
  struct PubInfo {
    std::string owner;
    Track track;
  };
  // The one outgoing track; publishing another replaces it here.
  struct Sending {
    std::string sid;
    std::shared_ptr<RecordingSource> source;
  };

  std::shared_ptr<rtc::RemotePublication> publication(const std::string& owner, const Track& t) {
    {
      std::lock_guard lk(media_mu_);
      auto& p = pubs_[t.sid];
      p.owner = owner;
      // A track described without samples does not erase known ones. The subscribe event passes
      // such a description, and open_stream still needs the samples for the player.
      if (t.samples || !p.track.samples) p.track = t;
    }
    return std::make_shared<RemotePub>(weak_from_this(), t.sid, t.audio);
  }

  void remember(const std::vector<Other>& now) {
    known_.clear();
    std::vector<std::string> peers;
    for (const auto& o : now) {
      auto& tracks = known_[o.identity];
      for (const auto& t : o.tracks) tracks[t.sid] = t.audio;
      // Guests have no socket, so no audio is sent to them.
      if (!o.socket.empty()) peers.push_back(o.socket);
    }
    // The new list is built first and swapped in under the lock, so forward sees the old list or
    // the new one.
    std::lock_guard lk(media_mu_);
    peers_ = std::move(peers);
  }

  void end_subscription(const std::string& sid) {
    // Moved out under the lock but closed and destroyed after it, since closing runs the reader's
    // callback and destroying a player joins its thread.
    Sub sub;
    {
      std::lock_guard lk(media_mu_);
      auto it = subs_.find(sid);
      if (it == subs_.end()) return;
      sub = std::move(it->second);
      subs_.erase(it);
    }
    if (sub.stream) sub.stream->close();
  }

  void end_all_subscriptions() {
    std::map<std::string, Sub> subs;
    {
      std::lock_guard lk(media_mu_);
      subs.swap(subs_);
    }
    for (auto& [sid, sub] : subs) {
      if (sub.stream) sub.stream->close();
    }
  }

  // Failures are answered through the callback in this order: closed room, scripted failure,
  // foreign source. On success the audio path is set up before the info file and the hook, and the
  // caller hears last.
  void publish(rtc::LocalAudioTrack track, const rtc::PublishOptions& options,
               const rtc::Done<rtc::LocalPublication>& done) {
    if (closed_) return done(zentor::Error("room closed"));
    if (auto fail = core_->script(who_.room).publish_fail) return done(zentor::Error(*fail));
    auto source = std::dynamic_pointer_cast<RecordingSource>(track.source);
    if (!source) return done(zentor::Error("not a stand-in audio source"));
    {
      std::lock_guard lk(core_->mu_);
      // Recorded only after the checks above, so a scripted failure does not show among the
      // publications.
      core_->publications_[who_.room].push_back(options);
    }
    rtc::LocalPublication pub{core_->next_id("TR_"), track.name};
    {
      std::lock_guard lk(media_mu_);
      sending_ = Sending{pub.sid, source};
    }
    {
      std::lock_guard lk(mu_);
      local_pubs_.push_back(pub);
    }
    // Weak, because the source may outlive the room and the connection holds the source; a strong
    // pointer in the tap would keep both alive in a circle.
    std::weak_ptr<Connection> weak = weak_from_this();
    source->tap(id_, [weak](const Recorded& r) {
      if (auto self = weak.lock()) self->forward(r.samples);
    });
    // The other participants learn of the track from this file at their next scan.
    write_info();
    Client::OnPublish hook;
    {
      std::lock_guard lk(core_->mu_);
      hook = core_->on_publish_;
    }
    if (hook) hook(who_, source);
    done(pub);
  }

  void stop_sending(const std::string& sid) {
    std::shared_ptr<RecordingSource> source;
    {
      std::lock_guard lk(media_mu_);
      if (!sending_ || sending_->sid != sid) return;
      source = sending_->source;
      sending_.reset();
    }
    // Done without media_mu_ for the same lock order as in teardown.
    source->untap(id_);
  }

  // A frame the published source took goes to every other participant.
  void forward(std::span<const std::int16_t> samples) {
    // Runs on the thread that captures, inside the source's lock.
    std::lock_guard lk(media_mu_);
    if (!sending_ || fd_ < 0) return;
    // A fixed 100 per frame, enough to make the statistics move. A stall freezes this counter
    // only: frames still go out, and without a stall the count grows even with nobody else in the
    // room.
    if (!stall_) bytes_sent_ += 100;
    if (peers_.empty()) return;
    const std::string d = frame_datagram(sending_->sid, samples);
    // Results are ignored: a peer that is full or gone loses this frame, and the next scan drops
    // those that are gone.
    for (const auto& peer : peers_) send_to(fd_, peer, d.data(), d.size());
  }

  void receive() {
    std::vector<char> buf(8192);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout bounds how long teardown waits for this thread, to about 100 ms.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // Also discards the empty datagrams that scans send to test whether the socket is alive.
      if (n < 3 || buf[0] != 'Z' || buf[1] != 'A') continue;
      const auto len = static_cast<std::size_t>(static_cast<unsigned char>(buf[2]));
      if (static_cast<std::size_t>(n) < 3 + len) continue;
      const std::string sid(buf.data() + 3, len);
      rtc::AudioFrame f;
      // A datagram of 973 bytes with a 10-byte id leaves 973 - 3 - 10 = 960 bytes, which are 480
      // samples.
      f.data.resize((static_cast<std::size_t>(n) - 3 - len) / 2);
      std::memcpy(f.data.data(), buf.data() + 3 + len, f.data.size() * 2);
      f.samples_per_channel = static_cast<std::uint32_t>(f.data.size());
      std::shared_ptr<QueueStream> stream;
      {
        std::lock_guard lk(media_mu_);
        // Counts every well-formed frame, whether or not its track is subscribed.
        bytes_received_ += 100;
        auto it = subs_.find(sid);
        if (it == subs_.end() || !it->second.stream) continue;
        stream = it->second.stream;
      }
      // Pushed outside the lock, since this may run the reader's callback, which can call back
      // into the room.
      stream->push(std::move(f));
    }
  }

  void write_info() {
    if (gone_) return;
    Json j;
    {
      std::lock_guard lk(mu_);
      j = {{"identity", who_.identity}, {"sid", sid_}, {"name", name_}, {"order", order_}, {"tracks", Json::array()}};
    }
    {
      std::lock_guard lk(media_mu_);
      if (sending_) j["tracks"].push_back({{"sid", sending_->sid}, {"audio", true}});
    }
    // Written under another extension and then renamed: scans look for ".json" only, so they find
    // a complete file or none.
    const fs::path tmp = live_dir() / (id_ + ".json.tmp");
    {
      std::ofstream out(tmp);
      out << j.dump();
    }
    std::error_code ec;
    fs::rename(tmp, live_dir() / (id_ + ".json"), ec);
  }

  // The report is made up except for the byte and frame counts. Entries refer to each other by id:
  // a transport names its candidate pair, and the pair names its two candidates.
  rtc::SessionStats stats() {
    using namespace rtc::stats;
    rtc::SessionStats s;
    std::lock_guard lk(media_mu_);
    const std::uint64_t out = bytes_sent_;
    const std::uint64_t in = bytes_received_;
    auto& pub = s.publisher;
    // With a single peer connection both names mean the publisher list, so received audio is
    // reported there as well.
    auto& sub = single_ ? s.publisher : s.subscriber;
    pub.push_back(Transport{"T1", "CP1", out, single_ ? in : 0});
    pub.push_back(CandidatePair{"CP1", "L1", "R1", 0.012, out, single_ ? in : 0});
    pub.push_back(LocalCandidate{"L1", "host", "udp", std::nullopt});
    pub.push_back(LocalCandidate{"L2", "relay", "udp", "udp"});
    if (tcp_) {
      pub.push_back(LocalCandidate{"L3", "host", "tcp", std::nullopt});
      pub.push_back(LocalCandidate{"L4", "relay", "tcp", "tcp"});
    }
    pub.push_back(RemoteCandidate{"R1", "host", "udp", "127.0.0.1"});
    if (!single_) {
      sub.push_back(Transport{"T2", "CP2", 0, in});
      sub.push_back(CandidatePair{"CP2", "L5", "R2", 0.014, 0, in});
      sub.push_back(LocalCandidate{"L5", "srflx", "udp", std::nullopt});
      sub.push_back(RemoteCandidate{"R2", "host", "udp", "127.0.0.1"});
    }
    for (const auto& [sid, x] : subs_) {
      // A subscription that has not been opened reports zero frames.
      const std::uint64_t frames = x.stream ? x.stream->pushed() : 0;
      InboundRtp r;
      r.kind = "audio";
      r.jitter_buffer_emitted_count = frames * rtc::kFrameSamples;
      // Gives a mean delay of 20 ms: 48000 emitted samples make 960 seconds in total, and 960 /
      // 48000 = 0.02.
      r.jitter_buffer_delay = static_cast<double>(r.jitter_buffer_emitted_count) * 0.02;
      r.total_samples_received = frames * rtc::kFrameSamples;
      sub.push_back(r);
    }
    return s;
  }

  // Keeps the core alive for as long as any room exists, even after the client object is gone.
  std::shared_ptr<Core> core_;
  Participant who_;
  std::string key_;
  std::string id_;
  mutable std::mutex mu_;  // sid, token, name, local publications
  std::string sid_;
  std::string token_;
  std::string name_;
  std::vector<rtc::LocalPublication> local_pubs_;
  const bool single_;
  const bool tcp_;
  rtc::RoomEventSink sink_;
  // Wall time of the join; scans sort by it, and the earlier one wins when two share an identity.
  long long order_ = 0;

  // The loop's.
  std::map<std::string, std::map<std::string, bool>> known_;  // identity -> track id -> audio
  bool ended_ = false;
  // Closed means that events have stopped; gone_ below means that teardown has begun and the
  // participant no longer counts as present.
  std::atomic<bool> closed_{false};

  std::mutex media_mu_;  // what the audio threads share
  std::map<std::string, PubInfo> pubs_;
  std::map<std::string, Sub> subs_;
  std::optional<Sending> sending_;
  // Socket paths of the other participants as of the last scan.
  std::vector<std::string> peers_;
  std::uint64_t bytes_sent_ = 0;
  std::uint64_t bytes_received_ = 0;
  std::atomic<bool> stall_{false};

  int fd_ = -1;
  std::thread receiver_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> torn_{false};
  std::atomic<bool> gone_{false};
};

namespace {

void RemotePub::set_subscribed(bool subscribed) {
  if (auto c = conn_.lock()) c->subscribe(sid_, subscribed);
}

zentor::Result<std::shared_ptr<rtc::PcmStream>> RemoteTrackOf::open_audio_stream(std::uint32_t sample_rate,
                                                                                std::uint32_t channels) {
  if (!audio_) return zentor::Error("not an audio track");
  // No resampling or mixing is done, so any other format is an error.
  if (sample_rate != rtc::kSampleRate || channels != 1) return zentor::Error("stand-in plays 48 kHz mono only");
  auto c = conn_.lock();
  if (!c) return zentor::Error("room closed");
  return c->open_stream(sid_);
}

}  // namespace

// --- Core -------------------------------------------------------------------

void Core::shutdown() {
  // Stopped first, so that no scan or posted work meets connections that are being torn down.
  loop_.stop();
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lk(mu_);
    for (auto& w : conns_) {
      if (auto c = w.lock()) conns.push_back(std::move(c));
    }
  }
  // The lock is released by now, because teardown calls forget, which takes it.
  for (auto& c : conns) c->teardown();
  if (own_dir_) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

void Core::forget(const Connection* c) {
  std::lock_guard lk(mu_);
  std::erase_if(conns_, [c](const std::weak_ptr<Connection>& w) {
    auto s = w.lock();
    // In a connection's destructor its weak pointer no longer locks, so its own entry is removed
    // by the first test; other dead entries go with it.
    return !s || s.get() == c;
  });
}

std::vector<std::shared_ptr<Connection>> Core::live(const std::string& room, const std::string& identity) {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard lk(mu_);
  for (auto& w : conns_) {
    auto c = w.lock();
    if (c && !c->gone() && c->who().room == room && (identity.empty() || c->who().identity == identity)) {
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Lists guests first, then participants found as info files, in order of joining. An identity
// appears once, and the caller's own is left out.
std::vector<Other> Core::others(const std::string& room, const std::string& key, const std::string& identity,
                                const std::string& own_id) {
  std::vector<Other> out;
  for (const auto& g : guests_[room]) {
    if (g.identity != identity) out.push_back(Other{g.identity, g.tracks, ""});
  }
  std::vector<std::pair<long long, Other>> peers;
  std::error_code ec;
  // One unbound socket probes all the others. If it cannot be made, the test is skipped and every
  // info file counts as a present participant.
  int probe = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // A directory that does not exist yet sets the error code and gives no entries.
  for (const auto& entry : fs::directory_iterator(dir_ / "live" / key, ec)) {
    const fs::path p = entry.path();
    if (p.extension() != ".json" || p.stem() == own_id) continue;
    // Parsing without exceptions: broken text gives a value that is not an object and is skipped
    // below.
    Json j = Json::parse(read_file(p), nullptr, false);
    if (!j.is_object()) continue;
    Other o;
    o.identity = j.value("identity", "");
    if (o.identity.empty() || o.identity == identity) continue;
    o.socket = (p.parent_path() / (p.stem().string() + ".sock")).string();
    // A participant whose socket is gone has left (also when its process died).
    if (probe >= 0 && !send_to(probe, o.socket, "", 0)) continue;
    for (const auto& t : j.value("tracks", Json::array())) o.tracks.push_back(Track{t.value("sid", ""), t.value("audio", true), nullptr});
    // A guest takes precedence over a participant of the same identity.
    if (std::any_of(out.begin(), out.end(), [&](const Other& x) { return x.identity == o.identity; })) continue;
    peers.emplace_back(j.value("order", 0LL), std::move(o));
  }
  if (probe >= 0) ::close(probe);
  std::sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [order, o] : peers) {
    // Among participants of one identity the earliest stays: with orders 5 and 9 the one with 5 is
    // kept.
    if (std::none_of(out.begin(), out.end(), [&](const Other& x) { return x.identity == o.identity; })) out.push_back(std::move(o));
  }
  return out;
}

void Core::rescan(const std::string& room) {
  // Run after a control line, so its events go out before the command is answered instead of at
  // the next tick.
  for (auto& c : live(room)) c->refresh(others(room, c->key(), c->who().identity, c->id()));
}

// Applies new control lines first and then scans for every live connection, so what a line changed
// is part of the same pass.
void Core::tick() {
  if (watch_) {
    std::error_code ec;
    const auto size = fs::file_size(*watch_, ec);
    // Only growth is read; a file that got shorter is left alone until it is longer than the part
    // already read.
    if (!ec && size > watch_at_) {
      std::ifstream in(*watch_, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(watch_at_));
      std::string more((std::istreambuf_iterator<char>(in)), {});
      // Advances by what was really read, since the file may have grown after its size was taken.
      watch_at_ += more.size();
      watch_rest_ += more;
      // Only complete lines are applied. "r1 jo" waits in the buffer, and "in ann" with its
      // newline later completes "r1 join ann".
      for (auto nl = watch_rest_.find('\n'); nl != std::string::npos; nl = watch_rest_.find('\n')) {
        std::string line = watch_rest_.substr(0, nl);
        watch_rest_.erase(0, nl + 1);
        if (!line.empty()) (void)apply(line);
        // Empty and failed lines count too, so the number reported matches the lines in the file.
        ++watch_lines_;
      }
      if (watch_applied_) watch_applied_(watch_lines_);
    }
  }
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lk(mu_);
    for (auto& w : conns_) {
      // Collected as strong references under the lock and refreshed after it, since the events may
      // make their receiver query the client.
      if (auto c = w.lock(); c && !c->gone()) conns.push_back(std::move(c));
    }
  }
  for (auto& c : conns) c->refresh(others(c->who().room, c->key(), c->who().identity, c->id()));
  std::weak_ptr<Core> weak = weak_from_this();
  // Armed again at the end, so passes do not pile up; the gap is 50 ms on top of the time a pass
  // takes.
  loop_.after(50ms, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

zentor::Result<void> Core::control(const std::string& line) {
  // A before-join hook calls this on the loop thread. Posting and waiting there would make the
  // loop wait for itself.
  if (loop_.here()) return apply(line);
  // Shared with the posted work, which may still run and set the result after the wait below has
  // given up.
  auto done = std::make_shared<std::promise<zentor::Result<void>>>();
  auto result = done->get_future();
  loop_.post([self = shared_from_this(), line, done] { done->set_value(self->apply(line)); });
  // After this error the command may still be applied later.
  if (result.wait_for(5s) != std::future_status::ready) return zentor::Error("stand-in loop did not answer");
  return result.get();
}

// Splits on blanks into room, command and arguments. A line that fails returns before the rescan
// at the end.
zentor::Result<void> Core::apply(const std::string& line) {
  std::istringstream in(line);
  std::string room, cmd;
  in >> room >> cmd;
  std::vector<std::string> args;
  for (std::string a; in >> a;) args.push_back(a);
  // A missing argument reads as empty, which the commands with an optional identity take to mean
  // everyone in the room.
  auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
  // Joins the remaining words with single spaces, so longer gaps in the line are not kept.
  auto rest = [&](std::size_t from) {
    std::string text;
    for (std::size_t i = from; i < args.size(); ++i) text += (i > from ? " " : "") + args[i];
    return text;
  };
  // Anything but "on", including nothing, switches off.
  auto flag = [&]() { return arg(0) == "on"; };
  auto ms = [&]() { return std::chrono::milliseconds(std::atoll(arg(0).c_str())); };
  auto script = [&](auto&& fn) {
    std::lock_guard lk(mu_);
    fn(scripts_[room]);
  };
  // Adds the guest when it is not there yet, so publishing for an unknown guest also makes it
  // join. The reference holds only until the list changes.
  auto guest = [&](const std::string& identity) -> Guest& {
    auto& list = guests_[room];
    for (auto& g : list) {
      if (g.identity == identity) return g;
    }
    list.push_back(Guest{identity, {}});
    return list.back();
  };

  if (room.empty() || cmd.empty()) return zentor::Error("control line needs a room and a command: " + line);
  if (cmd == "join") {
    guest(arg(0));
  } else if (cmd == "publish") {
    Track t{arg(1), true, nullptr};
    const std::string source = arg(2);
    if (source == "video") {
      t.audio = false;
    } else if (source.starts_with("sine:")) {
      double hz = 0, amplitude = 0;
      // A bad source returns before the guest is looked up, so it leaves the room as it was.
      if (std::sscanf(source.c_str(), "sine:%lf:%lf", &hz, &amplitude) != 2) return zentor::Error("bad source " + source);
      // One second holds a whole number of periods for any whole frequency, for example 440 at 440
      // Hz, so the loop has no click.
      t.samples = std::make_shared<const std::vector<std::int16_t>>(sine(hz, amplitude, 1.0));
    } else if (source.starts_with("file:")) {
      // The path is taken relative to the shared directory. A missing file gives no samples, and
      // the track then stays silent.
      t.samples = std::make_shared<const std::vector<std::int16_t>>(samples_of(read_file(dir_ / source.substr(5))));
    } else {
      return zentor::Error("bad source " + source);
    }
    auto& g = guest(arg(0));
    // Replaces a track of the same id. As the id is still known, participants who saw it before
    // get no new event.
    std::erase_if(g.tracks, [&](const Track& x) { return x.sid == t.sid; });
    g.tracks.push_back(std::move(t));
  } else if (cmd == "unpublish") {
    std::erase_if(guest(arg(0)).tracks, [&](const Track& x) { return x.sid == arg(1); });
  } else if (cmd == "leave") {
    std::erase_if(guests_[room], [&](const Guest& g) { return g.identity == arg(0); });
  } else if (cmd == "reconnect") {
    if (arg(0) != "resume" && arg(0) != "restart") return zentor::Error("reconnect resume|restart");
    for (auto& c : live(room, arg(1))) c->reconnect(arg(0) == "restart");
  } else if (cmd == "disconnect") {
    // The reason is a single word here, because the next argument is the identity.
    for (auto& c : live(room, arg(1))) c->disconnect(arg(0));
  } else if (cmd == "refresh-token") {
    for (auto& c : live(room, arg(1))) c->refresh_token(arg(0));
  } else if (cmd == "stall") {
    for (auto& c : live(room)) c->set_stall(flag());
  } else if (cmd == "refuse") {
    // The text may contain {token} and {url}, which are filled in when a join is refused.
    script([&](Script& s) { s.refuse = rest(0); });
  } else if (cmd == "accept") {
    script([&](Script& s) { s.refuse.reset(); });
  } else if (cmd == "publish-fail") {
    script([&](Script& s) {
      if (arg(0) == "off") {
        s.publish_fail.reset();
      } else {
        s.publish_fail = rest(0);
      }
    });
  } else if (auto f = kSwitches.find(cmd); f != kSwitches.end()) {
    script([&](Script& s) { s.*(f->second) = flag(); });
  } else if (auto d = kDelays.find(cmd); d != kDelays.end()) {
    script([&](Script& s) { s.*(d->second) = ms(); });
  } else {
    return zentor::Error("unknown control command " + cmd);
  }
  rescan(room);
  return zentor::ok();
}

// The whole join runs on the loop, so the caller's thread returns at once and the answer comes
// from the loop thread.
void Core::connect(const std::string& url, const std::string& token, const rtc::RoomOptions& options,
                   rtc::RoomEventSink events, rtc::Done<std::shared_ptr<rtc::Room>> done) {
  loop_.post([self = shared_from_this(), url, token, options, events = std::move(events), done = std::move(done)] {
    Participant who;
    who.url = url;
    auto grant = read_token(token);
    // The token's room wins; without one, the last path segment of the URL names the room.
    who.room = grant && !grant->room.empty() ? grant->room : last_segment(url);
    who.named_by_token = grant && !grant->identity.empty();
    // Derived from the token, so joining again with the same token gives the same identity.
    who.identity = who.named_by_token ? grant->identity : "user-" + hex(std::hash<std::string>{}(token)).substr(0, 8);
    if (grant) who.token_id = grant->id;
    // Names the directory where participants meet. The URL must match to the character apart from
    // its query, and so must the room; the newline keeps the two from running together.
    const std::string key = hex(std::hash<std::string>{}(without_query(url) + "\n" + who.room));

    std::function<void(Client&, const std::string&)> before;
    Client::OnJoin on_join;
    {
      std::lock_guard lk(self->mu_);
      before = self->before_join_;
      on_join = self->on_join_;
      // Recorded before the outcome is known, so joins that are refused or left hanging count as
      // well.
      self->joins_[who.room].push_back(who);
      self->join_options_[who.room].push_back(options);
    }
    // The hook may send control lines for this room, which is why the script is read only
    // afterwards.
    if (before && self->client_) before(*self->client_, who.room);
    if (on_join) on_join(who);
    const Script s = self->script(who.room);
    if (s.connect_hang) return;  // never answers
    // As a real client: the caller's configuration when it gives one, else
    // the client's own defaults.
    rtc::RtcConfiguration config;
    if (options.configure_peer) config = options.configure_peer(options.rtc);
    const bool tcp = config.tcp_candidate_policy == rtc::TcpCandidatePolicy::Enabled;
    const bool single = options.single_peer_connection && !s.dual;
    // The script is captured by value, so lines applied during the delay do not change this join.
    self->loop_.after(s.connect_delay, [self, who, key, token, url, tcp, single, s, events, done] {
      if (s.refuse) return done(zentor::Error(replace_all(replace_all(*s.refuse, "{token}", token), "{url}", url)));
      auto conn = std::make_shared<Connection>(self, who, key, token, single, tcp, events);
      if (auto ok = conn->open(); !ok) {
        conn->teardown();
        return done(ok.error());
      }
      {
        std::lock_guard lk(self->mu_);
        // Registered before the answer, so the participant already counts as present when the
        // caller hears of it.
        self->conns_.push_back(conn);
      }
      // The caller gets the room before the first event about it.
      done(std::shared_ptr<rtc::Room>(conn));
      conn->welcome(!s.no_connected);
    });
  });
}

// --- Client -----------------------------------------------------------------

Client::Client(fs::path dir) : core_(std::make_shared<Core>(std::move(dir))) {
  // Set before the loop gets work, since the before-join hook is handed this pointer.
  core_->client_ = this;
  core_->start();
}

Client::~Client() { core_->shutdown(); }

zentor::Result<void> Client::control(const std::string& line) { return core_->control(line); }
void Client::watch(fs::path file, std::function<void(std::size_t)> applied) {
  core_->watch(std::move(file), std::move(applied));
}
void Client::before_join(std::function<void(Client&, const std::string&)> fn) {
  std::lock_guard lk(core_->mu_);
  core_->before_join_ = std::move(fn);
}
void Client::on_publish(OnPublish fn) {
  std::lock_guard lk(core_->mu_);
  core_->on_publish_ = std::move(fn);
}
void Client::on_join(OnJoin fn) {
  std::lock_guard lk(core_->mu_);
  core_->on_join_ = std::move(fn);
}

std::shared_ptr<rtc::NativeAudioSource> Client::new_audio_source(const rtc::AudioSourceOptions& options) {
  return std::make_shared<RecordingSource>(options);
}

void Client::connect(const std::string& url, const std::string& token, const rtc::RoomOptions& options,
                     rtc::RoomEventSink events, rtc::Done<std::shared_ptr<rtc::Room>> done) {
  core_->connect(url, token, options, std::move(events), std::move(done));
}

namespace {
// A room's entries of one of the client's records.
template <typename T>
std::vector<T> of_room(std::mutex& mu, const std::map<std::string, std::vector<T>>& record, const std::string& room) {
  // The entries are copied under the lock. The lookup uses find, so asking about an unknown room
  // adds nothing.
  std::lock_guard lk(mu);
  auto it = record.find(room);
  return it == record.end() ? std::vector<T>{} : it->second;
}
}  // namespace

std::vector<Participant> Client::joins(const std::string& room) const { return of_room(core_->mu_, core_->joins_, room); }

// Counts participants joined through this client only; guests and participants of other processes
// are not included.
int Client::present(const std::string& room) const {
  std::lock_guard lk(core_->mu_);
  int n = 0;
  for (const auto& w : core_->conns_) {
    auto c = w.lock();
    if (c && !c->gone() && c->who().room == room) ++n;
  }
  return n;
}

std::vector<std::string> Client::renames(const std::string& room) const {
  return of_room(core_->mu_, core_->renames_, room);
}

std::vector<rtc::PublishOptions> Client::publications(const std::string& room) const {
  return of_room(core_->mu_, core_->publications_, room);
}

std::vector<rtc::RoomOptions> Client::join_options(const std::string& room) const {
  return of_room(core_->mu_, core_->join_options_, room);
}

int Client::stats_reads() const { return core_->stats_reads_.load(); }
// A value of 1 means that reads happened but no two were in progress at the same time.
int Client::stats_overlap() const { return core_->stats_overlap_.load(); }
const fs::path& Client::dir() const { return core_->dir(); }

}  // namespace zentor_audio_router::standin
