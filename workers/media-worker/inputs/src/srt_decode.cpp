#include "srt_decode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "zentor/core/log.h"
#include "zentor/gst_segment.h"

namespace zentor::srt_source {

namespace {

constexpr int kSilenceRate = 48000;
constexpr int kSilenceChannels = 2;
constexpr std::size_t kSilenceFrameBytes = sizeof(float) * kSilenceChannels;
// A picture later than this after the silence's end starts the silence over
// at the picture instead of filling the gap.
constexpr GstClockTime kSilenceRestartGap = GST_SECOND;

bool is_annex_b_video(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return false;
  bool yes = false;
  if (gst_caps_get_size(caps) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    yes = gst_structure_has_name(s, "video/x-h264") || gst_structure_has_name(s, "video/x-h265");
  }
  gst_caps_unref(caps);
  return yes;
}

GstPadProbeReturn trim_probe(GstPad* pad, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf || !is_annex_b_video(pad)) return GST_PAD_PROBE_OK;
  GstMapInfo map;
  if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  const std::size_t size = map.size;
  const std::size_t zeros = trailing_zero_bytes({map.data, map.size});
  gst_buffer_unmap(buf, &map);
  if (zeros == 0 || zeros == size) return GST_PAD_PROBE_OK;
  buf = gst_buffer_make_writable(buf);
  gst_buffer_resize(buf, 0, static_cast<gssize>(size - zeros));
  GST_PAD_PROBE_INFO_DATA(info) = buf;
  return GST_PAD_PROBE_OK;
}

void on_demux_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (!g_str_has_prefix(GST_PAD_NAME(pad), "video")) {
    (*static_cast<std::shared_ptr<SoundDemand>*>(data))->gate_stream(pad);
    return;
  }
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, trim_probe, nullptr, nullptr);
}

GstPadProbeReturn timeline_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf) return GST_PAD_PROBE_OK;
  std::optional<std::uint64_t> pts;
  {
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    pts = first_pes_pts({map.data, map.size});
    gst_buffer_unmap(buf, &map);
  }
  const bool marked = GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT);
  const bool keep = static_cast<DemuxInput*>(data)->keep_discont(GST_BUFFER_PTS(buf), marked, pts);
  if (keep == marked) return GST_PAD_PROBE_OK;
  buf = gst_buffer_make_writable(buf);
  if (keep) {
    GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
  } else {
    GST_BUFFER_FLAG_UNSET(buf, GST_BUFFER_FLAG_DISCONT);
  }
  GST_PAD_PROBE_INFO_DATA(info) = buf;
  return GST_PAD_PROBE_OK;
}

bool is_decoder(GstElementFactory* f, const char* media) {
  const gchar* klass = gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS);
  return klass && std::strstr(klass, "Decoder") && std::strstr(klass, media);
}

struct Demands {
  std::shared_ptr<PictureDemand> pictures;
  std::shared_ptr<SoundDemand> sound;
};

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* f = gst_element_get_factory(element);
  if (!f) return;
  const auto& demands = *static_cast<Demands*>(data);
  if (is_decoder(f, "Video")) {
    demands.pictures->gate_decoder(element);
    return;
  }
  if (is_decoder(f, "Audio")) {
    demands.sound->watch_decoder(element);
    return;
  }
  if (std::strcmp(GST_OBJECT_NAME(f), "tsdemux") != 0) return;
  g_object_set(element, "ignore-pcr", TRUE, nullptr);
  g_signal_connect_data(element, "pad-added", G_CALLBACK(on_demux_pad_added),
                        new std::shared_ptr<SoundDemand>(demands.sound),
                        [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<SoundDemand>*>(d); },
                        GConnectFlags(0));
  if (GstPad* sink = gst_element_get_static_pad(element, "sink")) {
    gst_pad_add_probe(sink, GST_PAD_PROBE_TYPE_BUFFER, timeline_probe, new DemuxInput(),
                      [](gpointer d) { delete static_cast<DemuxInput*>(d); });
    gst_object_unref(sink);
  }
}

}  // namespace

