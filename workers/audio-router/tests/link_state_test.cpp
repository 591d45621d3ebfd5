// The link's decisions, event by event, with made-up instants: who is
// listed and heard, when the link counts as live, when a silent media path
// or a reconnect is given up, and what statistics it answers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zentor_audio_router/link_state.h"

namespace zentor_audio_router::link {
namespace {

using namespace std::chrono_literals;
using protocol::DropMode;

// The actions as one line, so a step's expectation reads like the log.
std::string text(const Actions& actions) {
  std::string out;
  auto add = [&](const std::string& s) { out += (out.empty() ? "" : " | ") + s; };
  for (const auto& a : actions) {
    if (const auto* s = std::get_if<act::SetState>(&a)) {
      const char* name = s->state == State::Live ? "live" : s->state == State::Failed ? "failed" : "connecting";
      add(s->text ? fmt::format("{} {}", name, *s->text) : name);
    } else if (const auto* r = std::get_if<act::Roster>(&a)) {
      add(fmt::format("roster [{}]", fmt::join(r->identities, ",")));
    } else if (const auto* sub = std::get_if<act::Subscribe>(&a)) {
      add("subscribe " + sub->track_id);
    } else if (const auto* h = std::get_if<act::HandOver>(&a)) {
      add("hand over " + h->track_id);
    } else if (const auto* d = std::get_if<act::DropTrack>(&a)) {
      add("drop " + d->track_id);
    } else if (std::holds_alternative<act::SetName>(a)) {
      add("name");
    } else if (std::holds_alternative<act::Kick>(a)) {
      add("kick");
    } else if (const auto* m = std::get_if<act::Simulate>(&a)) {
      add(fmt::format("simulate {}", protocol::wire_name(m->mode)));
    } else if (std::holds_alternative<act::Republish>(a)) {
      add("republish");
    } else if (std::holds_alternative<act::Close>(a)) {
      add("close");
    } else if (const auto* st = std::get_if<act::Stats>(&a)) {
      const char* kind = !st->last ? "none" : *st->last == ReconnectKind::Restart ? "restart" : "resume";
      add(fmt::format("stats {} {} {} {}", st->command_id, st->reconnects, kind, st->single_pc ? "single" : "dual"));
    } else if (const auto* u = std::get_if<act::StatsUnavailable>(&a)) {
      add(fmt::format("not connected {}", u->command_id));
    }
  }
  return out;
}

struct Step {
  std::chrono::milliseconds at;  // since the link began
  Ev ev;
  std::string expect;
};

Ev joined(std::string local = "PA_1", std::vector<Pub> pubs = {}) {
  return ev::Joined{std::move(local), {"carol", "alice", "studio-bridge-2", "alice"}, std::move(pubs), true};
}
Ev tick(std::optional<std::uint64_t> moved, std::uint64_t sent) { return ev::Tick{moved, sent}; }

void play(const char* name, const std::vector<Step>& steps) {
  SCOPED_TRACE(name);
  const Instant t0{};
  Link link(t0);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(text(link.on_event(steps[i].ev, t0 + steps[i].at)), steps[i].expect) << "step " << i;
  }
}

// The steps that bring a link live at 0 s (joined, first publish done).
std::vector<Step> live_at_zero(std::vector<Step> more) {
  std::vector<Step> steps{{0ms, joined(), "roster [alice,carol]"},
                          {0ms, ev::Published{false, std::nullopt}, "live | name"}};
  steps.insert(steps.end(), more.begin(), more.end());
  return steps;
}

TEST(Link, RosterAndSubscriptions) {
  const std::vector<Pub> pubs{{"TA", "alice", true},
                              {"TV", "alice", false},
                              {"TB", "studio-bridge-2", true},
                              {"TC", "carol", true}};
  play("joining lists people, not bridges, and asks for their audio only",
       {
           {0ms, ev::Stats{4}, "not connected 4"},
           {0ms, joined("PA_1", pubs), "roster [alice,carol] | subscribe TA | subscribe TC"},
           {0ms, ev::RemotePublished{{"TA", "alice", true}}, ""},
           {0ms, ev::RemotePublished{{"TD", "dave", true}}, "subscribe TD"},
           {0ms, ev::Subscribed{"TX"}, ""},
           {0ms, ev::Subscribed{"TA"}, "hand over TA"},
           {0ms, ev::ParticipantJoined{"x-bridge-y"}, ""},
           {0ms, ev::ParticipantJoined{"alice"}, ""},
           {0ms, ev::ParticipantJoined{"dave"}, "roster [alice,carol,dave]"},
           {0ms, ev::ParticipantLeft{"nobody"}, ""},
           {0ms, ev::ParticipantLeft{"alice"}, "drop TA | roster [carol,dave]"},
           {0ms, ev::Unsubscribed{"TC"}, "drop TC"},
           {0ms, ev::TokenRefreshed{}, ""},
       });
}

TEST(Link, JoinOutcomes) {
  play("a refused join", {{0ms, ev::JoinFailed{"401 unauthorized"}, "failed join: 401 unauthorized"},
                          {0ms, ev::Stats{9}, "not connected 9"},
                          {0ms, ev::Close{}, ""}});
  play("a close before the join ends the link quietly", {{0ms, ev::Close{}, ""}, {0ms, joined(), ""}});
  play("a failed first publish",
       {{0ms, joined(), "roster [alice,carol]"},
        {0ms, ev::Published{false, "no codec"}, "close | failed join: publish: no codec"}});
  play("joined but never published: the deadline takes 25 whole seconds",
       {{1000ms, joined(), "roster [alice,carol]"},
        {20000ms, tick(5, 10), ""},
        {25999ms, tick(5, 10), ""},
        {26000ms, tick(5, 10), "close | failed join: deadline"},
        {27000ms, tick(5, 10), ""}});
  play("a first event that is not the join",
       {{0ms, first_event(Ev{ev::Reconnecting{}}), "failed join: no Connected event"}});
  play("no first event at all", {{0ms, first_event(std::nullopt), "failed join: no Connected event"}});
}

TEST(Link, HealthWatchdog) {
  play("bytes stuck while frames go out: no media, a kick, then live again without a reconnect",
       live_at_zero({
           {1000ms, tick(100, 100), ""},
           {2000ms, tick(100, 200), ""},
           {4000ms, tick(100, 400), ""},
           {5000ms, tick(100, 500), "connecting no media | kick"},
           {5200ms, ev::KickDone{}, ""},
           {6000ms, tick(100, 600), ""},
           {7000ms, tick(180, 700), "live"},
           {7000ms, ev::Stats{1}, "stats 1 0 none single"},
       }));
  play("a link that sends nothing is healthy", live_at_zero({{9000ms, tick(100, 0), ""}, {20000ms, tick(100, 0), ""}}));
  play("a kick that never finishes fails the link",
       live_at_zero({{1000ms, tick(100, 100), ""},
                     {5000ms, tick(100, 500), "connecting no media | kick"},
                     {7000ms, ev::KickTimedOut{}, "close | failed no media"},
                     {8000ms, ev::Stats{2}, "not connected 2"}}));
  play("a done kick is not a failure",
       live_at_zero({{1000ms, tick(100, 100), ""},
                     {5000ms, tick(100, 500), "connecting no media | kick"},
                     {5500ms, ev::KickDone{}, ""},
                     {7000ms, ev::KickTimedOut{}, ""}}));
  play("no bytes for 10 s of trouble, the last 3 without any: reconnect deadline",
       live_at_zero({{1000ms, tick(100, 100), ""},
                     {5000ms, tick(100, 500), "connecting no media | kick"},
                     {5100ms, ev::KickDone{}, ""},
                     {14000ms, tick(100, 900), ""},
                     {15000ms, tick(100, 1000), "close | failed reconnect deadline"}}));
  play("trouble that never clears ends after 30 s even while bytes trickle",
       live_at_zero({{0ms, ev::Reconnecting{}, "connecting reconnecting"},
                     {29000ms, tick(100, 1000), ""},
                     {29500ms, tick(200, 1000), ""},
                     {30000ms, tick(300, 1000), "close | failed reconnect deadline"}}));
}

TEST(Link, Reconnects) {
  play("resume: same participant, track kept",
       live_at_zero({{1000ms, ev::Reconnecting{}, "connecting reconnecting"},
                     {1100ms, ev::Reconnected{"PA_1", true}, "name"},
                     {2000ms, tick(500, 200), "live"},
                     {2000ms, ev::Stats{3}, "stats 3 1 resume single"}}));
  const std::vector<Pub> pubs{{"TA", "alice", true}, {"TC", "carol", true}};
  play("restart: new participant, track restored, every track asked for again",
       {{0ms, joined("PA_1", pubs), "roster [alice,carol] | subscribe TA | subscribe TC"},
        {0ms, ev::Published{false, std::nullopt}, "live | name"},
        {1000ms, ev::Reconnecting{}, "connecting reconnecting"},
        {1050ms, ev::LocalTrackRestored{}, ""},
        {1100ms, ev::Reconnected{"PA_2", true}, "name | subscribe TA | subscribe TC"},
        {1500ms, tick(0, 100), ""},
        {2000ms, tick(700, 200), "live"},
        {2000ms, ev::Stats{5}, "stats 5 1 restart single"}});
  play("a lost track is published again once; a second loss fails the link",
       {{0ms, joined("PA_1", pubs), "roster [alice,carol] | subscribe TA | subscribe TC"},
        {0ms, ev::Published{false, std::nullopt}, "live | name"},
        {1000ms, ev::Reconnecting{}, "connecting reconnecting"},
        {1100ms, ev::Reconnected{"PA_2", false}, "name | republish | subscribe TA | subscribe TC"},
        {1200ms, ev::Reconnected{"PA_3", false}, "close | failed republish"}});
  play("a failed republish that was asked for fails the link",
       live_at_zero({{1000ms, ev::Reconnecting{}, "connecting reconnecting"},
                     {1100ms, ev::Reconnected{"PA_1", false}, "name | republish"},
                     {1200ms, ev::Published{true, "gone"}, "close | failed republish"}}));
  play("a republish that works confirms the media",
       live_at_zero({{1000ms, ev::Reconnecting{}, "connecting reconnecting"},
                     {1100ms, ev::Reconnected{"PA_1", false}, "name | republish"},
                     {1500ms, tick(300, 50), ""},
                     {1600ms, ev::Published{true, std::nullopt}, ""},
                     {2000ms, tick(400, 60), "live"}}));
  play("a reconnect while the track is still being published counts once the link is live",
       {{0ms, joined(), "roster [alice,carol]"},
        {100ms, ev::Reconnecting{}, ""},
        {200ms, ev::Reconnected{"PA_1", false}, ""},
        {300ms, ev::Published{false, std::nullopt}, "connecting reconnecting | name"},
        {1000ms, tick(50, 10), "live"},
        {1000ms, ev::Stats{6}, "stats 6 1 resume single"}});
  play("... and one that changed the participant publishes the track again",
       {{0ms, joined(), "roster [alice,carol]"},
        {100ms, ev::Reconnecting{}, ""},
        {200ms, ev::Reconnected{"PA_7", true}, ""},
        {300ms, ev::Published{false, std::nullopt}, "connecting reconnecting | name | republish"}});
  play("reconnected outside trouble only renames", live_at_zero({{1000ms, ev::Reconnected{"PA_1", true}, "name"}}));
  play("a disconnect ends the link without a close",
       live_at_zero({{1000ms, ev::Disconnected{"SERVER_SHUTDOWN"}, "failed disconnected: SERVER_SHUTDOWN"}}));
}

TEST(Link, DropsAndClose) {
  play("drops act only on a live link outside trouble",
       {{0ms, joined(), "roster [alice,carol]"},
        {0ms, ev::Drop{DropMode::Signal}, ""},
        {0ms, ev::Published{false, std::nullopt}, "live | name"},
        {100ms, ev::Drop{DropMode::Full}, "simulate full"},
        {100ms, ev::Drop{DropMode::NodeFailure}, "simulate node-failure"},
        {200ms, ev::Reconnecting{}, "connecting reconnecting"},
        {300ms, ev::Drop{DropMode::Signal}, ""},
        {300ms, ev::Drop{DropMode::Fail}, ""},
        {400ms, ev::Reconnected{"PA_1", true}, "name"},
        {1000ms, tick(10, 10), "live"},
        {1100ms, ev::Drop{DropMode::Fail}, "close | failed debug-drop-room"}});
  play("close", live_at_zero({{100ms, ev::Close{}, "close"}, {200ms, ev::Stats{8}, "not connected 8"}}));
}

TEST(Link, TextsFromOutsideAreRedacted) {
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ4In0.c2lnbmF0dXJlLXN0YW5kaW4";
  auto failed = std::get<ev::JoinFailed>(join_failed("401 for " + token));
  EXPECT_EQ(failed.reason, "401 for [redacted]");
  EXPECT_EQ(std::get<ev::Published>(published(true, "bad " + token)).error, "bad [redacted]");
  EXPECT_EQ(std::get<ev::Disconnected>(disconnected(token)).reason, "[redacted]");
}

}  // namespace
}  // namespace zentor_audio_router::link
