#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "zentor_audio_router/redact.h"

namespace zentor_audio_router::redact {
namespace {

// A real-looking access token (header.payload.signature).
const std::string kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJicmlkZ2UiLCJyb29tIjoiMSJ9.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

TEST(Redact, Cases) {
  struct Row {
    std::string in;
    std::string out;
  } rows[] = {
      {"", ""},
      {"nothing to hide", "nothing to hide"},
      {kToken, "[redacted]"},
      {"eyJ" + std::string(14, 'a') + ".a.a", "[redacted]"},              // 21 bytes, two dots
      {"eyJ" + std::string(13, 'a') + ".a.a", "eyJ" + std::string(13, 'a') + ".a.a"},  // 20 bytes
      {"eyJ" + std::string(36, 'a') + ".a", "eyJ" + std::string(36, 'a') + ".a"},      // one dot
      {"EYJ" + kToken.substr(3), "EYJ" + kToken.substr(3)},                          // case matters
      {"Bearer " + kToken + " expired", "Bearer [redacted] expired"},
      {"x" + kToken + "!", "x[redacted]!"},                                          // no boundary needed
      {kToken + " " + kToken, "[redacted] [redacted]"},
      {"tail " + kToken, "tail [redacted]"},
      {kToken + "..-_", "[redacted]"},                                               // trailing token chars go too
      {"é " + kToken + " ü→", "é [redacted] ü→"},
      // One run from the first "eyJ" on, long enough and with the dots.
      {"eyJ.eyJ" + kToken.substr(3), "[redacted]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(redact(r.in), r.out);
  }
}

TEST(Redact, ShortRunThenTokenInsideItIsStillFound) {
  // "eyJab" does not qualify from its own start only when the run it begins
  // is short; a token later in the text is found after it.
  EXPECT_EQ(redact("eyJab " + kToken), "eyJab [redacted]");
}

TEST(Redact, JsonLineStaysValid) {
  nlohmann::json j = {{"type", "error"}, {"message", "connect wss://lk.example/rtc?access_token=" + kToken + "&x=1"}};
  auto out = redact(j.dump());
  auto back = nlohmann::json::parse(out);
  EXPECT_EQ(back["message"], "connect wss://lk.example/rtc?access_token=[redacted]&x=1");
}

}  // namespace
}  // namespace zentor_audio_router::redact