void configure_decoder(GstElement* decodebin, std::shared_ptr<PictureDemand> demand,
                       std::shared_ptr<SoundDemand> sound) {
  g_signal_connect_data(decodebin, "deep-element-added", G_CALLBACK(on_element_added),
                        new Demands{std::move(demand), std::move(sound)},
                        [](gpointer d, GClosure*) { delete static_cast<Demands*>(d); }, GConnectFlags(0));
}

namespace {

// The pads the tee has now are the keep-alive branches; every pad requested
// later belongs to an output and counts in `takers`.
void count_takers(GstElement* tee, const std::shared_ptr<std::atomic<int>>& takers) {
  using Shared = std::shared_ptr<std::atomic<int>>;
  auto release = [](gpointer d, GClosure*) { delete static_cast<Shared*>(d); };
  g_signal_connect_data(tee, "pad-added", G_CALLBACK(+[](GstElement*, GstPad*, gpointer d) {
                          (*static_cast<Shared*>(d))->fetch_add(1);
                        }),
                        new Shared(takers), release, GConnectFlags(0));
  g_signal_connect_data(tee, "pad-removed", G_CALLBACK(+[](GstElement*, GstPad*, gpointer d) {
                          (*static_cast<Shared*>(d))->fetch_sub(1);
                        }),
                        new Shared(takers), release, GConnectFlags(0));
}

// A gate on a decoder's pads: `in` sees what goes in (buffers, downstream
// events and flushes), `out` the decoder's buffers; both are given `probe`,
// which lives as long as the pads keep them.
template <typename Probe, typename In, typename Out>
void probe_decoder(GstElement* decoder, const std::shared_ptr<Probe>& probe, In, Out) {
  static_assert(std::is_empty_v<In> && std::is_empty_v<Out>, "captureless callables");
  GstPad* sink = gst_element_get_static_pad(decoder, "sink");
  GstPad* src = gst_element_get_static_pad(decoder, "src");
  if (sink && src) {
    using Shared = std::shared_ptr<Probe>;
    auto release = [](gpointer d) { delete static_cast<Shared*>(d); };
    gst_pad_add_probe(
        sink, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                           GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        [](GstPad* pad, GstPadProbeInfo* info, gpointer d) { return In{}(pad, info, **static_cast<Shared*>(d)); },
        new Shared(probe), release);
    gst_pad_add_probe(
        src, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo* info, gpointer d) { return Out{}(pad, info, **static_cast<Shared*>(d)); },
        new Shared(probe), release);
  }
  if (sink) gst_object_unref(sink);
  if (src) gst_object_unref(src);
}

}  // namespace

// ---- Picture demand ----------------------------------------------------------------

void PictureDemand::watch_tee(GstElement* tee) { count_takers(tee, takers_); }

PictureDemand::Gate::~Gate() { drop_held(); }

void PictureDemand::Gate::drop_held() {
  for (GstBuffer* b : held) gst_buffer_unref(b);
  held.clear();
  held_bytes = 0;
}

