// The decode pipeline of a file source: filesrc → queue → decodebin, the
// decoded video through a system-memory filter and a converter into the
// video tee, the audio through converter, resampler and rate into the audio
// tee, and a keep-alive sink on each tee that paces the decode to the clock.
#include <fmt/format.h>
#include <gst/video/video.h>

#include <filesystem>
#include <future>
#include <string_view>

#include "../file_source_internal.h"
#include "../video_meta_sink.h"
#include "zentor/core/log.h"
#include "zentor/core/media_probe.h"
#include "zentor/encoding/capabilities.h"

namespace zentor::file_source {

namespace {

using namespace std::chrono_literals;

// What the three decodebin handlers share; held by their signal closures.
struct HandlerState {
  std::string id;
  CellsPtr cells;
  ElementPtr video_entry;   // the system-memory filter, or the converter
  ElementPtr video_convert;
  ElementPtr sysmem_filter;  // null without base caps
  ElementPtr vulkan;         // null when the factory is missing
  ElementPtr audio_convert;
  ElementPtr audio_tee;
  bool has_base_caps = false;
  std::string base_caps;

  // Held for coded_range alone: on_autoplug_select writes it and link_video_pad reads it, and
  // GStreamer may run the two on different threads.
  std::mutex colour_mu;
  // Stays empty unless the codec data itself declares a range; link_video_pad then leaves the
  // decoder's colorimetry as it comes.
  std::optional<GstVideoColorRange> coded_range;
  // Set by take_system_memory_path and not cleared again. Once it is true, link_video_pad no
  // longer looks for Vulkan memory and links the pad straight to the video entry.
  std::atomic<bool> system_memory{false};
  std::atomic<bool> software_warned{false};
  // A pad handler has no caller to return an error to, so it leaves the failure here.
  // create_file_source reads the flag after its preroll wait and turns it into a failed start.
  std::atomic<bool> video_link_failed{false};

  // The audio tee's branch, held so that on_no_more_pads can take it apart. The tee pad is a
  // request pad, so it has to be given back to the tee as well as unlinked.
  struct KeepAlive {
    PadPtr tee_pad;
    ElementPtr queue, sink;
  };
  std::mutex ka_mu;
  std::optional<KeepAlive> audio_keep_alive;
};
using StatePtr = std::shared_ptr<HandlerState>;

// The first error the pipeline posts, kept as it is posted (the bus watch
// takes the message itself), so that a failed start can say why.
struct FirstError {
  std::mutex mu;
  std::optional<std::string> text;   // the error's message
  std::string detail;                // the posting element and the debug text, for the log

  // Runs as a sync handler in whichever thread posts the message, hence the lock. It answers
  // GST_BUS_PASS for errors too, so the message still reaches the bus watch; anything else would
  // hide it from there.
  static GstBusSyncReply keep(GstBus*, GstMessage* msg, gpointer data) {
    if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_ERROR) return GST_BUS_PASS;
    FirstError* self = static_cast<std::shared_ptr<FirstError>*>(data)->get();
    GError* err = nullptr;
    gchar* dbg = nullptr;
    gst_message_parse_error(msg, &err, &dbg);
    // Parsing hands out copies that the caller must free, and these two owners do so on each way
    // out.
    gst::ErrorPtr error(err);
    gst::CharPtr debug(dbg);
    std::lock_guard lock(self->mu);
    // A failing element often sets off further errors downstream or upstream, so the first text
    // stays and later ones are ignored. An error without a text still counts as the first, with an
    // empty string.
    if (!self->text) {
      self->text = error ? error->message : "";
      self->detail = fmt::format("from {} (debug: {})", GST_MESSAGE_SRC(msg) ? GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) : "",
                                 debug ? debug.get() : "");
    }
    return GST_BUS_PASS;
  }
};

constexpr std::string_view kHighDepthFormats[] = {"P010_10LE", "P012_LE", "I420_10LE", "I422_10LE", "Y444_10LE"};
constexpr const char* kSystemMemoryFormats =
    "video/x-raw, format=(string){ P010_10LE, I420_10LE, I422_10LE, Y444_10LE, P012_LE, I420_12LE, I422_12LE, "
    "Y444_12LE }";

// A caps field may hold one string or a list of them, so the function calls itself for each list
// entry. With { NV12, P010_10LE } and the name P010_10LE, the first entry fails and the second
// returns true. A missing field arrives as null and gives false.
bool value_lists(const GValue* v, std::string_view name) {
  if (!v) return false;
  if (G_VALUE_HOLDS_STRING(v)) return name == g_value_get_string(v);
  if (GST_VALUE_HOLDS_LIST(v)) {
    for (guint i = 0; i < gst_value_list_get_size(v); ++i) {
      if (value_lists(gst_value_list_get_value(v, i), name)) return true;
    }
  }
  return false;
}

