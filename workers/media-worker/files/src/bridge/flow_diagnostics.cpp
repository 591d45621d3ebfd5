// Where frames stop while a file is paused, sought or looped: counting pad
// probes along a bridge pipeline and a poller that prints the flow through
// appsrcs, encoder, multiplexer and SRT sink every 2 s. Nothing here changes
// the media.
#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "freeze_shared.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/log.h"
#include "zentor/inputs/srt_stats.h"

namespace zentor::file_freeze_bridge {

namespace {

using namespace std::chrono_literals;

// Stands for "no timestamp seen yet" in last_pts_ms, so that a real timestamp of zero still prints
// as 0.000s and not as NONE.
constexpr std::uint64_t kNone = UINT64_MAX;

// Counters of one pad, written by its streaming thread and read by the poller. They are atomics,
// so the media path takes no lock, and they are shared between the probe and the poller, so either
// may go first.
struct Cells {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> last_pts_ms{kNone};
};
using CellsPtr = std::shared_ptr<Cells>;

struct Watched {
  std::string label;
  CellsPtr cells;
};

// Reads the timestamp once, so the test against kNone and the printed value agree even while a
// probe is storing a new one.
std::string time_text(const Cells& c) {
  std::uint64_t ms = c.last_pts_ms.load();
  if (ms == kNone) return "NONE";
  return fmt::format("{:.3f}s", static_cast<double>(ms) / 1000.0);
}

// Counts buffers (and keeps their PTS) passing `pad`, one by one or in
// buffer lists (as the muxer pushes them when it groups packets).
CellsPtr count_on(GstPad* pad, bool with_pts) {
  // A null pad gives cells that stay at zero. Callers can therefore pass the pad of an absent
  // element and the report still has counters to read.
  auto cells = std::make_shared<Cells>();
  if (!pad) return cells;
  struct Data {
    CellsPtr cells;
    bool pts;
    void seen(GstBuffer* b) {
      cells->count.fetch_add(1, std::memory_order_relaxed);
      // A buffer without a timestamp leaves the last known one in place. The division drops the
      // rest: 1 234 567 890 ns is kept as 1234 and printed as 1.234s.
      if (pts && b && GST_BUFFER_PTS_IS_VALID(b)) cells->last_pts_ms.store(GST_BUFFER_PTS(b) / GST_MSECOND);
    }
  };
  // The probe owns its Data and deletes it when it is removed or the pad goes away; the cells live
  // on while the poller holds them.
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo* info, gpointer p) {
        auto* d = static_cast<Data*>(p);
        // A list counts as the buffers in it: a list of seven packets adds seven, not one, so the
        // numbers stay comparable with pads that push single buffers.
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
          GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
          const guint n = list ? gst_buffer_list_length(list) : 0;
          for (guint i = 0; i < n; ++i) d->seen(gst_buffer_list_get(list, i));
        } else {
          d->seen(GST_PAD_PROBE_INFO_BUFFER(info));
        }
        return GST_PAD_PROBE_OK;
      },
      new Data{cells, with_pts}, [](gpointer p) { delete static_cast<Data*>(p); });
  return cells;
}

std::string opt_time(GstClockTime t) { return GST_CLOCK_TIME_IS_VALID(t) ? fmt::format("Some({})", t) : "None"; }

// The first three buffers and every SEGMENT at an encoder pad.
void encoder_probe(GstPad* pad, std::string label) {
  struct Data {
    std::string label;
    std::atomic<int> seen{0};
  };
  auto mask = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM);
  gst_pad_add_probe(
      pad, mask,
      [](GstPad*, GstPadProbeInfo* info, gpointer p) {
        auto* d = static_cast<Data*>(p);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
          GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
          // fetch_add returns the count before this buffer, so the values 0, 1 and 2 are logged
          // and later buffers pass silently.
          if (b && d->seen.fetch_add(1) < 3) {
            log::linef("[native-worker] [FLOW-ENC] {} buf pts={} dts={}", d->label, opt_time(GST_BUFFER_PTS(b)),
                       opt_time(GST_BUFFER_DTS(b)));
          }
          return GST_PAD_PROBE_OK;
        }
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (ev && GST_EVENT_TYPE(ev) == GST_EVENT_SEGMENT) {
          // The segment belongs to the event and is only borrowed here, so nothing is freed after
          // printing.
          const GstSegment* s = nullptr;
          gst_event_parse_segment(ev, &s);
          if (s) {
            log::linef("[native-worker] [FLOW-ENC] {} SEGMENT start={} base={} offset={} time={}", d->label, s->start,
                       s->base, s->offset, s->time);
          }
        }
        return GST_PAD_PROBE_OK;
      },
      new Data{std::move(label)}, [](gpointer p) { delete static_cast<Data*>(p); });
}