bool PictureDemand::Gate::on_picture(GstBuffer** buffer, bool wanted,
                                     const std::function<void(GstBuffer*)>& replay) {
  if (replaying) return true;  // a held picture on its way to the decoder
  const bool key = !GST_BUFFER_FLAG_IS_SET(*buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  const std::optional<GstClockTime> pts =
      GST_BUFFER_PTS_IS_VALID(*buffer) ? std::optional(GST_BUFFER_PTS(*buffer)) : std::nullopt;
  std::unique_lock lock(mu_);
  if (wanted && !was_wanted_) {
    // What the decoder still holds of the pictures it got for nobody is
    // older than the stream the new output joins: it is not shown.
    unshown_.insert(unshown_.end(), fed_unwanted_.begin(), fed_unwanted_.end());
    fed_unwanted_.clear();
    awaiting_.reset();
  }
  was_wanted_ = wanted;
  // Fed to the decoder for nobody.
  auto unwanted = [&] {
    if (!wanted && pts) fed_unwanted_.push_back(*pts);
    return true;
  };
  if (key) {
    // A key frame needs nothing before it. A break among the pictures
    // skipped since the last one is still a break for the decoder.
    const bool broke = std::any_of(held.begin(), held.end(),
                                   [](GstBuffer* b) { return GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT); });
    drop_held();
    until_key = false;
    // A decoder that reorders gives a picture out only after the next one
    // came in: it gets the pictures after the key frame until the key
    // frame's own picture is out.
    if (!wanted) awaiting_ = pts;
    if (broke && !GST_BUFFER_FLAG_IS_SET(*buffer, GST_BUFFER_FLAG_DISCONT)) {
      *buffer = gst_buffer_make_writable(*buffer);
      GST_BUFFER_FLAG_SET(*buffer, GST_BUFFER_FLAG_DISCONT);
    }
    return unwanted();
  }
  if (!wanted && (awaiting_ || until_key)) return unwanted();
  const std::size_t size = gst_buffer_get_size(*buffer);
  if (!wanted && held_bytes + size <= kMaxHeldBytes) {
    held.push_back(gst_buffer_ref(*buffer));
    held_bytes += size;
    return false;
  }
  // The decoder catches up on the held pictures first (too many to hold:
  // it decodes on until the next key frame).
  if (!wanted) until_key = true;
  for (GstBuffer* b : held) {
    if (GST_BUFFER_PTS_IS_VALID(b)) unshown_.push_back(GST_BUFFER_PTS(b));
  }
  lock.unlock();
  replaying = true;
  for (GstBuffer* b : held) {
    b = gst_buffer_make_writable(b);
    GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DECODE_ONLY);
    replay(b);
  }
  replaying = false;
  held.clear();
  held_bytes = 0;
  lock.lock();
  return unwanted();
}

void PictureDemand::Gate::forget_decoder() {
  std::lock_guard lock(mu_);
  unshown_.clear();
  fed_unwanted_.clear();
  awaiting_.reset();
}

bool PictureDemand::Gate::on_decoded(GstBuffer* buffer) {
  if (!GST_BUFFER_PTS_IS_VALID(buffer)) return true;
  const GstClockTime pts = GST_BUFFER_PTS(buffer);
  std::lock_guard lock(mu_);
  if (awaiting_ == pts) awaiting_.reset();
  // Whatever a decoder never gave out (a picture it could not decode) is
  // forgotten once the stream is well past it.
  auto gone = [pts](GstClockTime t) { return t == pts || t + kForgetNs < pts; };
  fed_unwanted_.erase(std::remove_if(fed_unwanted_.begin(), fed_unwanted_.end(), gone), fed_unwanted_.end());
  auto it = std::find(unshown_.begin(), unshown_.end(), pts);
  const bool shown = it == unshown_.end();
  if (!shown) unshown_.erase(it);
  unshown_.erase(std::remove_if(unshown_.begin(), unshown_.end(), gone), unshown_.end());
  return shown;
}

void PictureDemand::gate_decoder(GstElement* decoder) {
  struct Probe {
    explicit Probe(std::shared_ptr<PictureDemand> d) : demand(std::move(d)) {}
    std::shared_ptr<PictureDemand> demand;
    Gate gate;
  };
  probe_decoder(
      decoder, std::make_shared<Probe>(shared_from_this()),
      [](GstPad* pad, GstPadProbeInfo* info, Probe& p) {
        if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
          GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
          if (!ev) return GST_PAD_PROBE_OK;
          // Held pictures belong to the stream as it was: a new stream,
          // segment or caps, or a flush, ends what they could be decoded
          // into.
          switch (GST_EVENT_TYPE(ev)) {
            case GST_EVENT_FLUSH_STOP:
              // The decoder lets go of everything it held.
              if (!p.gate.replaying) p.gate.forget_decoder();
              [[fallthrough]];
            case GST_EVENT_STREAM_START:
            case GST_EVENT_CAPS:
            case GST_EVENT_SEGMENT:
            case GST_EVENT_EOS:
              if (!p.gate.replaying) p.gate.drop_held();
              break;
            default:
              break;
          }
          return GST_PAD_PROBE_OK;
        }
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        if (!buf) return GST_PAD_PROBE_OK;
        const bool pass = p.gate.on_picture(&buf, p.demand->wanted(), [pad](GstBuffer* held) {
          (void)gst_pad_chain(pad, held);
        });
        GST_PAD_PROBE_INFO_DATA(info) = buf;
        return pass ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
      },
      [](GstPad*, GstPadProbeInfo* info, Probe& p) {
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        return !buf || p.gate.on_decoded(buf) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
      });
}

