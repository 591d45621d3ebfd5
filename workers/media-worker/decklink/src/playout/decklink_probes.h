// Probes of the DeckLink playout bin that only the bin installs.
#pragma once

#include <gst/gst.h>

#include <string>

namespace zentor::output_consumer {

// On the first caps whose format GStreamer knows: an event and a log line
// when RGB-ness contradicts the consumer's "sourceIsRgb". Fires once.
void install_ingress_contract_probe(GstPad* pad, const std::string& tag, const std::string& id, bool source_is_rgb);

// Frame-rate log lines once a second: frames entering the bin, reaching the
// card sink and leaving videorate (with the presentation-time rate).
void install_rate_probes(GstPad* in, GstPad* video_sink, GstPad* mid, const std::string& label);

}  // namespace zentor::output_consumer
