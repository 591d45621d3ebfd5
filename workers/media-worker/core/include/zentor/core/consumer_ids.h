// Output consumer ids are chosen by the host and must name one consumer in
// the whole worker, whatever kind of source it hangs on (SRT, NDI, AJA,
// DeckLink, generator, file). Each source owner keeps its own tables; this
// table only records which owner holds an id, so an add on one kind of source
// can refuse an id that another kind already uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zentor/core/result.h"

namespace zentor::main::consumer_ids {

// Where an id is held: the owner kind ("srt", "ndi", "aja", ...) and the
// source it hangs on, as the owner writes it in its messages.
struct Holder {
  std::string kind;
  std::string source;
};

// The holder of `id` when an owner other than `kind` holds it.
std::optional<Holder> held_by_other(const std::string& id, std::string_view kind);

// Refuses `id` when another kind holds it: "<tag> consumer <id> already
// exists on source <source>".
Result<void> refuse_if_held_elsewhere(const std::string& id, std::string_view kind, std::string_view tag);

// Records that `kind` holds `id` on `source`. False (and nothing recorded)
// when another kind holds it; a claim by the same kind replaces the source.
bool claim(const std::string& id, std::string_view kind, std::string source);

// Forgets `id` when `kind` holds it.
void release(const std::string& id, std::string_view kind);

// Forgets every id that `kind` holds (its shutdown clean-up).
void release_all(std::string_view kind);

}  // namespace zentor::main::consumer_ids
