#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "zentor/redact.h"

namespace zentor::redact {
namespace {

const std::string kToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJicmlkZ2UiLCJyb29tIjoiMSJ9.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";

TEST(MaskSecrets, EverySpellingOfASecretIsMasked) {
  struct Row {
    std::string in;
    std::string out;
  } rows[] = {
      {"", ""},
      {R"({"command":"get-app-tc","commandId":1})", R"({"command":"get-app-tc","commandId":1})"},
      // Members named after a secret, whatever their case or escapes.
      {R"({"passphrase":"hunter22secret","x":1)", R"({"passphrase":"***","x":1)"},
      {R"({"srcPassphrase" : "abc\"def", "latency":120)", R"({"srcPassphrase" : "***", "latency":120)"},
      {R"({"pass\u0070hrase":"abcdefghij"})", R"({"pass\u0070hrase":"***"})"},
      {R"({"authToken":12345678,"a":"b"})", R"({"authToken":***,"a":"b"})"},
      {R"({"password":"open sesame)", R"({"password":"***)"},  // never closed
      {R"(["passphrase","not a member"])", R"(["passphrase","not a member"])"},
      // Query parameters, whatever the case or percent-encoding of the name.
      {R"({"srcUrl":"srt://h:9000?mode=caller&passphrase=abcdefghij&latency=200"})",
       R"({"srcUrl":"srt://h:9000?mode=caller&passphrase=***&latency=200"})"},
      {"srt://h:1?PassPhrase=abcdefghij#x", "srt://h:1?PassPhrase=***#x"},
      {"srt://h:1?pass%70hrase=abcdefghij", "srt://h:1?pass%70hrase=***"},
      {"srt://h:1?%50ASS%70hrase=abcdefghij&a=b", "srt://h:1?%50ASS%70hrase=***&a=b"},
      {"srt://h:1?passphrases=keep&phrase=keep", "srt://h:1?passphrases=keep&phrase=keep"},
      {"srt://h:1?pass%zzhrase=keep&passphrase=", "srt://h:1?pass%zzhrase=keep&passphrase="},
      // Property texts and graph labels that quote a URL.
      {R"(label="srt://h:1?pass%70hrase=a=b\l")", R"(label="srt://h:1?pass%70hrase=***\l")"},
      {"a passphrase=1 and srt-passphrase=2", "a passphrase=*** and srt-passphrase=***"},
      // Access tokens wherever they stand.
      {"wss://lk/rtc?access_token=" + kToken, "wss://lk/rtc?access_token=[redacted]"},
      {R"({"token":")" + kToken + R"("})", R"({"token":"***"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(mask_secrets(r.in), r.out);
  }
}

TEST(MaskSecrets, LinearOnHostileText) {
  // Long runs of what each rule looks for must not make it quadratic.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "\"a\":";
  text += std::string(1 << 20, '=');
  text += std::string(1 << 20, 'a');
  const auto t0 = std::chrono::steady_clock::now();
  auto out = mask_secrets(text);
  EXPECT_EQ(out.size(), text.size());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace zentor::redact
