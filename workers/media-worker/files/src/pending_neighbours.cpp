// Until the preview frame server and the DeckLink playout bin are part of
// this tree: the preview tap reports no tap and DeckLink outputs of a file
// are refused.
#include <fmt/format.h>

#include "file_source_internal.h"

namespace zentor::file_source {

bool attach_file_preview(const std::string&, std::uint32_t, std::uint32_t, const frame_server::PreviewSender&) {
  return false;
}
bool send_preview_frame(const std::string&) { return false; }
bool detach_file_preview(const std::string&) { return false; }
bool preview_is_current(const std::string&) { return false; }
void detach_preview_of(const std::string&) {}
void upgrade_preview(const std::string&, const main::TransportView&) {}

HandlerResult add_file_decklink_consumer(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id || id->empty()) return Error("Missing consumerId");
  return Error(fmt::format("[FILE-SRC] consumer {}: DeckLink sink outputs are not available in this build", *id));
}

}  // namespace zentor::file_source