// Logs what a multiplexer input is told besides media: caps, segments, gaps and end of stream. The
// event is passed on in each case, and the label lives on the heap until the probe is removed.
void mux_event_probe(GstPad* pad, std::string label) {
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      [](GstPad*, GstPadProbeInfo* info, gpointer p) {
        const std::string& label = *static_cast<std::string*>(p);
        GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
        if (!ev) return GST_PAD_PROBE_OK;
        switch (GST_EVENT_TYPE(ev)) {
          case GST_EVENT_CAPS: {
            GstCaps* caps = nullptr;
            gst_event_parse_caps(ev, &caps);
            gst::CharPtr text(caps ? gst_caps_to_string(caps) : nullptr);
            std::string t = text ? text.get() : "";
            log::linef("[native-worker] [FLOW-MUXSEG] {} CAPS {}", label, t.substr(0, 90));
            break;
          }
          case GST_EVENT_SEGMENT: {
            const GstSegment* s = nullptr;
            gst_event_parse_segment(ev, &s);
            if (s) {
              log::linef("[native-worker] [FLOW-MUXSEG] {} SEGMENT start={} base={} time={} pos={}", label, s->start,
                         s->base, s->time, s->position);
            }
            break;
          }
          case GST_EVENT_GAP:
            log::linef("[native-worker] [FLOW-MUXSEG] {} GAP", label);
            break;
          case GST_EVENT_EOS:
            log::linef("[native-worker] [FLOW-MUXSEG] {} EOS", label);
            break;
          default:
            break;
        }
        return GST_PAD_PROBE_OK;
      },
      new std::string(std::move(label)), [](gpointer p) { delete static_cast<std::string*>(p); });
}

// "queue_cam1" becomes "queue". A name without an underscore is kept whole, because find then
// returns npos.
std::string before_underscore(const std::string& name) { return name.substr(0, name.find('_')); }

// Includes the elements of nested bins. A null pointer or an element that is no bin gives an empty
// list, so the loops over the result simply do nothing.
std::vector<gst::ElementPtr> bin_elements(GstElement* bin) {
  if (!GST_IS_BIN(bin)) return {};
  return gst::collect<GstElement>(gst_bin_iterate_recurse(GST_BIN(bin)));
}

// The timeout of 0 reads the present state without waiting for a pending change, so the poller
// cannot be held up by a stuck element.
const char* state_of(GstElement* e) {
  GstState s = GST_STATE_VOID_PENDING;
  if (e) gst_element_get_state(e, &s, nullptr, 0);
  return gst_element_state_get_name(s);
}

// What one report needs, kept from tick to tick: the watched elements, the counters and the
// previous totals from which the growth is worked out.
struct Poller {
  FlowTargets t;
  std::vector<Watched> chain, muxin;
  CellsPtr vsrc, asrc, muxout, sink;
  std::uint64_t prev_v = 0, prev_sink = 0, prev_bytes = 0;
};

// A counter that went back shows no growth: 500 before and 20 now gives 0, where the unsigned
// subtraction would wrap to a huge number.
std::uint64_t grow(std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; }

// One report of the flow state; false once the bridge stops.
bool flow_state_tick(Poller& p) {
  const std::string& id = p.t.consumer_id;
  std::uint64_t &prev_v = p.prev_v, &prev_sink = p.prev_sink, &prev_bytes = p.prev_bytes;
  {
    if (p.t.shared->stop.load()) return false;
    log::linef("[native-worker] [FLOW-STATE] {} pipeline={} bin={} srtsink={}", id, state_of(p.t.pipeline.get()),
               state_of(p.t.bin.get()), state_of(p.t.srt_sink.get()));
    std::uint64_t bytes = 0;
    // The property is looked up first because reading one that the element does not have makes
    // GLib print a warning. The structure that comes back belongs to this function and is freed
    // below.
    if (p.t.srt_sink && g_object_class_find_property(G_OBJECT_GET_CLASS(p.t.srt_sink.get()), "stats")) {
      GstStructure* st = nullptr;
      g_object_get(p.t.srt_sink.get(), "stats", &st, nullptr);
      if (st) {
        gst::CharPtr text(gst_structure_to_string(st));
        log::linef("[native-worker] [FLOW-SINKSTATS] {} {}", id, std::string(text.get()).substr(0, 700));
        bytes = srt_endpoint::stats_u64(st, "bytes-sent-total").value_or(0);
        gst_structure_free(st);
      }
    }
    std::string muxin;
    for (const auto& w : p.muxin) {
      if (!muxin.empty()) muxin += ",";
      muxin += fmt::format("{}={}@{}", w.label, w.cells->count.load(), time_text(*w.cells));
    }
    // Each counter is read once, so that the total, the growth printed beside it and the value
    // kept for the next tick all agree.
    std::uint64_t v = p.vsrc->count.load(), sink = p.sink->count.load();
    // Read from left to right, the line narrows down where media stops: vsrc growing while sink
    // stands still puts the stop between the two, and a growing sink with a still wire puts it in
    // the SRT sink.
    log::linef("[native-worker] [FLOW] {} mode={} vsrc={}(+{})@{} asrc={}@{} muxin[{}] muxout={} sink={}(+{}) wire={}(+{})",
               id, p.t.shared->frozen.load() ? "Paused" : "Live", v, grow(v, prev_v), time_text(*p.vsrc),
               p.asrc->count.load(), time_text(*p.asrc), muxin, p.muxout->count.load(), sink, grow(sink, prev_sink),
               bytes, grow(bytes, prev_bytes));
    prev_v = v;
    prev_sink = sink;
    prev_bytes = bytes;
    if (!p.chain.empty()) {
      std::string chain;
      for (const auto& w : p.chain) {
        if (!chain.empty()) chain += " ";
        chain += fmt::format("{}:{}@{}", w.label, w.cells->count.load(), time_text(*w.cells));
      }
      log::linef("[native-worker] [FLOW-CHAIN] {} {}", id, chain);
    }
  }
  return true;
}

}  // namespace