// Reads what the decoder says it can output from its static pad templates, so no decoder has to be
// created to find out. Sink templates are passed over because they describe the coded input.
bool factory_lists_high_depth(GstElementFactory* factory) {
  for (const GList* l = gst_element_factory_get_static_pad_templates(factory); l; l = l->next) {
    auto* t = static_cast<GstStaticPadTemplate*>(l->data);
    if (t->direction != GST_PAD_SRC) continue;
    gst::CapsPtr caps(gst_static_caps_get(&t->static_caps));
    if (!caps) continue;
    for (guint i = 0; i < gst_caps_get_size(caps.get()); ++i) {
      const GValue* f = gst_structure_get_value(gst_caps_get_structure(caps.get(), i), "format");
      for (auto name : kHighDepthFormats) {
        if (value_lists(f, name)) return true;
      }
    }
  }
  return false;
}

// Looks through the registry for a video decoder of at least marginal rank whose sink caps can
// meet the stream's, and stops at the first whose name does not begin with vtdec. The answer
// matters because skipping vtdec with nothing to take its place would leave the stream undecoded.
bool software_alternative_for(GstCaps* caps) {
  GList* all = gst_element_factory_list_get_elements(
      GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, GST_RANK_MARGINAL);
  GList* fit = gst_element_factory_list_filter(all, caps, GST_PAD_SINK, FALSE);
  bool found = false;
  for (GList* l = fit; l && !found; l = l->next) {
    std::string_view name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(l->data));
    found = !name.starts_with("vtdec");
  }
  // The filtered list is a list of its own with its own references, so both have to be freed. The
  // names compared above belong to the features and are not used after this.
  gst_plugin_feature_list_free(fit);
  gst_plugin_feature_list_free(all);
  return found;
}

// Widens the system-memory filter so that it names the high-depth formats first and the base caps
// after them. Caps order is preference order, so a decoder able to give 10 bits is asked for them
// first, while whatever the base caps allow still passes. The flag is set even when there is no
// filter to change.
void take_system_memory_path(HandlerState& st) {
  st.system_memory = true;
  if (!st.sysmem_filter || !st.has_base_caps) return;
  gst::CapsPtr caps(gst_caps_from_string(kSystemMemoryFormats));
  gst::CapsPtr base(gst_caps_from_string(st.base_caps.c_str()));
  if (!caps || !base) return;
  // Appending takes ownership of the second caps, hence the release; keeping the pointer would
  // free them twice.
  gst_caps_append(caps.get(), base.release());
  g_object_set(st.sysmem_filter.get(), "caps", caps.get(), nullptr);
}

// decodebin's "autoplug-select" answers (its enum is private to the plug-in).
constexpr gint kAutoplugTry = 0;
constexpr gint kAutoplugSkip = 2;

// decodebin asks this for each factory it could plug next, so one stream can bring several calls.
// Demultiplexers, parsers and audio decoders are let through at once; a video decoder is described
// in a DecoderCandidate and judged by decide_decoder. Skip makes decodebin go on to its next
// candidate.
gint on_autoplug_select(GstElement*, GstPad*, GstCaps* caps, GstElementFactory* factory, gpointer data) {
  auto& st = **static_cast<StatePtr*>(data);
  DecoderCandidate c;
  c.video_decoder = gst_element_factory_list_is_type(
      factory, GST_ELEMENT_FACTORY_TYPE_DECODER | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO);
  if (!c.video_decoder) return kAutoplugTry;
  if (caps && gst_caps_get_size(caps) > 0) {
    gint luma = 0;
    if (gst_structure_get_int(gst_caps_get_structure(caps, 0), "bit-depth-luma", &luma)) c.high_bit_depth = luma > 8;
  }
  auto coded = encoding::capabilities::codec_data_colour(caps);
  using CR = encoding::capabilities::CodedRange;
  // Only a range found in the codec data is kept for rewriting the decoded caps. The choice of
  // decoder below is less strict and takes a full range from whatever source it was read.
  if (coded.source == CR::Source::CodecData && coded.range != CR::Range::Unknown) {
    std::lock_guard lock(st.colour_mu);
    st.coded_range = coded.range == CR::Range::Full ? GST_VIDEO_COLOR_RANGE_0_255 : GST_VIDEO_COLOR_RANGE_16_235;
  }
  c.full_range = coded.range == CR::Range::Full;
  std::string_view name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  c.is_vtdec = name.starts_with("vtdec");
  c.lists_high_depth_formats = factory_lists_high_depth(factory);
  // The registry search is made just for the cases where decide_decoder gets as far as testing
  // software_alternative on a vtdec. The two conditions belong together: a new case there that
  // needs the answer has to be added here, or it will see the field's default.
  if (c.is_vtdec && (c.full_range || (c.high_bit_depth && !c.lists_high_depth_formats))) {
    c.software_alternative = software_alternative_for(caps);
  }
  switch (decide_decoder(c)) {
    case DecoderAnswer::Try:
      return kAutoplugTry;
    case DecoderAnswer::TrySystemMemory:
      // This happens while decodebin is still choosing, before the decoder's pad appears, so the
      // widened filter is in place when the formats are negotiated.
      take_system_memory_path(st);
      return kAutoplugTry;
    case DecoderAnswer::Skip:
      // The exchange lets the first skip through and silences the rest, since more than one vtdec
      // factory may be offered for the same stream.
      if (!st.software_warned.exchange(true)) {
        log::linef("[native-worker] WARNING: [FILE-SRC] {} using software decoding to preserve the input signal ({}); "
                   "this can increase CPU use, especially at 4K",
                   st.id,
                   c.full_range ? "full-range input: VideoToolbox would re-quantise its code values"
                                : "10-bit input: the available VideoToolbox decoder only outputs 8-bit");
      }
      return kAutoplugSkip;
  }
  return kAutoplugTry;
}

