// Test-signal generators: live sources that make their own picture (a
// videotestsrc pattern or the reference chart), stamp a timecode on it
// (burnt in when asked; running on its own or following the application
// timecode clock) and add a 48 kHz stereo test tone, then fan both out to
// any number of outputs (SRT, NDI, DeckLink playout, the Vexor RTP preview).
// One GStreamer pipeline per stream id; a consumer command creates its
// stream when it does not exist yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/core/owners.h"
#include "zentor/files/reference_signal.h"

namespace zentor::generator {

// ---- The arithmetic of a stream, pure ---------------------------------------

// Whole timecode frames per second: round(max(num, 1) / max(den, 1)) within
// 1..120.
std::uint32_t timecode_rate(std::int64_t fps_num, std::int64_t fps_den);

// The frame count of "HH:MM:SS:FF" at `tc_fps`: 0 unless four parts; a part
// that does not read as an integer counts 0. Kept within 32 bits.
std::int32_t parse_start_timecode(std::string_view text, std::uint32_t tc_fps);

// The tone's gain: 0 when muted, else 10^(dB/20) with a level, else 1.
double audio_gain(bool mute, std::optional<double> level_db);

// The grey of the burnt-in timecode: reference white of the signal as an
// 8-bit value (PQ at the target white, HLG at 1000 nits, relative 1.0 for
// every other transfer).
std::uint8_t overlay_grey(const reference_signal::ResolvedSignal& signal);

// The videotestsrc pattern a pattern text selects; nothing for the
// reference chart.
std::optional<std::string> legacy_pattern(std::string_view pattern);

// ---- Command handlers --------------------------------------------------------

HandlerResult generator_create(const Params& p);
HandlerResult stop_generator(const Params& p);
HandlerResult set_generator_audio(const Params& p);

HandlerResult add_generator_srt_consumer(const Params& p);
HandlerResult add_generator_ndi_consumer(const Params& p);
HandlerResult add_generator_decklink_consumer(const Params& p);
HandlerResult add_generator_vexor_consumer(const Params& p);
HandlerResult remove_generator_consumer(const Params& p);

// ---- What the worker core asks -----------------------------------------------

// The "srt-consumer-stats" answer of a generator consumer, nothing when no
// generator has it.
std::optional<Json> generator_consumer_stats(const std::string& consumer_id);
// "describe-pipeline" and "apply-pipeline-override" on the stream that
// carries the consumer; nothing when no generator has it.
std::optional<Json> describe_generator_pipeline(const std::string& consumer_id);
std::optional<std::vector<Json>> set_generator_property(const std::string& consumer_id,
                                                        const std::vector<main::PropertyEdit>& edits);
// Stops every stream (the worker's shutdown).
void cleanup_all_generators();

// What the table holds, for tests and diagnostics.
struct StreamView {
  std::string id;
  std::vector<std::string> consumers;
};
std::vector<StreamView> list_streams();

}  // namespace zentor::generator