// ---- Sound demand ------------------------------------------------------------------

void SoundDemand::watch_tee(GstElement* tee) { count_takers(tee, takers_); }

bool SoundDemand::Gate::on_frame(bool wanted, GstClockTime pts, bool* discont) {
  std::lock_guard lock(mu_);
  *discont = false;
  if (!wanted && !need_output_) {
    skipped_ = true;
    return false;
  }
  if (!wanted) {
    const bool soon = GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(last_probe_) && pts >= last_probe_ &&
                      pts < last_probe_ + kProbeEvery;
    if (probes_ >= kProbeFrames && soon) {
      skipped_ = true;
      return false;
    }
    ++probes_;
    last_probe_ = pts;
  }
  if (skipped_) {
    skipped_ = false;
    restart_ = true;
    resume_pts_ = pts;
    stale_left_ = kMaxStale;
    *discont = true;
  }
  return true;
}

SoundDemand::Gate::Out SoundDemand::Gate::on_decoded(bool discont, GstClockTime pts) {
  std::lock_guard lock(mu_);
  need_output_ = false;
  if (!restart_) return Out::kPass;
  if (GST_CLOCK_TIME_IS_VALID(resume_pts_) && GST_CLOCK_TIME_IS_VALID(pts)) {
    if (pts < resume_pts_ && stale_left_ > 0) {
      --stale_left_;
      return Out::kDrop;
    }
  } else if (!discont) {
    // Without timestamps the decoder's break mark tells the live sound.
    return Out::kPass;
  }
  restart_ = false;
  return Out::kSegment;
}

void SoundDemand::Gate::on_new_stream() {
  std::lock_guard lock(mu_);
  need_output_ = true;
  resume_pts_ = GST_CLOCK_TIME_NONE;  // another timeline: only the break mark tells
  probes_ = 0;
  last_probe_ = GST_CLOCK_TIME_NONE;
}

std::shared_ptr<SoundDemand::Gate> SoundDemand::gate_for(const std::string& stream_id, guint group, bool demuxer) {
  std::lock_guard lock(mu_);
  auto& stream = gates_[stream_id];
  if (stream.gate && stream.group == group) return stream.gate;
  if (stream.gate && !demuxer) return std::make_shared<Gate>();
  stream = {group, std::make_shared<Gate>()};
  return stream.gate;
}

namespace {

// What a probe of one pad knows of its stream. Events and buffers of a pad
// come on its streaming thread, flushes may come on another.
struct StreamProbe {
  // `demuxer`: on a pad of the demuxer, which is audio when its caps say so.
  explicit StreamProbe(std::shared_ptr<SoundDemand> d, bool on_demuxer)
      : demand(std::move(d)), demuxer(on_demuxer), audio(!on_demuxer) {}
  std::shared_ptr<SoundDemand> demand;
  const bool demuxer;
  std::mutex mu;
  std::shared_ptr<SoundDemand::Gate> gate;  // none until the stream is known as audio
  std::string stream_id;
  guint group = 0;
  bool audio;

