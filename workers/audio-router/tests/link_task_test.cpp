// Link tasks against the room client stand-in, in-process and with short
// time limits: joining, audio between two participants of one room, the
// predecessor wait, giving up on a connect, join failures, statistics,
// reconnects, token refresh, crashes, and the executor's republish.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "audio_checks.h"
#include "link/exec.h"
#include "standin_room_client.h"
#include "zentor_audio_router/link.h"

namespace zentor_audio_router::testing {
namespace {

using namespace std::chrono_literals;
namespace sd = standin;
namespace task = link::task;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Everything a link posted, as text, and the streams of its tracks.
class Ups {
 public:
  // Turns each message into one line whose first word names its kind; the tests match on these
  // texts. Links post from threads of the runtime, hence the lock.
  link::UpSink sink() {
    return [this](link::Up up) {
      std::lock_guard lk(mu_);
      std::visit(
          [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, link::UpConnecting>) {
              lines_.push_back("connecting " + m.reason.value_or(""));
            } else if constexpr (std::is_same_v<T, link::UpLive>) {
              lines_.push_back("live");
            } else if constexpr (std::is_same_v<T, link::UpFailed>) {
              lines_.push_back("failed " + m.reason);
            } else if constexpr (std::is_same_v<T, link::UpParticipants>) {
              lines_.push_back(fmt::format("participants [{}]", fmt::join(m.identities, ",")));
            } else if constexpr (std::is_same_v<T, link::UpTrack>) {
              lines_.push_back("track " + m.track_id);
              // Stored under the same lock as its line, so once wait() has returned a "track"
              // line, stream() finds the stream for that id.
              streams_[m.track_id] = m.stream;
            } else if constexpr (std::is_same_v<T, link::UpTrackGone>) {
              lines_.push_back("gone " + m.track_id);
            } else {
              // The remaining message is a statistics answer, which carries either an error text
              // or the JSON record.
              const auto* error = std::get_if<std::string>(&m.result);
              lines_.push_back(fmt::format("stats {} {}", m.command_id,
                                           error ? *error : std::get<Json>(m.result).dump()));
            }
          },
          up);
      cv_.notify_all();
    };
  }
  // Waits for a line that begins with `prefix`; the line.
  std::optional<std::string> wait(const std::string& prefix, std::chrono::milliseconds limit = 3s) {
    // The search starts at the oldest line each time, so a line posted before the call counts too.
    // To see a second "live", a test has to look at the end of lines() instead. Running out of
    // time gives nullopt.
    std::unique_lock lk(mu_);
    std::optional<std::string> found;
    cv_.wait_for(lk, limit, [&] {
      for (const auto& l : lines_) {
        if (l.starts_with(prefix)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // An unknown id gives a null stream, so wait for the "track" line first.
  std::shared_ptr<rtc::PcmStream> stream(const std::string& id) {
    std::lock_guard lk(mu_);
    return streams_[id];
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::map<std::string, std::shared_ptr<rtc::PcmStream>> streams_;
};

// Feeds a source 10 ms frames of a sine at real time, counting them.
class Feeder {
 public:
  // The samples are played in a loop. Their number must be a whole multiple of the frame size, or
  // the last frame before the wrap would run past the end of the buffer.
  Feeder(std::shared_ptr<rtc::NativeAudioSource> source, double hz)
      : source_(std::move(source)), samples_(sd::sine(hz, 0.5, 1.0)) {
    // Started in the constructor's body, when every member the thread uses has been initialised.
    thread_ = std::thread([this] {
      auto next = Clock::now();
      std::size_t at = 0;
      while (!stop_) {
        std::span<const std::int16_t> frame(samples_.data() + at, rtc::kFrameSamples);
        // Frames the source did not take are not counted, so the counter follows what was really
        // accepted.
        if (source_->capture_frame(frame, rtc::kSampleRate, 1, rtc::kFrameSamples) == rtc::Capture::Taken) ++*sent;
        at = (at + rtc::kFrameSamples) % samples_.size();
        // The next time is computed from the last planned one, not from now, so small delays do
        // not add up and the average stays at one frame per 10 ms.
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  // The thread uses the members, so it is joined before they go. It notices the flag after its
  // current sleep, normally within 10 ms.
  ~Feeder() {
    stop_ = true;
    thread_.join();
  }
  // Shared so that a test can hand the same counter to the link as its sent_frames, where it stays
  // valid even after the feeder is gone.
  std::shared_ptr<std::atomic<std::uint64_t>> sent = std::make_shared<std::atomic<std::uint64_t>>(0);

 private:
  std::shared_ptr<rtc::NativeAudioSource> source_;
  std::vector<std::int16_t> samples_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Reads a stream's frames on a thread of its own. The reading threads share
// its state, so a frame that arrives while the listener goes away finds it.
class Listener {
 public:
  explicit Listener(std::shared_ptr<rtc::PcmStream> stream) : state_(std::make_shared<State>()) {
    state_->stream = std::move(stream);
    next(state_);
  }
  ~Listener() { state_->stream->close(); }
  std::vector<std::int16_t> samples() const {
    std::lock_guard lk(state_->mu);
    return state_->samples;
  }
  bool ended() const { return state_->ended; }

 private:
  // Held by the listener and by each pending callback. The mutex guards the samples; ended is
  // atomic and needs no lock.
  struct State {
    std::shared_ptr<rtc::PcmStream> stream;
    std::mutex mu;
    std::vector<std::int16_t> samples;
    std::atomic<bool> ended{false};
  };
  // Asks for a single frame; its callback stores the frame and arranges the next request, so at
  // most one request of the chain is open at a time.
  static void next(const std::shared_ptr<State>& state) {
    state->stream->next([state](std::optional<rtc::AudioFrame> f) {
      if (!f) {
        // No frame means the stream has ended, and the chain stops because nothing asks again.
        state->ended = true;
        return;
      }
      {
        std::lock_guard lk(state->mu);
        state->samples.insert(state->samples.end(), f->data.begin(), f->data.end());
      }
      // The next request comes from a new thread, not from inside the callback, so callbacks do
      // not nest and the thread that delivered the frame is free at once.
      std::thread([state] { next(state); }).detach();
    });
  }
  std::shared_ptr<State> state_;
};

// The condition is checked before the deadline, so it runs at least once even with a limit of
// zero. It is called about every 10 ms and should be cheap and free of side effects that matter.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 3s) {
  auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A test scripts the room with control(), starts links with start() and reads what they post from
// an Ups. Members are destroyed in reverse order, so the handles go first, then the client, then
// the runtime.
class LinkRig : public ::testing::Test {
 protected:
  // The delays in the tests are chosen around these limits: connects of 500 and 1400 ms lie on
  // either side of join, and statistics delays of 250 and 400 ms lie above stats. Changing a limit
  // means checking those numbers as well.
  static task::Limits fast() {
    task::Limits l;
    l.prev_task = 300ms;
    l.prev_close = 1500ms;
    l.join = 1000ms;
    l.finish = 300ms;
    l.kick = 300ms;
    l.simulate = 300ms;
    l.stats = 200ms;
    l.poll_every = 100ms;
    l.poll_wait = 80ms;
    l.rename = 300ms;
    return l;
  }

  // The handle is a reference into handles_. That container is a deque because adding at its end
  // leaves references to earlier elements valid, which a growing vector would not.
  struct Started {
    task::LinkHandle& handle;
    std::shared_ptr<rtc::NativeAudioSource> source;
  };

  task::Inputs inputs(const std::string& room, const std::string& identity, Ups& ups,
                      std::optional<task::Closing> previous = std::nullopt, const std::string& name = "desk",
                      std::shared_ptr<std::atomic<std::uint64_t>> sent = nullptr,
                      std::shared_ptr<rtc::NativeAudioSource> source = nullptr) {
    task::Inputs in;
    in.room = 1;
    in.ws_url = "wss://standin.invalid/" + room;
    in.participant_name = name;
    // The cell is shared with the link, which can put a refreshed token into it for a later link
    // to read.
    in.latest_token = std::make_shared<task::TokenCell>(sd::make_token(identity, room, identity + "-1"));
    // Without a source of its own from the caller, each link gets a new one, so two links in a
    // test never share audio by accident.
    in.source = source ? source : client_->new_audio_source({});
    in.sent_frames = sent ? sent : std::make_shared<std::atomic<std::uint64_t>>(0);
    in.previous = std::move(previous);
    in.up = ups.sink();
    in.client = client_;
    in.limits = fast();
    return in;
  }

  template <typename... Args>
  Started start(Args&&... args) {
    auto in = inputs(std::forward<Args>(args)...);
    // Copied out before the inputs are moved into the task, since a feeder needs it afterwards.
    auto source = in.source;
    return Started{handles_.emplace_back(task::spawn(rt_, std::move(in))), source};
  }

  // Every link ends before the client and the runtime go.
  void TearDown() override {
    // All links are told to close before any is waited for, so they wind down side by side and not
    // one after the other. Handles that a test has closed already are closed again here, so
    // close() must bear being repeated.
    std::vector<task::Closing> closings;
    for (auto& h : handles_) closings.push_back(h.close());
    for (auto& c : closings) c.wait_until(Clock::now() + 3s);
    std::this_thread::sleep_for(fast().finish + 200ms);  // links the tests closed themselves
    client_.reset();
  }

  void control(const std::string& line) { ASSERT_TRUE(client_->control(line).ok()) << line; }

  // The runtime outlives the client, whose threads post to the links.
  TaskRuntime rt_{4, ""};
  std::shared_ptr<sd::Client> client_ = std::make_shared<sd::Client>();
  std::deque<task::LinkHandle> handles_;
};

TEST_F(LinkRig, TwoParticipantsJoinPublishAndHearEachOther) {
  // The guests are scripted before anyone joins, so the link meets them as participants already in
  // the room.
  control("studio publish alice TA sine:440:0.5");
  control("studio publish alice TV video");
  control("studio publish x-bridge-1 TB sine:300:0.5");
  Ups a_ups, b_ups;
  auto a = start("studio", "desk-a", a_ups);
  Feeder feed_a(a.source, 1000);
  ASSERT_TRUE(a_ups.wait("live"));
  ASSERT_TRUE(a_ups.wait("track TA"));
  // Joined: the roster without bridges first; the guest's audio and "live"
  // (once "bridge" is published) follow in either order.
  auto lines = a_ups.lines();
  // Exactly three lines: the roster, "track TA" and "live". This also shows that the video track
  // TV and the other bridge's track TB were not handed over.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "participants [alice]");

  auto b = start("studio", "desk-b", b_ups, std::nullopt, "desk two");
  ASSERT_TRUE(b_ups.wait("live"));
  ASSERT_TRUE(a_ups.wait("participants [alice,desk-b]"));
  // B hears A's published track, and what A's source took arrives.
  auto b_track = b_ups.wait("track TR_");
  ASSERT_TRUE(b_track) << fmt::format("{}", fmt::join(b_ups.lines(), "\n"));
  // The first six characters are "track ", and what follows is the id.
  Listener from_a(b_ups.stream(b_track->substr(6)));
  Listener guest(a_ups.stream("TA"));
  // Each check below needs enough audio to measure a frequency: more than 24000 samples. The tones
  // differ, 1000 Hz from A and 440 Hz from the guest, so a mix-up of the streams would show.
  ASSERT_TRUE(eventually([&] { return from_a.samples().size() > 48000 / 2 && guest.samples().size() > 48000 / 2; }));
  EXPECT_NEAR(frequency(from_a.samples()), 1000, 3);
  EXPECT_NEAR(frequency(guest.samples()), 440, 3);

  // How the link joined, published and named itself.
  auto joins = client_->join_options("studio");
  ASSERT_EQ(joins.size(), 2u);
  // Nothing is subscribed automatically: the link picks the tracks it wants, which is why TV and
  // TB stay away.
  EXPECT_FALSE(joins[0].auto_subscribe);
  EXPECT_TRUE(joins[0].single_peer_connection);
  auto pubs = client_->publications("studio");
  ASSERT_EQ(pubs.size(), 2u);
  EXPECT_FALSE(pubs[0].dtx);
  EXPECT_EQ(pubs[0].source, rtc::TrackSource::Microphone);
  // Naming is not part of going live, so it is polled for and not expected at once.
  EXPECT_TRUE(eventually([&] { return client_->renames("studio").size() == 2; }));
  // Each link names itself on its own task: in either order.
  auto renames = client_->renames("studio");
  std::sort(renames.begin(), renames.end());
  EXPECT_EQ(renames, (std::vector<std::string>{"desk", "desk two"}));

  // B leaves: A drops B's track and lists only alice again.
  auto a_track = a_ups.wait("track TR_");
  ASSERT_TRUE(a_track);
  auto closing = b.handle.close();
  EXPECT_TRUE(closing.wait_until(Clock::now() + 2s));
  EXPECT_TRUE(closing.finished());
  ASSERT_TRUE(a_ups.wait("gone " + a_track->substr(6)));
  // Looks at the last line because wait() would be satisfied by the very first roster, which read
  // the same before B came.
  ASSERT_TRUE(eventually([&] { return a_ups.lines().back() == "participants [alice]"; }));
  EXPECT_TRUE(eventually([&] { return client_->present("studio") == 1; }));
}

TEST_F(LinkRig, AnEmptyNameIsNeverSent) {
  Ups ups;
  auto l = start("quiet", "desk-a", ups, std::nullopt, "");
  ASSERT_TRUE(ups.wait("live"));
  // There is no event for something that does not happen, so the test allows a fixed time in which
  // a rename would have shown up.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(client_->renames("quiet").empty());
}

TEST_F(LinkRig, ClosedWhileWaitingForThePreviousLink) {
  // A previous link whose task never ends.
  task::Closing stuck{task::Completion(), std::make_shared<task::ClosingCell>()};
  Ups ups;
  auto l = start("wait", "desk-a", ups, stuck);
  // Closing during the wait ends the task without a join. The result still counts as unfinished,
  // since the predecessor it was waiting for has not gone.
  auto closing = l.handle.close();
  EXPECT_TRUE(closing.ended.wait_until(Clock::now() + 200ms)) << "the task ends at once";
  EXPECT_FALSE(closing.finished()) << "what it leaves behind is the wait for its predecessor";
  // A successor waits on the same predecessor, then joins.
  Ups next_ups;
  const auto t0 = Clock::now();
  // The successor is given the closed link, not the stuck one, so the wait has to be passed along
  // the chain. It joins once prev_task has run out, although the predecessor never ended.
  auto next = start("wait", "desk-a", next_ups, closing);
  ASSERT_TRUE(next_ups.wait("live"));
  // At least 250 ms: the 300 ms limit less 50 ms for timing slack.
  EXPECT_GE(Clock::now() - t0, fast().prev_task - 50ms);
  // One join, the successor's: the closed link never connected.
  EXPECT_EQ(client_->joins("wait").size(), 1u);

  // Dropping the handle without a close during the wait is a close too.
  Ups dropped_ups;
  {
    // Kept out of handles_ so that its destructor runs at the end of this block.
    auto dropped = task::spawn(rt_, inputs("wait2", "desk-a", dropped_ups, stuck));
  }
  // Waits 600 ms, well past the 300 ms predecessor limit, so a link that was still alive would
  // have joined by now.
  std::this_thread::sleep_for(fast().prev_task + 300ms);
  EXPECT_TRUE(client_->joins("wait2").empty());
  EXPECT_TRUE(dropped_ups.lines().empty());
}

TEST_F(LinkRig, AConnectGivenUpOnLeavesTheRoomWhenItJoins) {
  struct Case {
    const char* what;
    int delay_ms;  // of the connect; the join limit is 1 s
  } cases[] = {{"joined before the deadline: the hand-off leaves", 500}, {"joined after it: left at once", 1400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a room of its own, so the join counts do not mix.
    const std::string room = fmt::format("late{}", c.delay_ms);
    control(room + " connect-delay " + std::to_string(c.delay_ms));
    Ups ups;
    auto l = start(room, "desk-a", ups);
    // Gives the connect time to get under way, so the close meets it in flight and not before it
    // began.
    std::this_thread::sleep_for(100ms);
    const auto t0 = Clock::now();
    auto closing = l.handle.close();
    EXPECT_TRUE(closing.ended.wait_until(t0 + fast().finish + 200ms)) << "the task ends within its finish limit";
    // The connect is not called off: it still completes and counts as a join, and the room then
    // has to be left.
    EXPECT_TRUE(eventually([&] { return client_->joins(room).size() == 1; }));
    // The room joined and was left again: nobody stays behind.
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms) + 200ms);
    EXPECT_EQ(client_->present(room), 0);
    EXPECT_TRUE(closing.finished());
    // A link that was closed while joining reports nothing, not even a failure.
    EXPECT_TRUE(ups.lines().empty());
  }
}

TEST_F(LinkRig, JoinFailuresShowWhyAndLeaveNobodyBehind) {
  struct Case {
    const char* room;
    const char* script;
    std::string failure;
  } cases[] = {
      {"hang", "connect-hang on", "failed join: deadline"},
      {"odd", "no-connected on", "failed join: no Connected event"},
      {"refused", "refuse 401 from {url}?access_token={token}",
       "failed join: 401 from wss://standin.invalid/refused?access_token=[redacted]"},
      {"nopub", "publish-fail no encoder", "failed join: publish: no encoder"},
      {"crash", "crash on", "failed panic: stand-in client crashed"},
  };
  // Failures while joining read "failed join:", a crash in the client "failed panic:". The refusal
  // echoes the address with its token, and the posted reason must show the token redacted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.room);
    control(std::string(c.room) + " " + c.script);
    Ups ups;
    auto l = start(c.room, "desk-a", ups);
    // Waits for any failure first, so a wrong reason shows up in the comparison below and not as a
    // timeout.
    ASSERT_TRUE(ups.wait("failed", 3s)) << fmt::format("{}", fmt::join(ups.lines(), "\n"));
    EXPECT_EQ(*ups.wait("failed"), c.failure);
    EXPECT_TRUE(eventually([&] { return client_->present(c.room) == 0; })) << "no participant stays";
    // A send is refused once the link has ended, so asking repeatedly tells when that is.
    EXPECT_TRUE(eventually([&] { return !l.handle.send(link::CtlStats{1}); })) << "the link ends";
  }
}

TEST_F(LinkRig, StatisticsAnswers) {
  // The slow connect leaves a gap in which the first request arrives before the link has joined.
  // It is answered at once and not kept until later.
  control("slow connect-delay 300");
  Ups ups;
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto l = start("slow", "desk-a", ups, std::nullopt, "desk", sent);
  ASSERT_TRUE(l.handle.send(link::CtlStats{1}));
  ASSERT_TRUE(ups.wait("stats 1"));
  EXPECT_EQ(*ups.wait("stats 1"), "stats 1 not connected");
  ASSERT_TRUE(ups.wait("live"));
  Feeder feed(l.source, 500);
  // Lets some audio go out, since bytesOut has to be above zero.
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(l.handle.send(link::CtlStats{2}));
  auto answer = ups.wait("stats 2");
  ASSERT_TRUE(answer);
  // Eight characters are "stats 2 ", and the JSON begins after them.
  auto j = Json::parse(answer->substr(8));
  EXPECT_EQ(j["stats"]["pc"], "single");
  EXPECT_EQ(j["stats"]["path"]["local"]["type"], "host");
  EXPECT_EQ(j["stats"]["reconnects"], 0);
  EXPECT_GT(j["stats"]["bytesOut"], 0);

  // The read now takes 400 ms against a limit of 200 ms, so the link answers with a timeout
  // instead of leaving the request open.
  control("slow stats-delay 400");
  ASSERT_TRUE(l.handle.send(link::CtlStats{3}));
  EXPECT_EQ(ups.wait("stats 3"), "stats 3 stats: timeout");

  l.handle.close().wait_until(Clock::now() + 2s);
  // After the link has ended a message is refused, which tells the caller that no answer will
  // come.
  EXPECT_FALSE(l.handle.send(link::CtlStats{4}));
}

TEST_F(LinkRig, ASlowStatisticsReadIsNeverDoubled) {
  control("poll stats-delay 250");
  Ups ups;
  auto l = start("poll", "desk-a", ups);
  ASSERT_TRUE(ups.wait("live"));
  // Earlier reads are subtracted, so only those of the next second count.
  const int before = client_->stats_reads();
  std::this_thread::sleep_for(1000ms);
  // Ticks every 100 ms, a read takes 250 ms: one read at a time, about
  // three or four a second instead of ten.
  EXPECT_EQ(client_->stats_overlap(), 1);
  // The bounds are wide on purpose: reads of 250 ms allow about four in the second, and a loaded
  // machine may manage fewer. One read per tick would give about ten.
  EXPECT_LE(client_->stats_reads() - before, 5);
  EXPECT_GE(client_->stats_reads() - before, 2);
}

TEST_F(LinkRig, ReconnectsAreCountedByKind) {
  control("re publish alice TA sine:440:0.5");
  Ups ups;
  // The source comes before the link here, so the feeder can run on it and its counter can be
  // given to the link.
  auto source = client_->new_audio_source({});
  Feeder feed(source, 500);
  auto l = start("re", "desk-a", ups, std::nullopt, "desk", feed.sent, source);
  ASSERT_TRUE(ups.wait("track TA"));
  ASSERT_TRUE(ups.wait("live"));
  struct Case {
    const char* how;
    const char* kind;
    int count;
  } cases[] = {{"resume", "resume", 1}, {"restart", "restart", 2}};
  std::uint64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A "live" from the join is already among the lines, so only lines after this point may count.
    const std::size_t seen = ups.lines().size();
    control(std::string("re reconnect ") + c.how);
    ASSERT_TRUE(eventually([&] {
      auto lines = ups.lines();
      auto from = lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size()));
      // Order matters: "live" has to follow the trouble it ends.
      auto trouble = std::find(from, lines.end(), "connecting reconnecting");
      return trouble != lines.end() && std::find(trouble, lines.end(), "live") != lines.end();
    })) << fmt::format("{}", fmt::join(ups.lines(), "\n"));
    ASSERT_TRUE(l.handle.send(link::CtlStats{++id}));
    // The space after the number keeps one id from matching a longer one that begins with the same
    // digits.
    auto answer = ups.wait(fmt::format("stats {} ", id));
    ASSERT_TRUE(answer);
    auto j = Json::parse(answer->substr(answer->find('{')));
    EXPECT_EQ(j["stats"]["reconnect"], c.kind);
    // The count runs on over both kinds, 1 after the resume and 2 after the restart, while the
    // kind is that of the latest reconnect.
    EXPECT_EQ(j["stats"]["reconnects"], c.count);
  }
  // After the restart the guest's track was asked for again and handed over anew.
  auto lines = ups.lines();
  // One line from the join and one from the restart, so the resume did not hand the track over
  // again.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "track TA"), 2);
}

TEST_F(LinkRig, ARefreshedTokenIsKeptForTheNextLink) {
  Ups ups;
  auto l = start("tok", "desk-a", ups);
  ASSERT_TRUE(ups.wait("live"));
  const std::string fresh = sd::make_token("desk-a", "tok", "desk-a-2");
  control("tok refresh-token " + fresh);
  // The refreshed token shows up in the handle's cell without the link posting a line, hence the
  // polling.
  ASSERT_TRUE(eventually([&] { return l.handle.latest_token()->get() == fresh; }));
  control("tok disconnect SERVER_SHUTDOWN");
  EXPECT_EQ(ups.wait("failed"), "failed disconnected: SERVER_SHUTDOWN");
  // The cell outlasts the failed link, so a new link can start from the fresh token and not from
  // the one the first joined with.
  EXPECT_EQ(l.handle.latest_token()->get(), fresh);
  EXPECT_TRUE(eventually([&] { return client_->present("tok") == 0; }));
}

TEST_F(LinkRig, ADropSimulatesAFaultOrFails) {
  Ups ups;
  auto source = client_->new_audio_source({});
  // The link goes live again only when bytes move, so audio has to keep flowing through the drop.
  Feeder feed(source, 500);
  auto l = start("drop", "desk-a", ups, std::nullopt, "desk", feed.sent, source);
  ASSERT_TRUE(ups.wait("live"));
  ASSERT_TRUE(l.handle.send(link::CtlDrop{protocol::DropMode::Signal}));
  ASSERT_TRUE(ups.wait("connecting reconnecting"));
  // Live again once bytes move after the reconnect; only then does "fail" act.
  ASSERT_TRUE(eventually([&] { return ups.lines().back() == "live"; }));
  // Unlike the signal drop, which the link recovers from, this one ends it, and the guest list of
  // the room must end up empty.
  ASSERT_TRUE(l.handle.send(link::CtlDrop{protocol::DropMode::Fail}));
  EXPECT_EQ(ups.wait("failed"), "failed debug-drop-room");
  EXPECT_TRUE(eventually([&] { return client_->present("drop") == 0; }));
}

TEST_F(LinkRig, ARepublishFirstRemovesTheOldBridge) {
  // The executor alone, on a joined room that already shows "bridge".
  Ups ups;
  // Turns the connect callback into something the test can block on; a failed connect arrives as a
  // null room.
  std::promise<std::shared_ptr<rtc::Room>> joined;
  client_->connect("wss://standin.invalid/pub", sd::make_token("desk-a", "pub", "j"), {}, [](rtc::RoomEvent) {},
                   [&](zentor::Result<std::shared_ptr<rtc::Room>> r) { joined.set_value(r ? *r : nullptr); });
  auto room = joined.get_future().get();
  ASSERT_TRUE(room);
  auto source = client_->new_audio_source({});
  std::vector<link::Ev> events;
  std::mutex mu;
  task::Exec::Env env;
  env.runtime = &rt_;
  env.room = 1;
  env.up = ups.sink();
  env.source = source;
  // Results come in on other threads, so the list is kept under the lock.
  env.events = [&](link::Ev e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
    return true;
  };
  // Declared after the list and the lock that its event callback refers to, so it is destroyed
  // before them.
  task::Exec exec(env);
  exec.set_room(room);
  auto published = [&](std::size_t n) {
    return eventually([&] {
      std::lock_guard lk(mu);
      return events.size() == n;
    });
  };
  exec.publish(false);
  // The first publish must be complete before the second begins, or there would be no old track to
  // remove.
  ASSERT_TRUE(published(1));
  exec.publish(true);
  ASSERT_TRUE(published(2));
  auto pubs = room->local_participant()->publications();
  // One publication, not two: without the removal both would be there under the name "bridge".
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(pubs[0].name, "bridge");
  std::lock_guard lk(mu);
  const auto& second = std::get<link::ev::Published>(events[1]);
  EXPECT_TRUE(second.republish);
  EXPECT_FALSE(second.error);
  // No link owns this room, so the test closes it itself.
  room->close([](zentor::Result<void>) {});
}

}  // namespace
}  // namespace zentor_audio_router::testing
