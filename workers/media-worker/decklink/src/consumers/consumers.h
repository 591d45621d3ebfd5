// What the DeckLink consumer code shares between its files.
#pragma once

namespace zentor::decklink {

inline constexpr const char* kTag = "[DeckLink]";

}  // namespace zentor::decklink