  std::shared_ptr<SoundDemand::Gate> current() {
    std::lock_guard lock(mu);
    return gate;
  }
  // A stream id and caps, either of them possibly unknown: the gate of the
  // stream now on the pad.
  std::shared_ptr<SoundDemand::Gate> learn(GstEvent* stream_start, GstCaps* caps) {
    std::lock_guard lock(mu);
    if (stream_start) {
      const gchar* id = nullptr;
      gst_event_parse_stream_start(stream_start, &id);
      stream_id = id ? id : "";
      if (!gst_event_parse_group_id(stream_start, &group)) group = 0;
    }
    if (caps && gst_caps_get_size(caps) > 0) {
      audio = g_str_has_prefix(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/");
    }
    // The gate stays the same for new caps within the stream.
    if (!audio || stream_id.empty()) {
      gate = nullptr;
    } else if (stream_start || !gate) {
      gate = demand->gate_for(stream_id, group, demuxer);
    }
    return gate;
  }
  std::shared_ptr<SoundDemand::Gate> learn(GstEvent* ev) {
    GstCaps* caps = nullptr;
    if (GST_EVENT_TYPE(ev) == GST_EVENT_CAPS) gst_event_parse_caps(ev, &caps);
    return learn(GST_EVENT_TYPE(ev) == GST_EVENT_STREAM_START ? ev : nullptr, caps);
  }
};

template <typename Fn>
void add_stream_probe(GstPad* pad, GstPadProbeType mask, std::shared_ptr<StreamProbe> probe, Fn) {
  static_assert(std::is_empty_v<Fn>, "captureless callable");
  using Shared = std::shared_ptr<StreamProbe>;
  gst_pad_add_probe(
      pad, mask,
      [](GstPad* p, GstPadProbeInfo* info, gpointer d) { return Fn{}(p, info, **static_cast<Shared*>(d)); },
      new Shared(std::move(probe)), [](gpointer d) { delete static_cast<Shared*>(d); });
}

}  // namespace

void SoundDemand::gate_stream(GstPad* demux_pad) {
  auto probe = std::make_shared<StreamProbe>(shared_from_this(), true);
  // What the demuxer set on the pad before adding it.
  {
    GstEvent* start = gst_pad_get_sticky_event(demux_pad, GST_EVENT_STREAM_START, 0);
    GstCaps* caps = gst_pad_get_current_caps(demux_pad);
    probe->learn(start, caps);
    if (start) gst_event_unref(start);
    if (caps) gst_caps_unref(caps);
  }
  add_stream_probe(
      demux_pad,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                                   GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      std::move(probe), [](GstPad*, GstPadProbeInfo* info, StreamProbe& p) {
        if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
          GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
          if (!ev) return GST_PAD_PROBE_OK;
          std::shared_ptr<Gate> gate;
          switch (GST_EVENT_TYPE(ev)) {
            case GST_EVENT_STREAM_START:
            case GST_EVENT_CAPS:
              gate = p.learn(ev);
              break;
            case GST_EVENT_FLUSH_STOP:
              gate = p.current();
              break;
            default:
              break;
          }
          // A new stream, new caps or a flush: the decoder gets frames until
          // it has given one out.
          if (gate) gate->on_new_stream();
          return GST_PAD_PROBE_OK;
        }
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        auto gate = p.current();
        if (!buf || !gate) return GST_PAD_PROBE_OK;
        bool discont = false;
        if (!gate->on_frame(p.demand->wanted(), GST_BUFFER_PTS(buf), &discont)) return GST_PAD_PROBE_DROP;
        if (discont && !GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT)) {
          buf = gst_buffer_make_writable(buf);
          GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DISCONT);
          GST_PAD_PROBE_INFO_DATA(info) = buf;
        }
        return GST_PAD_PROBE_OK;
      });
}