// Rewrites the range of every colorimetry on the decoded caps to the range
// the coded stream declares.
GstPadProbeReturn colorimetry_caps_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  // Works on caps events as they leave the decoder pad. With bt709, which implies 16-235, and a
  // coded full range, the text becomes 1:3:5:1: the leading range changes, while matrix, transfer
  // and primaries stay. Other events, caps without a colorimetry and text that cannot be parsed
  // pass unchanged.
  auto range = *static_cast<GstVideoColorRange*>(data);
  GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
  if (!ev || GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
  GstCaps* caps = nullptr;
  gst_event_parse_caps(ev, &caps);
  if (!caps || gst_caps_get_size(caps) == 0) return GST_PAD_PROBE_OK;
  const char* text = gst_structure_get_string(gst_caps_get_structure(caps, 0), "colorimetry");
  GstVideoColorimetry cinfo;
  if (!text || !gst_video_colorimetry_from_string(&cinfo, text)) return GST_PAD_PROBE_OK;
  cinfo.range = range;
  gst::CharPtr fixed(gst_video_colorimetry_to_string(&cinfo));
  if (!fixed || std::string_view(fixed.get()) == text) return GST_PAD_PROBE_OK;
  // The event and its caps may be shared with other holders, so the change is made on a copy and
  // carried by a new event.
  GstCaps* copy = gst_caps_copy(caps);
  gst_caps_set_simple(copy, "colorimetry", G_TYPE_STRING, fixed.get(), nullptr);
  // The probe owns the reference it replaces: the old event is dropped here and the new one put in
  // its slot. The new event keeps its own reference to the caps, so the copy is released
  // afterwards.
  gst_event_unref(ev);
  GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(copy);
  gst_caps_unref(copy);
  return GST_PAD_PROBE_OK;
}

// Called when the video pad is linked and again after preroll, when the caps are settled. A field
// that is absent or not yet fixed leaves the earlier value alone. A frame rate of 0/1, the mark of
// a variable rate, is not stored either.
void store_video_facts(HandlerState& st, GstCaps* caps) {
  if (!caps || gst_caps_get_size(caps) == 0) return;
  const GstStructure* s = gst_caps_get_structure(caps, 0);
  gint n = 0, d = 0;
  if (gst_structure_get_fraction(s, "framerate", &n, &d) && n > 0 && d > 0) {
    st.cells->fps_num = static_cast<std::uint32_t>(n);
    st.cells->fps_den = static_cast<std::uint32_t>(d);
  }
  gint w = 0, h = 0;
  // The clamp keeps a negative size from turning into a huge unsigned one.
  if (gst_structure_get_int(s, "width", &w)) st.cells->width = static_cast<std::uint32_t>(std::max(w, 0));
  if (gst_structure_get_int(s, "height", &h)) st.cells->height = static_cast<std::uint32_t>(std::max(h, 0));
}

