// One consumer id names one output consumer across every source kind (SRT,
// file, generator, DeckLink, ...): an add claims the id when it records its
// consumer and refuses an id another source already holds; a removal gives
// the claim back.
#pragma once

#include <optional>
#include <string>

namespace zentor::main {

struct ConsumerIdHolder {
  std::string kind;    // "srt", "file", ...
  std::string source;  // the source's id as replies show it
  bool operator==(const ConsumerIdHolder&) const = default;
};

// Claims `id` for `holder`; false when any holder (this one included) has it.
bool claim_consumer_id(const std::string& id, const ConsumerIdHolder& holder);
// Gives the claim back when `holder` has it.
void release_consumer_id(const std::string& id, const ConsumerIdHolder& holder);
std::optional<ConsumerIdHolder> consumer_id_holder(const std::string& id);

}  // namespace zentor::main
