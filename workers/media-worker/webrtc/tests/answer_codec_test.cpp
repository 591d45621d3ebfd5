// The answer a fresh webrtcbin gives a peer's offer once the offer has
// steered it: the video codec the chains take wherever one is offered, and
// only the header extensions GStreamer implements (as plain "id uri").
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <string>

#include "zentor/webrtc/ue_ps2.h"

namespace {

const char* kTwcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";

// An offer with one video m-line of the given rtpmap lines and extmaps.
std::string offer(const std::string& payloads, const std::string& rtpmaps, const std::string& extmaps) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
         "m=video 9 UDP/TLS/RTP/SAVPF " + payloads + "\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n"
         "a=ice-ufrag:abcd\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\n"
         "a=fingerprint:sha-256 "
         "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
         "a=setup:actpass\r\na=mid:0\r\n" + extmaps + "a=sendonly\r\na=rtcp-mux\r\n" + rtpmaps;
}

// The answer's video section.
std::string answer_for(const std::string& offer_text) {
  if (!gst_is_initialized()) gst_init(nullptr, nullptr);
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* bin = gst_element_factory_make("webrtcbin", nullptr);
  gst_bin_add(GST_BIN(pipe), bin);
  gst_element_set_state(pipe, GST_STATE_READY);
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(offer_text.c_str(), &sdp);
  zentor::ue_ps2::steer_answer(bin, sdp, "test");
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(bin, "set-remote-description", desc, p);
  gst_promise_wait(p);
  gst_promise_unref(p);
  gst_webrtc_session_description_free(desc);
  p = gst_promise_new();
  g_signal_emit_by_name(bin, "create-answer", nullptr, p);
  std::string text;
  if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (answer) {
      gchar* t = gst_sdp_message_as_text(answer->sdp);
      text = t;
      g_free(t);
      gst_webrtc_session_description_free(answer);
    }
  }
  gst_promise_unref(p);
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(pipe);
  auto at = text.find("m=video");
  return at == std::string::npos ? text : text.substr(at);
}

TEST(AnswerSteering, TakesTheChainsCodecAndTheSupportedExtensions) {
  const std::string twcc = std::string("a=extmap:3 ") + kTwcc + "\r\n";
  struct Case {
    const char* name;
    std::string payloads, rtpmaps, extmaps;
    const char* codec;  // in the answer's rtpmap
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"browser order: VP8 first, H.264 later", "96 102",
       "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1\r\n", twcc,
       " H264/90000", {" VP8/90000"}},
      {"H.264 preferred over an earlier H.265", "98 102",
       "a=rtpmap:98 H265/90000\r\na=rtpmap:102 H264/90000\r\n", twcc, " H264/90000", {" H265/90000"}},
      {"H.265 when it is the only codec the chains take", "96 98",
       "a=rtpmap:96 VP8/90000\r\na=rtpmap:98 H265/90000\r\n", twcc, " H265/90000", {" VP8/90000"}},
      // Nothing the chains take: webrtcbin's own choice (the chain then
      // reports the encoding), extensions still kept.
      {"no codec of the chains", "96", "a=rtpmap:96 VP8/90000\r\n", twcc, " VP8/90000", {}},
      // abs-send-time has no GStreamer implementation; an extension with a
      // direction is left out rather than risk an empty answer.
      {"unsupported and directed extensions left out", "102", "a=rtpmap:102 H264/90000\r\n",
       twcc + "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
              "a=extmap:4/recvonly urn:ietf:params:rtp-hdrext:sdes:mid\r\n",
       " H264/90000", {"abs-send-time", "sdes:mid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string video = answer_for(offer(c.payloads, c.rtpmaps, c.extmaps));
    EXPECT_NE(video.find(c.codec), std::string::npos) << video;
    EXPECT_NE(video.find(std::string("a=extmap:3 ") + kTwcc), std::string::npos) << video;
    for (const auto& a : c.absent) EXPECT_EQ(video.find(a), std::string::npos) << a << "\n" << video;
  }
}

}  // namespace
