// A device back end loaded from a library instead of the platform's own,
// for test back ends: ZENTOR_AUDIO_ROUTER_DEVICE_BACKEND names a library
// whose entry point returns the back end and, optionally, shorter waits.
#pragma once

#include <optional>

#include "zentor_audio_router/device.h"

namespace zentor_audio_router::device {

struct BackendPlugin {
  Backend backend;
  std::optional<Timing> timing;
};
using BackendEntry = BackendPlugin* (*)();
inline constexpr const char* kBackendEntry = "zentor_audio_router_device_backend";

// The platform's back end, or the one of the library the environment names
// (a library that cannot be loaded is logged and the platform's is used).
BackendPlugin load_backend();

}  // namespace zentor_audio_router::device
