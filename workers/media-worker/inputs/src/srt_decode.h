// The decoding half of an SRT input: how the transport stream is demuxed
// and timed, and what feeds the audio tee when the stream has no audio.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zentor::srt_source {

// Sets up the demuxer that "srt-decode" creates for a transport stream:
// - timestamps come from the streams' own PTS, not from the arrival time of
//   the clock references. A sender that sends in bursts (ffmpeg's "-re -c
//   copy" does) makes the demuxer's arrival-based clock estimate wander for
//   seconds, and audio, which such senders interleave up to ~0.7 s after
//   the video of the same instant, was then stamped on another estimate
//   than its video: tens of milliseconds apart, and frames dropped while
//   the estimate settled. A sender restart is a new program: the demuxer
//   exposes new pads, which the input links in place of the old ones.
// - coded video is handed to the parsers without trailing zero bytes (see
//   trailing_zero_bytes).
// - lost data does not make the demuxer start over (see PesTimeline).
// - the video decoder gets whole pictures only while `demand` has a taker
//   (see PictureDemand); the demuxer's audio frames go on to the decoder's
//   queue, parser and decoder only while `sound` has one (see SoundDemand).
class PictureDemand;
class SoundDemand;
void configure_decoder(GstElement* decodebin, std::shared_ptr<PictureDemand> demand,
                       std::shared_ptr<SoundDemand> sound);

// Whether anything takes the input's decoded media. While only the
// keep-alive branches hang on the tees, decoding every picture is work
// nobody sees: the video decoder then gets each key frame, and the pictures
// after it only until the key frame's own picture is out (a decoder that
// reorders needs them for that), so the decoded caps are still read at
// every key frame, where a new stream shows. The pictures it does not get
// are held, not thrown away: when an output attaches, the decoder catches
// up on them (decoded, not shown) before the next picture, so the new
// output gets its first picture at once instead of at the next key frame;
// what the decoder still holds of the pictures it got for nobody is not
// shown either. Pass-through outputs take the coded stream and need none of
// it.
class PictureDemand : public std::enable_shared_from_this<PictureDemand> {
 public:
  // What the decoder may have to catch up on; beyond it the gate gives up
  // until the next key frame and the decoder gets every picture.
  static constexpr std::size_t kMaxHeldBytes = 32u * 1024u * 1024u;

  // Counts the request pads of the tees (beyond those that exist now, the
  // keep-alive branches) as takers. The tees live as long as the pipeline.
  void watch_tee(GstElement* tee);
  // Installs the gate on a video decoder's pads.
  void gate_decoder(GstElement* decoder);
  bool wanted() const { return takers_->load() > 0; }

  // What the gate does with the coded pictures on their way to the decoder
  // and with the decoder's pictures (exposed for tests).
  struct Gate {
    static constexpr GstClockTime kForgetNs = 60 * GST_SECOND;
    std::vector<GstBuffer*> held;  // one reference each, in decoding order
    std::size_t held_bytes = 0;
    bool until_key = false;  // gave up: every picture until the next key frame
    bool replaying = false;
    ~Gate();
    void drop_held();
    // One coded picture. True when `*buffer` goes on to the decoder (it may
    // be replaced by a writable copy); false when the gate keeps it. The
    // pictures held so far are first handed to `replay`, marked as not to
    // be shown, when the decoder needs them for this one.
    bool on_picture(GstBuffer** buffer, bool wanted, const std::function<void(GstBuffer*)>& replay);
    // One decoded picture: false when it is not to be shown (told by its
    // timestamp): one the decoder only caught up on, or one it got while
    // nobody wanted pictures and gives out after an output attached.
    bool on_decoded(GstBuffer* buffer);
    // The decoder was flushed: it gives out nothing it got before.
    void forget_decoder();

   private:
    std::mutex mu_;  // the decoder may give out its pictures on another thread
    bool was_wanted_ = false;
    std::vector<GstClockTime> unshown_;
    std::vector<GstClockTime> fed_unwanted_;    // not yet given out
    std::optional<GstClockTime> awaiting_;      // the key frame fed for nobody, until it is out
  };

 private:
  std::shared_ptr<std::atomic<int>> takers_ = std::make_shared<std::atomic<int>>(0);
};