void SoundDemand::watch_decoder(GstElement* decoder) {
  GstPad* src = gst_element_get_static_pad(decoder, "src");
  if (!src) return;
  add_stream_probe(
      src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      std::make_shared<StreamProbe>(shared_from_this(), false), [](GstPad* pad, GstPadProbeInfo* info, StreamProbe& p) {
        if (!(info->type & GST_PAD_PROBE_TYPE_BUFFER)) {
          GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
          if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_STREAM_START) p.learn(ev);
          return GST_PAD_PROBE_OK;
        }
        GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
        auto gate = p.current();
        if (!buf || !gate) return GST_PAD_PROBE_OK;
        const auto out = gate->on_decoded(GST_BUFFER_FLAG_IS_SET(buf, GST_BUFFER_FLAG_DISCONT), GST_BUFFER_PTS(buf));
        if (out == Gate::Out::kDrop) return GST_PAD_PROBE_DROP;
        if (out == Gate::Out::kPass) return GST_PAD_PROBE_OK;
        // A new copy: the pad sends a sticky event on only when it changed.
        if (GstEvent* segment = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
          GstEvent* again = gst_event_copy(segment);
          gst_event_unref(segment);
          (void)gst_pad_push_event(pad, again);
        }
        return GST_PAD_PROBE_OK;
      });
  gst_object_unref(src);
}

std::optional<unsigned> stream_pid(GstPad* pad) {
  gchar* sid = gst_pad_get_stream_id(pad);
  if (!sid) return std::nullopt;
  std::optional<unsigned> pid;
  const char* slash = std::strrchr(sid, '/');
  const char* hex = slash ? slash + 1 : nullptr;
  if (hex && std::strlen(hex) == 8 && std::all_of(hex, hex + 8, [](char c) { return g_ascii_isxdigit(c) != 0; })) {
    pid = static_cast<unsigned>(std::strtoul(hex, nullptr, 16));
  }
  g_free(sid);
  return pid;
}

bool audio_stream_comes_first(std::optional<unsigned> candidate, std::optional<unsigned> linked) {
  return candidate && (!linked || *candidate < *linked);
}

std::optional<std::uint64_t> first_pes_pts(std::span<const std::uint8_t> data) {
  constexpr std::size_t kPacket = 188;
  for (std::size_t off = 0; off + kPacket <= data.size(); off += kPacket) {
    const std::uint8_t* p = data.data() + off;
    if (p[0] != 0x47) return std::nullopt;  // not packet-aligned data
    if (!(p[1] & 0x40)) continue;           // no payload unit starts here
    const unsigned control = (p[3] >> 4) & 3;
    if (!(control & 1)) continue;  // no payload
    std::size_t at = 4;
    if (control & 2) at += 1 + p[4];
    if (at + 14 > kPacket) continue;
    const std::uint8_t* pes = p + at;
    if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1) continue;  // a table, not a PES
    if ((pes[6] & 0xC0) != 0x80 || !(pes[7] & 0x80)) continue;  // no timestamp
    const std::uint8_t* t = pes + 9;
    return (static_cast<std::uint64_t>((t[0] >> 1) & 7) << 30) | (static_cast<std::uint64_t>(t[1]) << 22) |
           (static_cast<std::uint64_t>(t[2] >> 1) << 15) | (static_cast<std::uint64_t>(t[3]) << 7) | (t[4] >> 1);
  }
  return std::nullopt;
}

bool PesTimeline::follows(GstClockTime arrival, std::uint64_t pts) {
  constexpr std::int64_t kWrap = std::int64_t{1} << 33;
  // Unwrapped against the last timestamp: the nearest value with these low
  // 33 bits.
  std::int64_t delta = (static_cast<std::int64_t>(pts) - last_pts_) % kWrap;
  if (delta < 0) delta += kWrap;
  if (delta >= kWrap / 2) delta -= kWrap;
  const std::int64_t unwrapped = anchor_time_ ? last_pts_ + delta : static_cast<std::int64_t>(pts);
  last_pts_ = unwrapped;
  if (anchor_time_ && GST_CLOCK_TIME_IS_VALID(arrival)) {
    const std::int64_t since = (unwrapped - anchor_pts_) * 100'000 / 9;  // 90 kHz to ns
    const std::int64_t expected = static_cast<std::int64_t>(*anchor_time_) + since;
    const std::int64_t late = static_cast<std::int64_t>(arrival) - expected;
    if (late < 0 && -late <= kNewTimelineNs) {
      // The earliest arrival so far: the anchor, so that a sender whose
      // clock runs fast stays within reach for as long as it sends.
      anchor_time_ = arrival;
      anchor_pts_ = unwrapped;
    }
    if (std::llabs(late) <= kNewTimelineNs) return true;
  } else if (anchor_time_) {
    return true;  // nothing to judge by
  }
  anchor_time_ = GST_CLOCK_TIME_IS_VALID(arrival) ? arrival : 0;
  anchor_pts_ = unwrapped;
  return false;
}