// Hangs counters on the pads that exist at this moment, prints the topology once and leaves the
// rest to the poller. Pads added later are not watched.
void install_flow_diagnostics(const FlowTargets& t) {
  Poller p;
  p.t = t;
  const std::string& id = t.consumer_id;
  // 1. Audio appsrc.
  if (t.audio_src) {
    gst::PadPtr pad(gst_element_get_static_pad(t.audio_src.get(), "src"));
    p.asrc = count_on(pad.get(), true);
  } else {
    // Without audio the report still reads these cells, so they must exist; they stay at zero.
    p.asrc = std::make_shared<Cells>();
  }
  auto elements = bin_elements(t.bin.get());
  // 2. The chain of the output bin.
  for (auto& e : elements) {
    // Only a pad named exactly "src" is counted, so elements that name their outputs differently,
    // such as a tee, are left out of the chain but still appear in the topology.
    gst::PadPtr src(gst_element_get_static_pad(e.get(), "src"));
    if (!src) continue;
    p.chain.push_back({before_underscore(GST_OBJECT_NAME(e.get())), count_on(src.get(), true)});
  }
  // 3. Topology.
  std::string topo;
  for (auto& e : elements) {
    for (auto& pad : gst::collect<GstPad>(gst_element_iterate_src_pads(e.get()))) {
      gst::PadPtr peer(gst_pad_get_peer(pad.get()));
      if (!peer) continue;
      // The peer's parent may be no element, as with the inner pad of a ghost pad; it is then
      // printed as "?". The reference taken here is dropped after printing.
      GstElement* owner = gst_pad_get_parent_element(peer.get());
      if (!topo.empty()) topo += " ";
      topo += fmt::format("{}->{}", GST_OBJECT_NAME(e.get()), owner ? GST_OBJECT_NAME(owner) : "?");
      if (owner) gst_object_unref(owner);
    }
  }
  log::linef("[native-worker] [FLOW-TOPO] {} {}", id, topo);
  // 4. Encoders.
  for (auto& e : elements) {
    std::string_view name = GST_OBJECT_NAME(e.get());
    // Encoders are recognised by the start of the element's name, not by type; one named otherwise
    // gets no ENC-IN and ENC-OUT lines.
    if (!name.starts_with("vtenc") && !name.starts_with("x264enc") && !name.starts_with("x265enc")) continue;
    gst::PadPtr in(gst_element_get_static_pad(e.get(), "sink")), out(gst_element_get_static_pad(e.get(), "src"));
    if (in) encoder_probe(in.get(), id + " ENC-IN");
    if (out) encoder_probe(out.get(), id + " ENC-OUT");
  }
  // 5. Multiplexer.
  p.muxout = std::make_shared<Cells>();
  gst::ElementPtr mux(GST_IS_BIN(t.bin.get()) ? gst_bin_get_by_name(GST_BIN(t.bin.get()), ("mux_" + id).c_str())
                                                : nullptr);
  if (mux) {
    gst::PadPtr src(gst_element_get_static_pad(mux.get(), "src"));
    p.muxout = count_on(src.get(), false);
    // One counter for each input pad, so that when the multiplexer waits, the report shows which
    // stream is behind the others.
    for (auto& pad : gst::collect<GstPad>(gst_element_iterate_sink_pads(mux.get()))) {
      std::string label = GST_OBJECT_NAME(pad.get());
      mux_event_probe(pad.get(), label);
      p.muxin.push_back({label, count_on(pad.get(), true)});
    }
  }
  // 6-7. Video appsrc and srtsink.
  gst::PadPtr vs(gst_element_get_static_pad(t.video_src.get(), "src"));
  p.vsrc = count_on(vs.get(), true);
  // An output without an SRT sink gives a null pad here, and count_on turns that into a counter
  // that stays at zero.
  gst::PadPtr ss(t.srt_sink ? gst_element_get_static_pad(t.srt_sink.get(), "sink") : nullptr);
  p.sink = count_on(ss.get(), false);
  // Every 2 s on the bus watch thread, until the bridge stops.
  lifecycle::every_while(2s, [p = std::make_shared<Poller>(std::move(p))] { return flow_state_tick(*p); });
}

}  // namespace zentor::file_freeze_bridge
