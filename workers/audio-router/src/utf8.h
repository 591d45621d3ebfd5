// Small UTF-8 helpers for the texts the host sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zentor_audio_router::utf8 {

// Offset of the first byte that does not belong to a well-formed UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF
// included), or none when the whole text is valid.
std::optional<std::size_t> first_invalid(std::string_view s);

// Number of Unicode scalar values of a valid text.
std::size_t scalar_count(std::string_view s);

// Whether a valid text holds a control character (below U+0020, or
// U+007F to U+009F).
bool has_control(std::string_view s);

// Whether a valid text is empty or made only of Unicode white space.
bool is_blank(std::string_view s);

}  // namespace zentor_audio_router::utf8
