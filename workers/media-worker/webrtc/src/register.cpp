/*
 * Wires the UE PS2, P2P and SFU modules into the worker's owner registry, so that a request name
 * such as "sfu-create" leads to the function that serves it and each module's sessions can be
 * ended through its own cleanup slot.
 */
#include "zentor/webrtc/register.h"

#include "zentor/webrtc/p2p.h"
#include "zentor/webrtc/sfu.h"
#include "zentor/webrtc/ue_ps2.h"

namespace zentor::webrtc {

void register_webrtc(main::OwnerRegistry& registry) {
  registry.add_handler("ue-ps2-start", ue_ps2::start_session);
  registry.add_handler("ue-ps2-signal", ue_ps2::process_signal);
  registry.add_handler("ue-ps2-reset", ue_ps2::reset_webrtc);
  registry.add_handler("ue-ps2-stop", ue_ps2::stop_session);
  // The cleanup has a slot of its own rather than a request name, and takes no request parameters.
  registry.set_cleanup(main::CleanupSlot::UePs2, ue_ps2::cleanup_all_sessions);
  registry.add_handler("p2p-session-create", p2p::create_session);
  registry.add_handler("p2p-process-signaling", p2p::process_signaling);
  registry.add_handler("p2p-session-stop", p2p::stop_session);
  registry.set_cleanup(main::CleanupSlot::P2p, p2p::cleanup_all_sessions);
  registry.add_handler("sfu-create", sfu::create_stream);
  registry.add_handler("sfu-stop", sfu::stop_stream);
  registry.add_handler("sfu-list", sfu::list_streams);
  registry.set_cleanup(main::CleanupSlot::Sfu, sfu::cleanup_all_pipelines);
}

}  // namespace zentor::webrtc