void link_video_pad(HandlerState& st, GstPad* pad, GstCaps* caps) {
  store_video_facts(st, caps);
  PadPtr entry(gst_element_get_static_pad(st.video_entry.get(), "sink"));
  if (gst_pad_is_linked(entry.get())) {
    log::linef("[native-worker] [FILE-SRC] {} video sink already linked \u2014 ignoring extra video pad", st.id);
    return;
  }
  {
    std::lock_guard lock(st.colour_mu);
    if (st.coded_range) {
      // The probe gets its own copy of the range, freed with the probe, so it needs neither the
      // lock nor the handler state later. It is added before the pad is linked so that the caps
      // sent to the new peer already pass through it.
      auto* range = new GstVideoColorRange(*st.coded_range);
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, colorimetry_caps_probe, range,
                        [](gpointer p) { delete static_cast<GstVideoColorRange*>(p); });
    }
  }
  bool vulkan = false;
  if (!st.system_memory && caps && gst_caps_get_size(caps) > 0) {
    GstCapsFeatures* f = gst_caps_get_features(caps, 0);
    vulkan = f && gst_caps_features_contains(f, "memory:VulkanImage");
  }
  GstPad* target = entry.get();
  PadPtr vulkan_sink;
  if (vulkan) {
    if (!st.vulkan) {
      st.video_link_failed = true;
      log::linef("[native-worker] [FILE-SRC] {} \u274c VulkanImage decode requires vulkandownload, but the element is "
                 "unavailable",
                 st.id);
      return;
    }
    // The download element is joined to the video entry only once a Vulkan pad has turned up. The
    // entry's sink pad takes a single peer, so linking this in advance would block the direct
    // path.
    if (!gst_element_link(st.vulkan.get(), st.video_entry.get())) {
      st.video_link_failed = true;
      log::linef("[native-worker] [FILE-SRC] {} \u274c Vulkan download path could not link: {}", st.id,
                 "link vulkandownload \u2192 video entry failed");
      return;
    }
    vulkan_sink.reset(gst_element_get_static_pad(st.vulkan.get(), "sink"));
    // target is a borrowed pointer; entry and vulkan_sink keep the two possible pads alive until
    // the link is made.
    target = vulkan_sink.get();
  }
  GstPadLinkReturn r = gst_pad_link(pad, target);
  if (r != GST_PAD_LINK_OK) {
    st.video_link_failed = true;
    log::linef("[native-worker] [FILE-SRC] {} \u274c video link failed: {}", st.id, gst_pad_link_get_name(r));
    return;
  }
  if (vulkan) {
    // create_file_source locked this element's state so that it would sit out the start. The lock
    // has to go for it to follow later pipeline changes such as Playing; the sync then brings it
    // up to the state its parent is in now.
    gst_element_set_locked_state(st.vulkan.get(), FALSE);
    if (!gst_element_sync_state_with_parent(st.vulkan.get())) {
      st.video_link_failed = true;
      log::linef("[native-worker] [FILE-SRC] {} \u274c Vulkan download could not match the pipeline state: {}", st.id,
                 "state change failure");
      return;
    }
  }
  st.cells->has_video = true;
  log::linef("[native-worker] [FILE-SRC] {} \u2705 video pad linked ({})", st.id, vulkan ? "VulkanDownload" : "Direct");
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto& st = **static_cast<StatePtr*>(data);
  gst::CapsPtr caps(gst_pad_get_current_caps(pad));
  // A pad that has not negotiated yet has no current caps. The query then gives what it could
  // produce, which is enough to tell video from audio, though sizes and rates may still be open.
  if (!caps) caps.reset(gst_pad_query_caps(pad, nullptr));
  gst::CharPtr text(caps ? gst_caps_to_string(caps.get()) : nullptr);
  std::string media = caps && gst_caps_get_size(caps.get()) > 0
                          ? gst_structure_get_name(gst_caps_get_structure(caps.get(), 0))
                          : std::string();
  log::linef("[native-worker] [FILE-SRC] {} decodebin pad-added: media={} caps={}", st.id, media,
             text ? text.get() : "");
  if (media.starts_with("video/")) {
    link_video_pad(st, pad, caps.get());
  } else if (media.starts_with("audio/")) {
    PadPtr sink(gst_element_get_static_pad(st.audio_convert.get(), "sink"));
    // The first audio pad wins. Neither an extra pad nor a failed audio link fails the start:
    // video goes on, and without a linked pad on_no_more_pads removes the audio branch.
    if (gst_pad_is_linked(sink.get())) {
      log::linef("[native-worker] [FILE-SRC] {} audio sink already linked \u2014 ignoring extra audio pad", st.id);
      return;
    }
    GstPadLinkReturn r = gst_pad_link(pad, sink.get());
    if (r != GST_PAD_LINK_OK) {
      log::linef("[native-worker] [FILE-SRC] {} \u274c audio link failed: {}", st.id, gst_pad_link_get_name(r));
      return;
    }
    st.cells->has_audio = true;
    log::linef("[native-worker] [FILE-SRC] {} \u2705 audio pad linked", st.id);
  } else {
    log::linef("[native-worker] [FILE-SRC] {} decodebin pad-added: unhandled media-type {}", st.id, media);
  }
}

