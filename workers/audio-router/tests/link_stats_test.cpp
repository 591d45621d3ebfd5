// The "debug-stats" record built from a room's WebRTC statistics, and how
// a client configures its peer connections' ICE.
#include <gtest/gtest.h>

#include <cstdlib>

#include "zentor_audio_router/link_stats.h"

namespace zentor_audio_router::link {
namespace {

using namespace rtc::stats;
using Json = nlohmann::json;

// Going through the JSON conversion lets the tests pin the exact text. Json keeps object keys
// sorted, so the expected strings list them alphabetically, not in the order the record is built.
Json stats_json(const rtc::SessionStats& s, Counters c = {}) { return Json(debug_stats(s, c)); }

// Without any report the counters read 0, while rttMs, jitterBufferMs and path are null: nothing
// measured is kept apart from a measured zero. The relay list is an empty array, never null.
TEST(DebugStats, NothingToReport) {
  EXPECT_EQ(stats_json({}).dump(),
            R"({"bytesIn":0,"bytesOut":0,"concealedSamples":0,"insertedSamplesForDeceleration":0,)"
            R"("jitterBufferMs":null,"path":null,"pc":"single","reconnect":null,"reconnects":0,)"
            R"("removedSamplesForAcceleration":0,"rttMs":null,"totalSamplesReceived":0,"turn":[]})");
}

// Counters add up over both connections: bytesIn is 1 + 10 + 4000 = 4011 and bytesOut 7 + 1000 + 5
// = 1012. The relay protocols udp, tcp, udp come out sorted and without repeats, and the host
// candidate L4 adds none.
TEST(DebugStats, EveryFieldFromBothConnections) {
  rtc::SessionStats s;
  // The publisher names a pair it has no report of; the subscriber's chain
  // is whole, so its path is the one reported.
  s.publisher = {Transport{"T0", "", 7, 1}, Transport{"T1", "CPX", 1000, 10},
                 LocalCandidate{"L1", "relay", "udp", "udp"}, LocalCandidate{"L2", "relay", "udp", "tcp"},
                 LocalCandidate{"L3", "relay", "udp", "udp"}, LocalCandidate{"L4", "host", "udp", std::nullopt},
                 InboundRtp{"video", 9, 9, 9, 9, 9, 9}};
  // Only the audio streams count, so the publisher's video row of nines must not show up. The
  // jitter buffer figure is a weighted mean: (1.5 + 0.5) s over 100 + 100 samples is 0.01 s, or 10
  // ms. The round trip of 0.0625 s becomes 62.5 ms.
  s.subscriber = {Transport{"T2", "CP2", 5, 4000},
                  CandidatePair{"CP2", "L9", "R9", 0.0625, 5, 4000},
                  LocalCandidate{"L9", std::nullopt, "udp", std::nullopt},
                  RemoteCandidate{"R9", "srflx", "udp", "192.0.2.7"},
                  InboundRtp{"audio", 1.5, 100, 48000, 12, 3, 4},
                  InboundRtp{"audio", 0.5, 100, 24000, 8, 1, 0}};
  // The false in the last field is what turns "pc" into "dual". L9 has no candidate type, which is
  // reported as "unknown", and its missing relay protocol leaves that key out.
  auto j = stats_json(s, Counters{2, ReconnectKind::Restart, false});
  EXPECT_EQ(j.dump(),
            R"({"bytesIn":4011,"bytesOut":1012,"concealedSamples":20,"insertedSamplesForDeceleration":4,)"
            R"("jitterBufferMs":10.0,"path":{"local":{"protocol":"udp","type":"unknown"},)"
            R"("remote":{"address":"192.0.2.7","protocol":"udp","type":"srflx"}},"pc":"dual","reconnect":"restart",)"
            R"("reconnects":2,"removedSamplesForAcceleration":4,"rttMs":62.5,"totalSamplesReceived":72000,)"
            R"("turn":["tcp","udp"]})");
}

TEST(DebugStats, PublisherPathWinsAndRelayProtocolIsShownWhenKnown) {
  rtc::SessionStats s;
  // Both chains are whole here, so this shows the order of preference. The publisher's pair has no
  // round trip time on purpose.
  s.publisher = {Transport{"T1", "CP1", 1, 1}, CandidatePair{"CP1", "L1", "R1", std::nullopt, 1, 1},
                 LocalCandidate{"L1", "relay", "tcp", "tls"}, RemoteCandidate{"R1", "relay", std::nullopt, std::nullopt}};
  s.subscriber = {Transport{"T2", "CP2", 0, 0}, CandidatePair{"CP2", "L2", "R2", 0.01, 0, 0},
                  LocalCandidate{"L2", "host", "udp", std::nullopt}, RemoteCandidate{"R2", "host", "udp", "10.0.0.1"}};
  auto j = stats_json(s, Counters{1, ReconnectKind::Resume, true});
  EXPECT_EQ(j["path"].dump(),
            R"({"local":{"protocol":"tcp","relayProtocol":"tls","type":"relay"},)"
            R"("remote":{"address":null,"protocol":null,"type":"relay"}})");
  // The subscriber's 0.01 s is not borrowed: the time belongs to the pair whose path is shown.
  EXPECT_TRUE(j["rttMs"].is_null());
  EXPECT_EQ(j["turn"], Json::array({"tls"}));
  EXPECT_EQ(j["reconnect"], "resume");
  EXPECT_EQ(j["pc"], "single");
}

TEST(DebugStats, MovedBytesSumEveryCandidatePair) {
  rtc::SessionStats s;
  // No candidate pair at all gives no value instead of 0, so a caller can tell it from a link that
  // moved nothing.
  EXPECT_EQ(moved_bytes(s), std::nullopt);
  // The expected 42 is 40 + 2, the first byte count of each pair. The transport's 50, the nines in
  // the other count and the missing value of CP3 add nothing.
  s.publisher = {Transport{"T1", "CP1", 50, 0}, CandidatePair{"CP1", "L", "R", 0.1, 40, 0}};
  s.subscriber = {CandidatePair{"CP2", "L", "R", 0.1, 2, 9}, CandidatePair{"CP3", "L", "R", 0.1, std::nullopt, 9}};
  EXPECT_EQ(moved_bytes(s), 42u);
}

// Only the first character of the variable decides, so "10" enables TCP while " 1" and "true" do
// not. The remaining settings must pass through unchanged in every case.
TEST(PeerConfiguration, TcpCandidatesOnlyWhenTheVariableBeginsWithOne) {
  rtc::PeerSettings settings;
  settings.ice_servers = {{{"turn:turn.example:3478?transport=tcp"}, "user", "secret"}};
  settings.ice_transport_type = rtc::IceTransportType::Relay;
  settings.continual_gathering = rtc::ContinualGathering::Once;
  struct Case {
    const char* value;  // null: unset
    rtc::TcpCandidatePolicy policy;
  } cases[] = {{nullptr, rtc::TcpCandidatePolicy::Disabled}, {"", rtc::TcpCandidatePolicy::Disabled},
               {"0", rtc::TcpCandidatePolicy::Disabled},     {"true", rtc::TcpCandidatePolicy::Disabled},
               {" 1", rtc::TcpCandidatePolicy::Disabled},    {"1", rtc::TcpCandidatePolicy::Enabled},
               {"10", rtc::TcpCandidatePolicy::Enabled}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The variable changes between cases within one process, so the configuration has to read it
    // anew on each call.
    if (c.value) {
      ::setenv("ZENTOR_LK_ICE_TCP", c.value, 1);
    } else {
      ::unsetenv("ZENTOR_LK_ICE_TCP");
    }
    auto config = rtc::rtc_configuration(settings);
    EXPECT_EQ(config.tcp_candidate_policy, c.policy);
    // An assertion that ends the test, because the next lines index the first server.
    ASSERT_EQ(config.ice_servers.size(), 1u);
    EXPECT_EQ(config.ice_servers[0].urls, settings.ice_servers[0].urls);
    EXPECT_EQ(config.ice_servers[0].username, "user");
    EXPECT_EQ(config.ice_servers[0].credential, "secret");
    EXPECT_EQ(config.ice_transport_type, rtc::IceTransportType::Relay);
    EXPECT_EQ(config.continual_gathering, rtc::ContinualGathering::Once);
  }
  ::unsetenv("ZENTOR_LK_ICE_TCP");
}

}  // namespace
}  // namespace zentor_audio_router::link