bool DemuxInput::keep_discont(GstClockTime arrival, bool discont, std::optional<std::uint64_t> pts) {
  if (discont) pending_ = true;
  if (!pts) return false;
  const bool follows = timeline_.follows(arrival, *pts);
  const bool mark = pending_ && !follows;
  pending_ = false;
  return mark;
}

std::size_t trailing_zero_bytes(std::span<const std::uint8_t> data) {
  std::size_t n = 0;
  while (n < data.size() && data[data.size() - 1 - n] == 0) ++n;
  return n;
}

// ---- Clock drift -------------------------------------------------------------------

void ClockDriftFollower::observe(std::int64_t arrival_ns, std::int64_t picture_ns, bool after_break) {
  const std::int64_t lateness = arrival_ns - picture_ns;
  std::lock_guard lock(mu_);
  if (!last_arrival_ || arrival_ns > *last_arrival_) {
    // Slewed towards the target by the clock time that passed.
    if (last_arrival_) {
      const std::int64_t room = (arrival_ns - *last_arrival_) * kSlewPerSecondNs / 1'000'000'000;
      correction_ += std::clamp(target_ - correction_, -room, room);
    }
    last_arrival_ = arrival_ns;
  }
  if (after_break && window_start_) {
    // What came before the break is the reference when there is none yet;
    // a part of a window says too little to move a reference there is.
    if (!reference_) reference_ = window_min_;
    window_start_.reset();
  }
  if (!window_start_ || arrival_ns < *window_start_) {
    window_start_ = arrival_ns;
    window_min_ = lateness;
    break_window_ = after_break;
    return;
  }
  window_min_ = std::min(window_min_, lateness);
  if (arrival_ns - *window_start_ < (break_window_ ? kBreakWindowNs : kWindowNs)) return;
  if (!reference_) {
    reference_ = window_min_;
  } else {
    const std::int64_t drift = window_min_ - *reference_;
    if (std::llabs(drift - target_) > kNewTimelineNs) {
      *reference_ += drift - target_;  // a new timeline keeps the current correction
    } else if (break_window_ && std::llabs(drift - correction_) > kJumpNs) {
      target_ = correction_ = drift;  // re-timed at the break: followed at once
    } else {
      target_ = drift;
    }
  }
  window_start_ = arrival_ns;
  window_min_ = lateness;
  break_window_ = false;
}

std::int64_t ClockDriftFollower::correction() const {
  std::lock_guard lock(mu_);
  return correction_;
}

// ---- Silence -------------------------------------------------------------------

SilenceFeeder::SilenceFeeder(std::string source_id, GstElement* pipeline, GstElement* audio_in)
    : source_id_(std::move(source_id)), pipeline_(pipeline), audio_in_(audio_in) {}

SilenceFeeder::~SilenceFeeder() {
  if (appsrc_) gst_object_unref(appsrc_);
}

bool SilenceFeeder::active() const {
  std::lock_guard lock(mu_);
  return appsrc_ != nullptr;
}