// A file without audio: its audio keep-alive sink would wait for a buffer
// forever and keep the pipeline from prerolling.
void on_no_more_pads(GstElement* decodebin, gpointer data) {
  auto& st = **static_cast<StatePtr*>(data);
  std::optional<HandlerState::KeepAlive> ka;
  {
    std::lock_guard lock(st.ka_mu);
    // The branch is taken out under the lock, so a second call finds nothing and returns. If audio
    // did get linked, dropping ka gives up these references alone and the elements stay in the
    // pipeline.
    ka.swap(st.audio_keep_alive);
  }
  if (!ka) return;
  PadPtr sink(gst_element_get_static_pad(st.audio_convert.get(), "sink"));
  if (gst_pad_is_linked(sink.get())) return;
  gst::ObjectUnref unref;
  GstObject* parent = gst_object_get_parent(GST_OBJECT(decodebin));
  if (parent) {
    // Removal drops the bin's references and takes the sink out of what the preroll waits for.
    // Those in ka keep both elements alive until they are in the NULL state, which GStreamer
    // requires before an element is freed.
    gst_bin_remove_many(GST_BIN(parent), ka->queue.get(), ka->sink.get(), nullptr);
    unref(parent);
  }
  gst_element_set_state(ka->sink.get(), GST_STATE_NULL);
  gst_element_set_state(ka->queue.get(), GST_STATE_NULL);
  gst_element_release_request_pad(st.audio_tee.get(), ka->tee_pad.get());
  log::linef("[native-worker] [FILE-SRC] {} no audio stream \u2014 audio keepalive removed", st.id);
}

// A decoder that starts after a seek somewhere other than a keyframe makes
// grey pictures from missing references; none of them may reach an output
// (the seek lands on the next good picture and is corrected from there).
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  // This is called for elements of all kinds inside decodebin, and most have no such property, so
  // it is looked up before it is set.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "output-corrupt")) {
    g_object_set(element, "output-corrupt", FALSE, nullptr);
  }
  // A transport stream's demultiplexer can lose the segment of a seek.
  GstElementFactory* factory = gst_element_get_factory(element);
  // tsdemux creates its source pads while it runs, so the keeper is installed from its own
  // pad-added signal. That closure holds the cells and not the whole handler state.
  if (!factory || std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) != "tsdemux") return;
  const auto& st = **static_cast<StatePtr*>(data);
  g_signal_connect_data(
      element, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer cells) {
        if (GST_PAD_IS_SRC(pad)) install_seek_segment_keeper(pad, *static_cast<CellsPtr*>(cells));
      }),
      new CellsPtr(st.cells), [](gpointer p, GClosure*) { delete static_cast<CellsPtr*>(p); }, GConnectFlags(0));
}

template <typename Fn>
void connect(GstElement* e, const char* signal, Fn fn, const StatePtr& st) {
  // Each connection owns its own share of the state, freed with the closure. HandlerState must
  // hold neither decodebin nor the pipeline: decodebin's closures keep the state alive, so a
  // reference back would form a cycle that nothing releases.
  g_signal_connect_data(e, signal, G_CALLBACK(fn), new StatePtr(st),
                        [](gpointer p, GClosure*) { delete static_cast<StatePtr*>(p); }, GConnectFlags(0));
}

GstElement* make(const char* factory, const char* name) { return gst_element_factory_make(factory, name); }

struct Built {
  ElementPtr pipeline, video_tee, audio_tee;
};

}  // namespace

// The rules are tried in order. A 10-bit limited-range stream on a vtdec that lists P010_10LE gets
// TrySystemMemory; on one that does not, Skip if another decoder exists, else TrySystemMemory. An
// 8-bit full-range stream on vtdec gets Skip with an alternative and Try without. Full range
// bypasses the third rule, so even a vtdec with high-depth formats is skipped when it can be
// replaced.
DecoderAnswer decide_decoder(const DecoderCandidate& c) {
  if (!c.video_decoder) return DecoderAnswer::Try;
  if (!c.high_bit_depth && !c.full_range) return DecoderAnswer::Try;
  if (c.high_bit_depth && !c.full_range && c.lists_high_depth_formats) return DecoderAnswer::TrySystemMemory;
  if (c.is_vtdec && c.software_alternative) return DecoderAnswer::Skip;
  return c.high_bit_depth ? DecoderAnswer::TrySystemMemory : DecoderAnswer::Try;
}

