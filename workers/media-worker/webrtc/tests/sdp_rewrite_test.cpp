// The answer rewriting that refuses the peer's data channel, and the offer
// text as it goes to the log.
#include <gtest/gtest.h>

#include "zentor/webrtc/ue_ps2.h"

namespace {

TEST(AnswerRewrite, RefusesOnlyTheApplicationLineAndKeepsSeparators) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // No application line: unchanged.
      {"v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n"},
      // Port 9 becomes 0, protocol and format kept, "\r\n" kept to the end.
      {"v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n",
       "v=0\r\nm=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n"},
      // "\n" text, extra tokens dropped.
      {"m=application 5000 UDP/DTLS/SCTP webrtc-datachannel 5000\nx=1",
       "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\nx=1"},
      // Missing tokens get their defaults.
      {"m=application 9\n", "m=application 0 UDP/DTLS/SCTP webrtcdatachannel\n"},
      // Two application lines, both refused; other media untouched.
      {"m=audio 9 X 1\nm=application 1 A B\nm=application 2 C D\n",
       "m=audio 9 X 1\nm=application 0 A B\nm=application 0 C D\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(zentor::ue_ps2::reject_data_channel(c.in), c.out) << c.in;
}

TEST(OfferLog, LeavesOutIcePasswords) {
  EXPECT_EQ(zentor::ue_ps2::without_ice_passwords("v=0\r\na=ice-ufrag:ab\r\na=ice-pwd:secret\r\nm=video 9\r\n"),
            "v=0\r\na=ice-ufrag:ab\r\nm=video 9\r\n");
}

}  // namespace
