// What the live inputs (NDI, AJA, DeckLink) share when they hang consumers
// on their tees: linking tee pads, bringing a bin into a playing pipeline,
// the local RTP feed (H.264 and Opus over UDP) and the keys of an SRT output.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zentor/core/command.h"
#include "zentor/core/result.h"
#include "zentor/encoding/gst_owners.h"
#include "zentor/decklink/decklink_playout.h"
#include "zentor/outputs/srt_output_bin.h"
#include "zentor/outputs/srt_output_keys.h"

namespace zentor::inputs {

using encoding::ElementPtr;
using encoding::PadPtr;

using gst::ref_element;

// The request pads a consumer holds on its source's tees.
struct TeeLinks {
  ElementPtr video_tee;
  PadPtr video_pad;
  ElementPtr audio_tee;
  PadPtr audio_pad;

  // Hands both pads to the idle-pad release (the tee gets them back at its
  // next idle moment).
  void release_when_idle();
};

// Refuses a consumer id that a source of another kind holds: "<tag> consumer
// <id> already exists on source <source>". Ids are unique in the whole worker.
Result<void> refuse_id_of_other_kind(const std::string& id, std::string_view kind, std::string_view tag);

// The tee pads a DeckLink playout attachment holds, as a consumer records
// them (new references; the attachment keeps its own).
TeeLinks links_of(const output_consumer::DecklinkAttachment& attachment);

// Requests a "src_%u" pad of `tee` and links it to `sink`; `no_pad` is the
// error when the tee gives none.
Result<PadPtr> link_tee_pad(GstElement* tee, GstPad* sink, const std::string& no_pad);

// Adds `bin` to `pipeline` and brings it to the pipeline's state. On failure
// the bin is taken out again and the error is "<sync_error>: <reason>".
Result<void> add_and_sync(GstElement* pipeline, GstElement* bin, const std::string& sync_error);

// Puts an output bin (SRT or NDI) into a playing source pipeline and links
// the tees to its inputs; the audio input only when there is one. On failure
// nothing stays: pads are released and the bin is torn down in the
// background.
struct OutputBinLinks {
  std::string sync_error;       // first words of a failed state sync
  std::string video_pad_error;  // when the video tee gives no pad
  std::string audio_pad_error;  // when the audio tee gives no pad
  std::string tag;              // area tag of the background teardown
};
Result<TeeLinks> attach_output_bin(const std::string& consumer_id, GstElement* pipeline, GstElement* bin,
                                   GstElement* video_tee, GstPad* video_sink, GstElement* audio_tee,
                                   GstPad* audio_sink, const OutputBinLinks& texts);

// The local RTP feed of a consumer: H.264 to the video port and, with an
// audio port, Opus to the audio port. The owner sets the log tag and the
// shape: NDI feeds take the source's format as it is; AJA and DeckLink feeds
// convert it first; NDI and DeckLink queues drop their oldest buffer when full.
enum class FeedOwner { Ndi, Aja, DeckLink };
struct RtpFeedRequest {
  FeedOwner owner = FeedOwner::Ndi;
  std::string consumer_id;
  std::string host = "127.0.0.1";
  std::uint16_t video_port = 0;
  std::optional<std::uint16_t> audio_port;  // none: no audio branch
  std::optional<std::uint32_t> ssrc;        // video; audio gets ssrc + 1
  std::optional<std::uint32_t> width, height, framerate;
  std::uint64_t bitrate_bps = 2500000;
  // Caps fields imposed on what the video encoder takes (its sink pad's
  // CAPS events are rewritten), e.g. the requested colorimetry.
  std::optional<std::string> encoder_input_caps;
};
struct RtpFeed {
  ElementPtr video_bin;  // "consumer_bin_" + id
  ElementPtr audio_bin;  // "consumer_audio_bin_" + id, or null
  TeeLinks links;
};
// The ports of a feed: "targetPort" (with "audioPort") when given, else the
// next two values of the owner's port counter, which advances by 2. Returns
// the audio port the reply names; the request carries it only when the
// consumer takes audio.
std::optional<std::uint16_t> take_feed_ports(RtpFeedRequest& req, std::optional<std::uint16_t> target_port,
                                             std::optional<std::uint16_t> audio_port, bool needs_audio,
                                             std::uint16_t& port_counter);
// The encoding keys of a feed: "ssrc", "width", "height", "framerate" and
// "bitrate" (kbit/s, 2500 when absent).
void set_feed_encoding(RtpFeedRequest& req, std::optional<std::uint64_t> ssrc, std::optional<std::uint32_t> width,
                       std::optional<std::uint32_t> height, std::optional<std::uint32_t> framerate,
                       std::optional<std::uint64_t> bitrate_kbps);
// Builds the bins, adds them to `pipeline`, brings them to its state and only
// then links the tees to them. On failure what was added is taken out again.
Result<RtpFeed> attach_rtp_feed(GstElement* pipeline, GstElement* video_tee, GstElement* audio_tee,
                                const RtpFeedRequest& r);
// Takes a feed out of its pipeline at once (pads released, bins to NULL).
void remove_rtp_feed(GstElement* pipeline, RtpFeed& feed);

// How an input's SRT output command names and defaults its keys.
// How a family's consumer commands name and default their SRT output keys;
// anything but JSON true or false in "includeAudio" counts as its default.
using SrtKeyDialect = output_consumer::SrtOutputKeyRules;
// The dialect of the capture-card inputs (AJA taps, DeckLink captures):
// "srtPassphrase", "bitrate" in kbit/s (6000 by default), "tcFpsHint",
// "masteringDisplay" and "maxCll", audio unless "includeAudio" is false,
// "preferredEncoder" "auto" and "hdrMode" "none" as absent, the colour
// checked before anything else.
SrtKeyDialect card_srt_keys();
// The SRT output settings of a consumer command ("srtUrl" required), read by
// output_consumer::read_srt_output_keys in this dialect.
Result<output_consumer::SrtOutputParams> read_srt_output_keys(const Params& p, const std::string& consumer_id,
                                                              const std::string& tag, const SrtKeyDialect& d);

// "Some(7)" / "None" and "Some(\"4:2:2\")" / "None", as the logs write
// optional values.
std::string some_text(const std::optional<std::string>& v);

// The SRT output bin of a consumer joining a running live source: its
// frame-rate probe is installed under `fps_label`, and its sink does not
// preroll (an async sink would hold the source's tees until its first
// buffer, taking every other output of the source with it).
Result<output_consumer::SrtOutputBin> build_joining_srt_output(const output_consumer::SrtOutputParams& out,
                                                               const std::string& fps_label);
// The same for a capture card's consumer, with the line the card owners log
// for it ("[native-worker] <owner> Adding SRT consumer … to device …").
Result<output_consumer::SrtOutputBin> build_card_srt_output(const output_consumer::SrtOutputParams& out,
                                                            std::string_view owner, const std::string& id,
                                                            std::uint32_t device);

}  // namespace zentor::inputs
