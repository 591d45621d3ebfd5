// Small element builders shared by rooms, mixers, route branches and device
// sides, with the audio formats of the graph.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/core/result.h"
#include "zentor/gst_owners.h"

namespace zentor_audio_router {

namespace gst = zentor::gst;

namespace room {

// 32-bit float mono at 48 kHz: the format inside the graph.
inline constexpr const char* kFloatMono = "audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved";
// 16-bit mono at 48 kHz: toward the room client and from remote tracks.
inline constexpr const char* kS16Mono = "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";

// 32-bit float at 48 kHz with `channels` channels. Above one channel the
// layout names its positions (the default ones) up to eight channels and
// none beyond: GStreamer 1.22's converters treat an unpositioned layout of
// two to eight channels as invalid and mix it to silence.
std::string float_caps(unsigned channels);

// An element of `factory` (optionally named). Error "{factory}: {reason}".
zentor::Result<gst::ElementPtr> make(const char* factory, const char* name = nullptr);
// An "audiomixer" summing live inputs with 20 ms of latency.
zentor::Result<gst::ElementPtr> mixer();
// A "level" posting its readings every 100 ms.
zentor::Result<gst::ElementPtr> level(const char* name);
// A "capsfilter" for the caps text; "caps" when the text does not parse.
zentor::Result<gst::ElementPtr> caps_filter(std::string_view caps, const char* name = nullptr);
// A live silence source with the caps, linked into a new request pad of
// `bus`. The elements live and die with the pipeline.
zentor::Result<void> silence_into(GstElement* pipeline, GstElement* bus, std::string_view caps);
// Sets PLAYING; an outright failure puts the pipeline back to NULL.
zentor::Result<void> play(GstElement* pipeline);
// Elements to NULL, then out of the pipeline (stopping at the first
// removal that fails).
void drop_chain(GstElement* pipeline, const std::vector<GstElement*>& elements);

// The elements behind their owners, in order.
std::vector<GstElement*> raw(const std::vector<gst::ElementPtr>& elements);
// The "rms" readings of a "level" message, one per channel in dB; entries
// that are not doubles are left out.
std::vector<double> rms_levels(const GstStructure* s);

// Adds every element to the bin; "Failed to add elements" when one cannot
// be added (those added before stay in the bin).
zentor::Result<void> add_all(GstElement* bin, const std::vector<GstElement*>& elements);
// Links the elements in order; "Failed to link elements '{}' and '{}'".
zentor::Result<void> link_all(const std::vector<GstElement*>& elements);
// Brings each element to its parent's state, last element first.
zentor::Result<void> sync_all(const std::vector<GstElement*>& elements);
// The text of a pad-link result ("Pads have no common grandparent", ...).
std::string link_text(GstPadLinkReturn r);
// Links `element`'s "src" pad to `pad`; the link result's text on failure.
zentor::Result<void> link_to_pad(GstElement* element, GstPad* pad);
// A new "sink_%u" request pad of an audiomixer; "no mixer pad" when none.
zentor::Result<gst::PadPtr> request_mixer_pad(GstElement* mixer);

}  // namespace room

namespace device {

// The "mix-matrix" value of a mono input spread over one output channel
// per entry of `column` (each row holds the gain into that channel).
void mix_rows(const std::vector<float>& column, GValue* out);
// Channel matrix stage of route `id` into `channels` channels: an
// "audioconvert" "route-{id}-conv" with the column's matrix and a
// "capsfilter" "route-{id}-caps".
zentor::Result<std::vector<gst::ElementPtr>> route_matrix(std::uint64_t id, const std::vector<float>& column,
                                                          unsigned channels);
// `route_matrix` with the column that carries the route on channel `k` only.
zentor::Result<std::vector<gst::ElementPtr>> matrix(std::uint64_t id, unsigned channels, unsigned k);

}  // namespace device

}  // namespace zentor_audio_router
