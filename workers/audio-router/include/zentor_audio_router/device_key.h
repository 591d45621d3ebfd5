// One side of a local audio device: its unique id and direction.
#pragma once

#include <compare>
#include <string>

namespace zentor_audio_router::device {

enum class Dir { In, Out };

struct Key {
  std::string id;
  Dir dir = Dir::In;
  auto operator<=>(const Key&) const = default;
};

}  // namespace zentor_audio_router::device
