// Until the DeckLink playout bin is part of this tree: DeckLink outputs of a
// file are refused.
#include <fmt/format.h>

#include "file_source_internal.h"

namespace zentor::file_source {

HandlerResult add_file_decklink_consumer(const Params& p) {
  auto id = params::get_string(p, "consumerId");
  if (!id || id->empty()) return Error("Missing consumerId");
  return Error(fmt::format("[FILE-SRC] consumer {}: DeckLink sink outputs are not available in this build", *id));
}

}  // namespace zentor::file_source

