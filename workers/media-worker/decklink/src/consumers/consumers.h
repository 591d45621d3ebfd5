// What the DeckLink consumer code shares between its files.
#pragma once

#include <cstdint>
#include <string>

namespace zentor::decklink {

inline constexpr const char* kTag = "[DeckLink]";
// The kind under which DeckLink sources claim consumer ids, and how the claim
// names the source of a device.
inline constexpr const char* kIdKind = "decklink";
inline std::string source_label(std::uint32_t device) { return "decklink:" + std::to_string(device); }

}  // namespace zentor::decklink