void SilenceFeeder::on_no_more_pads() {
  GstPad* sink = gst_element_get_static_pad(audio_in_, "sink");
  if (!sink) return;
  const bool linked = gst_pad_is_linked(sink);
  std::lock_guard lock(mu_);
  if (linked || appsrc_) {
    gst_object_unref(sink);
    return;
  }
  GstElement* src = gst_element_factory_make("appsrc", "srt-silence-src");
  if (!src) {
    gst_object_unref(sink);
    log::linef("[native-worker] [SRT-SRC] {} no appsrc: outputs with audio wait for audio", source_id_);
    return;
  }
  GstCaps* caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING,
                                      "interleaved", "rate", G_TYPE_INT, kSilenceRate, "channels", G_TYPE_INT,
                                      kSilenceChannels, nullptr);
  g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", FALSE, nullptr);
  gst_caps_unref(caps);
  gst_object_ref(src);
  gst_bin_add(GST_BIN(pipeline_), src);
  GstPad* srcpad = gst_element_get_static_pad(src, "src");
  const bool ok = srcpad && gst_pad_link(srcpad, sink) == GST_PAD_LINK_OK;
  if (srcpad) gst_object_unref(srcpad);
  gst_object_unref(sink);
  if (!ok || !gst_element_sync_state_with_parent(src)) {
    gst_element_set_state(src, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline_), src);
    gst_object_unref(src);
    log::linef("[native-worker] [SRT-SRC] {} silence source failed to start", source_id_);
    return;
  }
  appsrc_ = src;
  next_.reset();
  log::linef("[native-worker] [SRT-SRC] {} stream has no audio: outputs get silence", source_id_);
}

void SilenceFeeder::stop() {
  GstElement* src = nullptr;
  {
    std::lock_guard lock(mu_);
    std::swap(src, appsrc_);
    next_.reset();
  }
  if (!src) return;
  if (GstPad* srcpad = gst_element_get_static_pad(src, "src")) {
    if (GstPad* peer = gst_pad_get_peer(srcpad)) {
      gst_pad_unlink(srcpad, peer);
      gst_object_unref(peer);
    }
    gst_object_unref(srcpad);
  }
  gst_element_set_state(src, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(pipeline_), src);
  gst_object_unref(src);
  log::linef("[native-worker] [SRT-SRC] {} audio appeared: silence stopped", source_id_);
}

void SilenceFeeder::on_video(GstPad* pad, GstBuffer* buffer) {
  auto rt = gst::running_time(pad, GST_BUFFER_PTS(buffer));
  if (!rt) return;
  const GstClockTime start = *rt;
  const GstClockTime end = start + (GST_BUFFER_DURATION_IS_VALID(buffer) ? GST_BUFFER_DURATION(buffer) : 0);

  GstElement* src = nullptr;
  GstClockTime from = 0;
  {
    std::lock_guard lock(mu_);
    if (!appsrc_) return;
    // After a jump (a new stream, a long gap) the silence starts over at the
    // picture instead of filling the whole gap.
    if (!next_ || *next_ > end || start > *next_ + kSilenceRestartGap) next_ = start;
    if (end <= *next_) return;
    from = *next_;
    next_ = end;
    src = GST_ELEMENT(gst_object_ref(appsrc_));
  }
  // Sample-exact edges, so consecutive buffers leave no gaps.
  const auto first = gst_util_uint64_scale(from, kSilenceRate, GST_SECOND);
  const auto last = gst_util_uint64_scale(end, kSilenceRate, GST_SECOND);
  if (last > first) {
    const std::size_t frames = last - first;
    GstBuffer* out = gst_buffer_new_allocate(nullptr, frames * kSilenceFrameBytes, nullptr);
    gst_buffer_memset(out, 0, 0, frames * kSilenceFrameBytes);
    GST_BUFFER_PTS(out) = gst_util_uint64_scale(first, GST_SECOND, kSilenceRate);
    GST_BUFFER_DURATION(out) = gst_util_uint64_scale(last, GST_SECOND, kSilenceRate) - GST_BUFFER_PTS(out);
    GstFlowReturn ret = GST_FLOW_OK;
    g_signal_emit_by_name(src, "push-buffer", out, &ret);
    gst_buffer_unref(out);
  }
  gst_object_unref(src);
}

}  // namespace zentor::srt_source