// Whether anything takes the input's decoded sound: an output with audio
// holds a pad of the audio tee. Without one (pass-through outputs only, or
// outputs without audio) the demuxer's audio frames go no further than the
// demuxer (not into the decoder's queue, parser or decoder), except until
// the decoder has given out one of each new stream, so its decoded caps are
// known as before. When an output takes the sound again, the decoder starts
// over at the live frame (marked as a break), and its first frame after the
// pause goes out behind a fresh copy of the segment: the chain before the
// audio tee then starts its timeline over there instead of filling the
// whole pause with silence in one burst. The gate on a demuxer pad and the
// decoder of that stream meet by the stream id, which the queue, the parser
// and the decoder pass on unchanged.
class SoundDemand : public std::enable_shared_from_this<SoundDemand> {
 public:
  // Counts the pads the tee gets from now on (beyond the keep-alive
  // branch) as takers. The tee lives as long as the pipeline.
  void watch_tee(GstElement* tee);
  // Installs the gate on a pad of the demuxer; it holds back frames only
  // while the pad carries audio.
  void gate_stream(GstPad* demux_pad);
  // Tells the gate of the stream an audio decoder decodes what comes out.
  void watch_decoder(GstElement* decoder);
  bool wanted() const { return takers_->load() > 0; }

  // What the gate does with the coded frames on their way to the decoder
  // and with the decoder's frames (exposed for tests).
  class Gate {
   public:
    // What the parser and the decoder may still hold of the frames they got
    // before a pause, at most.
    static constexpr int kMaxStale = 8;
    // While nobody takes the sound, what the decoder gets of a new stream
    // until it has given out a frame: the first frames, then one a second
    // (frames that carry several coded frames pile up in the decoder's
    // queue and parser while the decoder is still being set up).
    static constexpr int kProbeFrames = 2;
    static constexpr GstClockTime kProbeEvery = GST_SECOND;
    enum class Out { kPass, kDrop, kSegment };
    // One coded frame (`pts` its timestamp, if any): true when it goes on
    // to the decoder, with `*discont` set when it is the first after frames
    // the decoder did not get.
    bool on_frame(bool wanted, GstClockTime pts, bool* discont);
    // One decoded frame (`discont`: the decoder marked it as a break): what
    // goes out. After a pause, what the parser and the decoder still held
    // from before it (earlier than the frame the pause ended with) is
    // dropped, and the segment goes out again before the first frame of
    // the live sound (told by the decoder's break mark when the frames
    // have no timestamps).
    Out on_decoded(bool discont, GstClockTime pts);
    // A new stream, new caps or a flush: the decoder gets frames until it
    // has given out one, whoever takes them.
    void on_new_stream();

   private:
    std::mutex mu_;  // the decoder may give out its frames on another thread
    bool need_output_ = true;
    bool skipped_ = false;  // frames were kept from the decoder since the last it got
    bool restart_ = false;  // the live sound after a pause is still to come out
    GstClockTime resume_pts_ = GST_CLOCK_TIME_NONE;  // where the pause ended
    int stale_left_ = 0;
    int probes_ = 0;  // frames passed for nobody since the new stream
    GstClockTime last_probe_ = GST_CLOCK_TIME_NONE;
  };

  // The gate of a stream: the demuxer's pad makes a new one for each new
  // group of streams (a sender restart is a new programme), and a decoder
  // finds the one of its own group. A decoder of an older group that still
  // gives out what it had gets a gate of its own, so the new stream's gate
  // waits for the new decoder's first frame.
  std::shared_ptr<Gate> gate_for(const std::string& stream_id, guint group, bool demuxer);

 private:
  std::shared_ptr<std::atomic<int>> takers_ = std::make_shared<std::atomic<int>>(0);
  std::mutex mu_;
  struct Stream {
    guint group = 0;
    std::shared_ptr<Gate> gate;
  };
  std::map<std::string, Stream> gates_;  // by stream id: the latest group's
};

// The zero bytes at the end of an Annex B buffer. They belong to no NAL unit
// (a NAL unit never ends with a zero byte), but some remuxers split the
// packetised stream inside the next access unit's four-byte start code; a
// parser then dates that next access unit by the buffer its first byte came
// in, one frame too early.
std::size_t trailing_zero_bytes(std::span<const std::uint8_t> data);

// The first PES timestamp (90 kHz) in transport-stream data of whole
// packets, when one of them starts a PES that carries one.
std::optional<std::uint64_t> first_pes_pts(std::span<const std::uint8_t> data);

// Whether data continues the stream's timeline. srtsrc marks the data after
// lost packets as a discontinuity, and the demuxer then starts over: it
// drops its timing anchor and times what follows by when it arrived, which
// after a gap is a burst of late retransmissions, so both streams would land
// some way off the source's own timeline (and off what came before). Within
// one timeline that mark is taken away: the demuxer notices the lost
// packets itself, stream by stream, and keeps its timing. A sender restart
// is a new timeline: its first PES timestamp is further than
// kNewTimelineNs from where its arrival puts it, and the mark goes on the
// data that carries it, so the demuxer starts over there.
class PesTimeline {
 public:
  static constexpr std::int64_t kNewTimelineNs = 4'000'000'000;
  // Data that arrived at `arrival` and whose first PES timestamp is `pts`
  // (90 kHz, 33 bits): false when it starts a new timeline (the first data
  // does), which is then followed. The timeline is anchored at the data that
  // arrived earliest for its timestamp.
  bool follows(GstClockTime arrival, std::uint64_t pts);

