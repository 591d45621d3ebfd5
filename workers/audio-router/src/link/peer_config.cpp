/*
 * Copies three peer settings unchanged into an RTC configuration and takes the TCP candidate
 * policy from the process environment, which is read again on each call.
 */
#include <cstdlib>

#include "zentor_audio_router/room_client.h"

namespace zentor_audio_router::rtc {

RtcConfiguration rtc_configuration(const PeerSettings& settings) {
  RtcConfiguration c;
  c.ice_servers = settings.ice_servers;
  c.ice_transport_type = settings.ice_transport_type;
  c.continual_gathering = settings.continual_gathering;
  const char* tcp = std::getenv("ZENTOR_LK_ICE_TCP");
  // Just the first character counts: "1" and "10" enable TCP, while an unset or empty variable and
  // "true" leave it disabled.
  c.tcp_candidate_policy = tcp && tcp[0] == '1' ? TcpCandidatePolicy::Enabled : TcpCandidatePolicy::Disabled;
  return c;
}

}  // namespace zentor_audio_router::rtc
