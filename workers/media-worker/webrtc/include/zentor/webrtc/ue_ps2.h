// UE PS2 ingest: the video of a remote WebRTC peer (which makes the offer)
// republished to SRT destinations, an NDI output or both. The host relays
// the peer's signalling with "ue-ps2-signal" and relays the worker's answer
// and candidates from "ue-ps2-event" lines.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>

#include <string>
#include <string_view>

#include "zentor/core/command.h"

namespace zentor::ue_ps2 {

HandlerResult start_session(const Params& p);   // "ue-ps2-start"
HandlerResult process_signal(const Params& p);  // "ue-ps2-signal"
HandlerResult reset_webrtc(const Params& p);    // "ue-ps2-reset"
HandlerResult stop_session(const Params& p);    // "ue-ps2-stop"
void cleanup_all_sessions();

// The answer with every "m=application" line given port 0 (the data channel
// refused), keeping the text's own line separator.
std::string reject_data_channel(std::string_view sdp);
// The SDP text without its ICE password lines (for logs).
std::string without_ice_passwords(std::string_view sdp);

// Called with the peer's offer before it is set on a fresh webrtcbin: adds
// receive-only transceivers whose codec preferences make the answer take
// the video codec the chains handle (H.264, then H.265) wherever the offer
// has one, and keep the offered header extensions GStreamer implements.
void steer_answer(GstElement* webrtcbin, const GstSDPMessage* offer, const std::string& pipeline_id);

// Puts one "ue-ps2-event" line on the output queue (`data` null: none).
void emit_event(const std::string& pipeline_id, const char* event, const Json& data);

}  // namespace zentor::ue_ps2
