// The capture side of a direct DeckLink source: the capture bin the
// watchdog attaches to the source's input selectors, the switches between
// the no-signal placeholder and live capture, and the watchdog and bus-watch
// threads that decide them.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "capture/source.h"

namespace zentor::decklink {

// References to the source pipeline's elements the capture side works on.
struct CaptureElements {
  ElementPtr pipeline;
  ElementPtr video_selector;
  ElementPtr audio_selector;
  PadPtr placeholder_video_pad;
  PadPtr placeholder_audio_pad;
  ElementPtr overlay;
};

// What the watchdog, the attach and detach threads and the capture probes
// share of one direct source. Copies share everything.
struct CaptureContext {
  std::string source_key;
  std::string video_connection;
  std::string video_mode;
  std::string audio_connection;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::shared_ptr<const CaptureElements> elements;
  std::shared_ptr<CaptureHealth> health;
  std::shared_ptr<ColourSlot> colour;
  GuardPtr guard;
  std::uint32_t device = 0;
  std::uint32_t audio_channels = 2;
  // Monotonic ms of the newest captured frame, written by the capture
  // bin's buffer probe.
  std::shared_ptr<std::atomic<std::uint64_t>> last_frame = std::make_shared<std::atomic<std::uint64_t>>(0);

  ColourScope colour_scope() const { return {device, source_key, video_connection, video_mode, generation, colour}; }
};

// A capture bin in the source pipeline with its live selector pads.
struct AttachedCapture {
  ElementPtr bin;
  PadPtr live_video_pad;
  PadPtr live_audio_pad;
  // What the card last said of its input ("signal"): -1 nothing yet, 0 no
  // input, 1 input present. A card that reports no input is alive; one that
  // says nothing at all after an attach may hold a stale handle.
  std::shared_ptr<std::atomic<int>> card_signal = std::make_shared<std::atomic<int>>(-1);
};
using AttachedPtr = std::shared_ptr<AttachedCapture>;

// Builds "dl-capture-bin-<n>-<k>", adds it to the source pipeline, links it
// to new selector pads and brings it to the pipeline's state. The selectors
// stay where they are. On failure nothing stays in the pipeline. The two
// halves: `open_capture_bin` builds the bin and opens the card (READY) away
// from the pipeline, so a driver that blocks in its open holds nothing of the
// source; `join_capture_bin` then puts it into the pipeline (not when the
// source is stopping).
Result<AttachedPtr> build_decklink_capture_bin(const CaptureContext& ctx);
Result<AttachedPtr> open_capture_bin(const CaptureContext& ctx);
Result<void> join_capture_bin(const CaptureContext& ctx, const AttachedPtr& attached);
// Closes an opened bin that never joined the pipeline.
void close_unjoined_bin(const AttachedPtr& attached);
// Sets the bin to NULL (may block in the driver), takes it out of the
// pipeline and gives the live pads back to the selectors; nothing when the
// source is stopping (its stop takes the whole pipeline down).
void detach_capture_bin(const CaptureContext& ctx, const AttachedPtr& attached);
// The same on a "dl-detach-<n>" thread.
void spawn_detach(const CaptureContext& ctx, AttachedPtr attached);

// "DeckLink <n+1>: No Signal", with a second line when `status` is not empty.
void set_placeholder_text(const CaptureContext& ctx, std::string_view status);
// Both selectors to the placeholder, signal gone, generation bumped, and the
// no-signal colour report sent.
void switch_to_placeholder(const CaptureContext& ctx);
// Both selectors to the live pads.
void switch_to_live(const CaptureContext& ctx, const AttachedCapture& attached);

// The body of "dl-watchdog-<n>": runs until stop is requested.
void watchdog_thread(CaptureContext ctx);
// The body of the direct source's bus watch: runs until `stop` is set.
void capture_bus_watch_thread(std::uint32_t device, ElementPtr pipeline, std::shared_ptr<CaptureHealth> health,
                              std::shared_ptr<std::atomic<bool>> stop);

// The channel positions given to 8 or 16 channels the card delivers without
// them (GStreamer's standard layout where it has one, else the first
// positions in order); nothing for other counts.
std::optional<std::uint64_t> multichannel_mask(std::uint32_t channels);
// The caption's first line.
std::string placeholder_caption(std::uint32_t device);
// The "channels" value of the audio capture for a channel count, or nothing
// for the element's default.
std::optional<std::string> audio_channels_nick(std::uint32_t channels);

}  // namespace zentor::decklink
