/*
 * Fills the worker's registry by passing it to the core's registration and then to each
 * subsystem's in turn, which main does before running the worker.
 */
#include "register_owners.h"

#include "zentor/decklink/register.h"
#include "zentor/files/register.h"
#include "zentor/inputs/register.h"
#include "zentor/outputs/register.h"
#include "zentor/webrtc/register.h"

namespace zentor {

void register_owners(main::OwnerRegistry& registry) {
  main::register_core(registry);
  outputs::register_outputs(registry);
  inputs::register_inputs(registry);
  files::register_files(registry);
  decklink::register_decklink(registry);
  webrtc::register_webrtc(registry);
}

}  // namespace zentor
