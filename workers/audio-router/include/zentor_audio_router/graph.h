// The audio graph as the router's engine sees it: rooms, mixers, routes and
// mutes, the local audio devices and their list, the monitor output and the
// clock domain.
#pragma once

#include "zentor_audio_router/clock.h"
#include "zentor_audio_router/device.h"
#include "zentor_audio_router/devices.h"
#include "zentor_audio_router/mixer.h"
#include "zentor_audio_router/monitor.h"
#include "zentor_audio_router/mute.h"
#include "zentor_audio_router/protocol.h"
#include "zentor_audio_router/room.h"
#include "zentor_audio_router/routes.h"

namespace zentor_audio_router {
using Json = nlohmann::json;
using Instant = std::chrono::steady_clock::time_point;
}  // namespace zentor_audio_router
