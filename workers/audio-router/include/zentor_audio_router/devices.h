// The local audio device list that "list-devices" answers: enumerated by
// GStreamer's device monitor on the "device-probe" thread and cached for
// plain requests.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "zentor/core/result.h"

namespace zentor_audio_router::devices {

using Json = nlohmann::json;

// The cached answer of "list-devices" and the requests waiting for a probe.
class Cache {
 public:
  struct Queued {
    bool start_probe = false;  // the caller starts the "device-probe" thread
  };
  // A plain request is answered from the cache (an empty list before any
  // probe succeeded); a refresh waits for a probe, starting one when none
  // runs.
  std::variant<Json, Queued> request(std::uint64_t command_id, bool refresh);
  // Stores a successful list; the waiting command ids, in arrival order.
  std::vector<std::uint64_t> finish(const zentor::Result<Json>& list);
  // The last successful list, if any.
  const std::optional<Json>& list() const { return list_; }
  // The cached record of a device, if any.
  const Json* find(const std::string& unique_id) const;

 private:
  std::vector<std::uint64_t> waiting_;
  std::optional<Json> list_;
  bool probing_ = false;
};

// The devices of every audio source and sink the device monitor sees, one
// record per unique id ("uniqueId", "name", "inChannels", "outChannels",
// "isDefaultOutput", "transport"), ordered by uniqueId. Blocking.
zentor::Result<Json> list();
// The largest "channels" over the structures of `caps` (a range counts its
// maximum); 0 when none has one.
unsigned max_channels(const GstCaps* caps);

}  // namespace zentor_audio_router::devices
