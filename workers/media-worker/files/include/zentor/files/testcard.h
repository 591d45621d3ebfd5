// Test card senders: a videotestsrc picture encoded to H.264 and sent as RTP
// to one UDP destination, so the host can check a receiving path. No audio,
// no timecode, no consumers; a table of senders by id of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zentor/core/command.h"

namespace zentor::testcard {

// "testcard-create": starts a sender, answers "exists" for an identical one
// and replaces one whose settings differ.
HandlerResult create_testcard_sender(const Params& p);
// "testcard-stop": stops every sender.
HandlerResult stop_testcards(const Params& p);

// The ids of the running senders (tests and diagnostics).
std::vector<std::string> sender_ids();

}  // namespace zentor::testcard