 private:
  std::optional<GstClockTime> anchor_time_;
  std::int64_t anchor_pts_ = 0;  // unwrapped
  std::int64_t last_pts_ = 0;    // unwrapped
};

// What the demuxer's input goes through: the discontinuity marks of one
// timeline are taken away, a new timeline gets one (PesTimeline).
class DemuxInput {
 public:
  // The flags a buffer keeps: `discont` as marked, `pts` its first PES
  // timestamp if any. Returns whether it goes on marked as a discontinuity.
  bool keep_discont(GstClockTime arrival, bool discont, std::optional<std::uint64_t> pts);

 private:
  PesTimeline timeline_;
  bool pending_ = false;  // a mark was taken away and no timestamp came since
};

// The elementary-stream PID of a decoded pad: the demuxer gives each stream
// the id "<upstream id>/<PID in 8 hex digits>", and the decoders keep it.
// Nothing when the pad has no such stream id.
std::optional<unsigned> stream_pid(GstPad* pad);

// Whether an audio stream the decoder exposes takes the audio chain from the
// one linked now: only when it comes first in the programme's PID order.
// The choice then does not depend on the order in which the decoder exposes
// its pads (after damage it re-creates them in any order).
bool audio_stream_comes_first(std::optional<unsigned> candidate, std::optional<unsigned> linked);

// Keeps an input's running time on the pipeline clock while the sender's
// clock runs a little faster or slower than ours (tens of parts per
// million: a good part of a second a day). The demuxer times the streams by
// their own PTS, so without this the pictures would drift away from the
// clock, which outputs that play to the clock (a card) and the timecode
// stamped from the clock notice. The follower watches how late each picture
// arrives after its running time, takes the earliest arrival of each
// ten-second window (bursty senders make single arrivals jumpy) and moves a
// correction, shared by audio and video so they stay together, towards the
// change of that earliest arrival since the first window, by at most a
// millisecond per second. A change of more than two seconds at once is a
// new timeline (a sender restart), not drift: it is taken as the new
// reference.
//
// A picture after a break in the stream (the decoder marks it as a
// discontinuity: data was lost, the demuxer started over) may come on
// another timing than the pictures before it: a demuxer that starts over
// times what follows by when it arrived. After a break the follower looks
// at a short window only, and a disagreement of more than kJumpNs with the
// correction is followed at once instead of slewed, so both streams are
// back on the timeline they had a second after the break.
class ClockDriftFollower {
 public:
  static constexpr std::int64_t kWindowNs = 10'000'000'000;
  static constexpr std::int64_t kBreakWindowNs = 1'000'000'000;
  static constexpr std::int64_t kSlewPerSecondNs = 1'000'000;
  static constexpr std::int64_t kJumpNs = 20'000'000;
  static constexpr std::int64_t kNewTimelineNs = 2'000'000'000;

  // One picture: the clock's running time when it arrived and its own;
  // `after_break` when it is the first after a discontinuity.
  void observe(std::int64_t arrival_ns, std::int64_t picture_ns, bool after_break = false);
  // Nanoseconds to add to the running time of both streams.
  std::int64_t correction() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::int64_t> reference_;  // earliest lateness of the first window
  std::optional<std::int64_t> window_start_;
  std::int64_t window_min_ = 0;
  std::int64_t target_ = 0;
  std::int64_t correction_ = 0;
  std::optional<std::int64_t> last_arrival_;
  bool break_window_ = false;  // the current window began at a break
};

// Stereo 48 kHz silence for an input without audio, so outputs that carry
// audio get a stream they can multiplex instead of waiting for audio that
// never comes. The silence follows the decoded video's running time, so it
// neither runs ahead of the picture nor lags behind it.
class SilenceFeeder {
 public:
  // `audio_in` is the first element of the audio chain before the audio tee;
  // both live as long as the pipeline.
  SilenceFeeder(std::string source_id, GstElement* pipeline, GstElement* audio_in);
  ~SilenceFeeder();
  SilenceFeeder(const SilenceFeeder&) = delete;
  SilenceFeeder& operator=(const SilenceFeeder&) = delete;

  // The decoder has exposed every stream it found: starts the silence when
  // none of them was audio.
  void on_no_more_pads();
  // A decoded audio stream is about to take the audio chain: the silence
  // leaves it.
  void stop();
  // Every decoded video frame: pushes the silence up to the end of the frame.
  void on_video(GstPad* pad, GstBuffer* buffer);
  bool active() const;

 private:
  std::string source_id_;
  GstElement* pipeline_;
  GstElement* audio_in_;
  mutable std::mutex mu_;
  GstElement* appsrc_ = nullptr;  // one reference while active
  std::optional<GstClockTime> next_;
};

}  // namespace zentor::srt_source
