// The AJA tap-source table shared by the pipeline code and the commands.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zentor/core/bus_watch.h"
#include "zentor/core/session_table.h"
#include "zentor/inputs/consumer_bins.h"
#include "zentor/inputs/aja.h"

namespace zentor::aja {

using inputs::ElementPtr;
using inputs::PadPtr;
using inputs::ref_element;

inline constexpr const char* kTag = "[Aja]";
inline constexpr const char* kIdKind = "aja";
// How the consumer-id table names the tap source of a device: this, then
// the device number.
inline constexpr const char* kSourcePrefix = "aja:";

enum class ConsumerKind { VexorFeed, OutputBin };

struct AjaConsumer {
  ConsumerKind kind = ConsumerKind::VexorFeed;
  inputs::RtpFeed feed;  // Vexor feed: its bins and tee pads
  ElementPtr bin;        // output bin (SRT, NDI, DeckLink)
  inputs::TeeLinks links;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  ElementPtr srt_sink;
  std::uint64_t bitrate = 0;
};

struct AjaTapSource {
  ElementPtr pipeline;  // "aja_tap_src_" + device number
  ElementPtr video_tee, audio_tee;
  std::map<std::string, AjaConsumer> consumers;
  lifecycle::Watch bus_watch;  // the bus reader, until the source stops
  // Set once either tap connection has ended (the capture process closed or
  // reset it): the source then carries nothing and is not reused.
  std::shared_ptr<std::atomic<bool>> tap_ended = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t instance = 0;
  std::uint16_t video_port = 0, audio_port = 0;
  std::uint32_t device = 0;

  AjaTapSource() = default;
  AjaTapSource(const AjaTapSource&) = delete;
  AjaTapSource& operator=(const AjaTapSource&) = delete;
};
using SourcePtr = std::unique_ptr<AjaTapSource>;

// Tap sources by device number, with the consumer ids they carry.
struct Registry : lifecycle::SessionTable<AjaTapSource, std::uint32_t> {
  Registry() : SessionTable(kIdKind, kSourcePrefix) {}
  std::uint16_t next_rtp_port = 7000;
};
Registry& registry();

// Connects to the tap and starts the pipeline.
Result<SourcePtr> create_tap_source(std::uint32_t device, std::uint16_t video_port, std::uint16_t audio_port);

// Sets a tap source's pipeline to NULL and releases the DeckLink outputs in
// it. The caller has taken it out of the table and out of the consumer index.
void stop_source(const SourcePtr& source);

}  // namespace zentor::aja