// Builds the graph, connects the handlers, then prerolls to Paused and fills the cells. An early
// return lets the FileSource destructor stop whatever exists; after the bus watch has started,
// failures go through fail so that the caller gets a reason. Without base caps there is no filter
// and the converter is the video entry. The source comes back paused and not yet in the registry.
Result<SourcePtr> create_file_source(const std::string& id, const std::string& path, const char* base_caps) {
  log::linef("[native-worker] \U0001f680 [FILE-SRC] Creating file decode pipeline {} \u2192 {}", id, path);
  std::error_code ec;
  // The error_code form does not throw, so a missing path, a directory and an unreadable parent
  // all end in the same error.
  if (!std::filesystem::is_regular_file(path, ec)) return Error(fmt::format("File not found: {}", path));

  auto src = std::make_unique<FileSource>();
  src->id = id;
  src->path = path;
  std::string pname = "file_src_" + id;
  src->pipeline = gst::adopt_element(gst_pipeline_new(pname.c_str()));
  if (!src->pipeline) return Error("Failed to create pipeline");
  GstClock* clock = gst_system_clock_obtain();
  // Fixing the clock keeps the pipeline from choosing one that an element provides. The pipeline
  // holds its own reference, so the local one is dropped.
  gst_pipeline_use_clock(GST_PIPELINE(src->pipeline.get()), clock);
  gst_object_unref(clock);
  GstBin* bin = GST_BIN(src->pipeline.get());

  auto st = std::make_shared<HandlerState>();
  st->id = id;
  st->cells = src->cells;
  st->has_base_caps = base_caps != nullptr;
  if (base_caps) st->base_caps = base_caps;

  struct Spec {
    const char* factory;
    const char* name;
    const char* failure;
    ElementPtr* out;
  };
  ElementPtr filesrc, queue, decodebin, filter, vulkan, vconv, vtee, aconv, ares, arate, atee;
  std::vector<Spec> specs = {{"filesrc", nullptr, "Failed to create filesrc", &filesrc},
                             {"queue", "file-queue-before-decode", "Failed to create queue", &queue},
                             {"decodebin", "file-decode", "Failed to create decodebin", &decodebin}};
  if (base_caps) specs.push_back({"capsfilter", "file-video-sysmem-caps", "Failed to create video capsfilter", &filter});
  specs.insert(specs.end(),
               {{"videoconvert", "file-videoconvert-before-tee", "Failed to create videoconvert", &vconv},
                {"tee", "file-video-tee", "Failed to create video_tee", &vtee},
                {"audioconvert", "file-audioconvert-before-tee", "Failed to create audioconvert", &aconv},
                {"audioresample", "file-audioresample-before-tee", "Failed to create audioresample", &ares},
                {"audiorate", "file-audiorate-before-tee", "Failed to create audiorate", &arate},
                {"tee", "file-audio-tee", "Failed to create audio_tee", &atee}});
  // The locals own the elements until the end of the function, so a failure halfway through the
  // table frees those already made.
  for (auto& s : specs) {
    *s.out = gst::adopt_element(make(s.factory, s.name));
    if (!*s.out) return Error(s.failure);
  }
  // A missing vulkandownload is not an error here, because most streams may never need it;
  // link_video_pad reports it if a Vulkan pad appears.
  if (filter) vulkan = gst::adopt_element(make("vulkandownload", "file-video-vulkan-download"));

  g_object_set(filesrc.get(), "location", path.c_str(), nullptr);
  g_object_set(queue.get(), "max-size-time", static_cast<guint64>(200 * GST_MSECOND), "max-size-buffers", 0u,
               "max-size-bytes", 0u, nullptr);
  if (filter) {
    gst::CapsPtr caps(gst_caps_from_string(base_caps));
    g_object_set(filter.get(), "caps", caps.get(), nullptr);
  }
  g_object_set(vconv.get(), "n-threads", 4u, nullptr);
  // A tee with no linked branch would otherwise stop the flow with a not-linked error. The audio
  // tee can lose its last branch when its keep-alive is removed.
  g_object_set(vtee.get(), "allow-not-linked", TRUE, nullptr);
  g_object_set(atee.get(), "allow-not-linked", TRUE, nullptr);

  for (ElementPtr* e : {&filesrc, &queue, &decodebin, &vconv, &vtee, &aconv, &ares, &arate, &atee}) {
    if (!gst_bin_add(bin, e->get())) {
      return Error(fmt::format("failed to add {} to the pipeline", GST_OBJECT_NAME(e->get())));
    }
  }
  if (vulkan) {
    // Locked, it stays in NULL when the pipeline goes to Paused, so a file decoded without Vulkan
    // does not depend on this element being able to start.
    gst_element_set_locked_state(vulkan.get(), TRUE);
    if (!gst_bin_add(bin, vulkan.get())) return Error("failed to add vulkandownload");
  }
  if (filter && !gst_bin_add(bin, filter.get())) return Error("failed to add capsfilter");

  GstElement* video_entry = filter ? filter.get() : vconv.get();
  auto link = [](GstElement* a, GstElement* b) -> Result<void> {
    if (gst_element_link(a, b)) return {};
    return Error(fmt::format("failed to link {} \u2192 {}", GST_OBJECT_NAME(a), GST_OBJECT_NAME(b)));
  };
  // Two joints are left open: decodebin has no output pads yet, so its links to the video entry
  // and to the audio converter are made in on_pad_added.
  for (auto [a, b] : {std::pair{filesrc.get(), queue.get()}, std::pair{queue.get(), decodebin.get()},
                      std::pair{vconv.get(), vtee.get()}, std::pair{aconv.get(), ares.get()},
                      std::pair{ares.get(), arate.get()}, std::pair{arate.get(), atee.get()}}) {
    if (auto r = link(a, b); !r) return r.error();
  }
  if (filter) {
    if (auto r = link(filter.get(), vconv.get()); !r) return r.error();
  }

  // Keep-alive branches: they end each tee in a clock-synchronised sink.
  const bool trace = flow_debug_enabled();
  for (auto [kind, tee] : {std::pair{"video", vtee.get()}, std::pair{"audio", atee.get()}}) {
    std::string qn = fmt::format("file-{}-ka-queue", kind), sn = fmt::format("file-{}-ka-sink", kind);
    ElementPtr q = gst::adopt_element(make("queue", qn.c_str()));
    ElementPtr sink = gst::adopt_element(make("fakesink", sn.c_str()));
    if (!q || !sink) return Error("Failed to create keepalive elements");
    // sync makes the sink wait for the clock, which holds back the whole branch above it. async
    // makes it part of the preroll: the pipeline does not reach Paused until the sink has a
    // buffer.
    g_object_set(sink.get(), "sync", TRUE, "async", TRUE, nullptr);
    if (std::string_view(kind) == "video") accept_video_meta(sink.get());
    if (trace) {
      PadPtr sp(gst_element_get_static_pad(sink.get(), "sink"));
      install_seek_trace_probe(sp.get(), fmt::format("ka-{}", kind));
    }
    gst_bin_add_many(bin, q.get(), sink.get(), nullptr);
    PadPtr tp(gst_element_request_pad_simple(tee, "src_%u"));
    if (!tp) return Error("Failed to request keepalive tee pad");
    PadPtr qs(gst_element_get_static_pad(q.get(), "sink"));
    if (gst_pad_link(tp.get(), qs.get()) != GST_PAD_LINK_OK) return Error("failed to link keepalive tee pad");
    if (auto r = link(q.get(), sink.get()); !r) return r.error();
    if (std::string_view(kind) == "audio") {
      std::lock_guard lock(st->ka_mu);
      // The moves leave the locals empty, so this comes last in the loop. The video branch is not
      // kept, since nothing takes it out again.
      st->audio_keep_alive = HandlerState::KeepAlive{std::move(tp), std::move(q), std::move(sink)};
    }
  }

  for (auto [tee, video] : {std::pair{vtee.get(), true}, std::pair{atee.get(), false}}) {
    PadPtr in(gst_element_get_static_pad(tee, "sink"));
    // The probe sits on the tee's input, ahead of the branches, so it sees the data once however
    // many consumers are attached.
    install_seek_landing_probe(in.get(), src->cells, video);
  }

  st->video_entry = ref_element(video_entry);
  st->video_convert = ref_element(vconv.get());
  st->sysmem_filter = ref_element(filter.get());
  st->vulkan = ref_element(vulkan.get());
  st->audio_convert = ref_element(aconv.get());
  st->audio_tee = ref_element(atee.get());
  // The handlers are connected when the shared state is complete and before the first state
  // change, so none of them can run with an element still unset.
  connect(decodebin.get(), "autoplug-select", on_autoplug_select, st);
  connect(decodebin.get(), "pad-added", on_pad_added, st);
  connect(decodebin.get(), "no-more-pads", on_no_more_pads, st);
  connect(decodebin.get(), "deep-element-added", on_deep_element_added, st);

  gst::BusPtr bus(gst_element_get_bus(src->pipeline.get()));
  if (!bus) return Error("pipeline has no bus");
  // Watches the preroll only; the bus watch reads every message as before.
  auto first_error = std::make_shared<FirstError>();
  gst_bus_set_sync_handler(bus.get(), &FirstError::keep, new std::shared_ptr<FirstError>(first_error), [](gpointer d) {
    delete static_cast<std::shared_ptr<FirstError>*>(d);
  });
  start_bus_watch(*src);

  // The reason, and after ": " what the pipeline reported; the log also
  // names the element and its debug text.
  auto fail = [&]() -> Result<SourcePtr> {
    // The pipeline is stopped before the error is read, and the handler is removed after that. A
    // link failure decides the main reason, but a text the pipeline posted is still added to it.
    stop_pipeline_of(*src);
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
    std::string reason =
        st->video_link_failed ? "decoded video could not link to the decode graph" : "preroll to Paused failed";
    std::string detail;
    {
      std::lock_guard lock(first_error->mu);
      if (first_error->text && !first_error->text->empty()) reason += ": " + *first_error->text;
      detail = first_error->detail;
    }
    log::linef("[native-worker] \u274c [FILE-SRC] {} failed to start: {}{}", id, reason,
               detail.empty() ? "" : " " + detail);
    return Error(fmt::format("File source {} failed to start: {}", id, reason));
  };
  // The file's length as the probe reads it, learned beside the preroll:
  // the decode reads through a queue, so a transport stream's demultiplexer
  // can only guess the length from the bytes it has seen, and the host must
  // not hear two lengths for one file.
  auto probed_length =
      std::async(std::launch::async, [path] { return media_probe::run_duration_probe_with_watchdog(path); });
  // From here the length probe runs beside the pipeline. The future of an async task waits for it
  // when destroyed, so a failed start also returns only after the probe has finished.
  if (gst_element_set_state(src->pipeline.get(), GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) return fail();
  // Running out of the three seconds is not a failure: the wait then answers ASYNC and the start
  // goes on with what is known so far. The flag is tested too because a refused link need not make
  // the state change fail.
  GstStateChangeReturn waited = gst_element_get_state(src->pipeline.get(), nullptr, nullptr, 3 * GST_SECOND);
  if (waited == GST_STATE_CHANGE_FAILURE || st->video_link_failed) return fail();
  // The handler serves the start alone; removing it also frees its share of first_error.
  gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);

  // (Bounded by the probe's watchdog.) The pipeline's own answer only when
  // the probe could not tell.
  auto probed = probed_length.get();
  // GStreamer counts time in a signed 64-bit value, so a larger probe result is capped at
  // INT64_MAX. A failed probe gives 0.
  gint64 dur = probed ? static_cast<gint64>(std::min<std::uint64_t>(probed.value(), INT64_MAX)) : 0;
  if (!probed) {
    log::linef("[native-worker] [FILE-SRC] {} length probe failed: {}", id, probed.error().full_text());
  }
  // A positive probe result ends the test before the pipeline is asked. A probed length of 0
  // counts as unknown and falls through to the query, just as a failed probe does.
  if (dur > 0 || (gst_element_query_duration(src->pipeline.get(), GST_FORMAT_TIME, &dur) && dur > 0)) {
    src->cells->duration = static_cast<std::uint64_t>(dur);
    log::linef("[native-worker] [FILE-SRC] {} duration={:.3f}s", id, static_cast<double>(dur) / 1e9);
  } else {
    log::linef("[native-worker] [FILE-SRC] {} duration not yet available after preroll", id);
  }
  // Position 0 is the first picture, wherever the file's clock starts.
  const std::uint64_t origin = origin_of(*src->cells);
  if (origin != 0) {
    log::linef("[native-worker] [FILE-SRC] {} first picture at stream time {:.3f}s — positions count from there", id,
               static_cast<double>(origin) / 1e9);
  }
  PadPtr vsink(gst_element_get_static_pad(vconv.get(), "sink"));
  gst::CapsPtr vcaps(gst_pad_get_current_caps(vsink.get()));
  // These caps are the negotiated ones and replace the facts taken at pad-added, which may have
  // come from a mere query. Without a video stream the converter has no caps and nothing changes.
  if (vcaps) store_video_facts(*st, vcaps.get());

  GstState cur = GST_STATE_VOID_PENDING;
  // A timeout of zero reads the state without waiting; it serves the log line only.
  gst_element_get_state(src->pipeline.get(), &cur, nullptr, 0);
  log::linef("[native-worker] [FILE-SRC] {} pipeline \u2192 {} (fps={}/{}, {}x{}, duration_ns={}) \u2014 Playing deferred "
             "until SRT consumer attach",
             id, gst_element_state_get_name(cur), src->cells->fps_num.load(), src->cells->fps_den.load(),
             src->cells->width.load(), src->cells->height.load(), src->cells->duration.load());
  // The source keeps the tees because consumers attach there. The other elements live on through
  // the pipeline when the locals go.
  src->video_tee = std::move(vtee);
  src->audio_tee = std::move(atee);
  return src;
}

}  // namespace zentor::file_source
