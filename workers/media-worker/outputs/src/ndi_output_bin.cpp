/*
 * Assembles a GStreamer bin that conditions video and optional audio, merges them in
 * ndisinkcombiner and sends the result through ndisink. Two public builders differ only in the
 * Style and audio choice they pass to the shared build, which creates the elements, adds them to
 * the bin, links them and finally exposes ghost sink pads. Video runs through a queue, an optional
 * colour chain, conversion to the sink format, videorate and a second queue. A failure at any step
 * returns an error, and the partly built bin is dropped with its local owners. A probe on the
 * ndisink input logs the delivered frame rate.
 */
#include "zentor/outputs/ndi_output_bin.h"

#include <gst/video/video.h>

#include <chrono>
#include <mutex>
#include <vector>

#include "srt_output_stages.h"
#include "zentor/colour/ocio.h"
#include "zentor/core/log.h"
#include "zentor/encoding/pipeline.h"
#include "zentor/output_consumer.h"

namespace zentor::output_consumer {

namespace {

using encoding::ElementPtr;
using encoding::PadPtr;
using encoding::pipeline::ElementSpec;
using Clock = std::chrono::steady_clock;

// How the two NDI roads differ.
struct Style {
  // The first three names and the flags are filled by position in the two builders below, so a new
  // or moved field must be matched there.
  std::string bin_name;
  std::string video_pad_name;
  std::string audio_pad_name;
  bool rate_drop_only = false;
  bool leaky_audio = false;  // else a deep, lossless audio queue
  bool resample_audio = false;
  std::string rate_label;  // what the ndisink rate line names
};

// Counters of one ndisink, owned by its pad probe and freed by the probe's destroy callback. The
// mutex guards them because the probe runs on a streaming thread.
struct RateWatch {
  std::mutex mu;
  std::string label;
  Clock::time_point window_start = Clock::now();
  std::uint64_t window = 0;
  std::uint64_t total = 0;
};

GstPadProbeReturn rate_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* w = static_cast<RateWatch*>(data);
  std::lock_guard lock(w->mu);
  ++w->window;
  ++w->total;
  auto now = Clock::now();
  double secs = std::chrono::duration<double>(now - w->window_start).count();
  // The check runs only when a buffer arrives, so a stalled stream logs nothing until its next
  // buffer. The count is divided by the real elapsed time: 60 buffers over 1.2 seconds print as
  // 50.0 fps.
  if (secs >= 1.0) {
    log::linef("[native-worker] \U0001f4fa {} ndisink rate: ~{:.1f} fps (total {})", w->label,
               static_cast<double>(w->window) / secs, w->total);
    w->window = 0;
    w->window_start = now;
  }
  // OK lets the buffer pass on unchanged and keeps the probe installed.
  return GST_PAD_PROBE_OK;
}

// The combiner's input of one kind: its static pad, else a requested one.
GstPad* combiner_pad(GstElement* combiner, const char* kind) {
  if (GstPad* p = gst_element_get_static_pad(combiner, kind)) return p;
  if (GstPad* p = gst_element_request_pad_simple(combiner, kind)) return p;
  return gst_element_request_pad_simple(combiner, fmt::format("sink_{}", kind).c_str());
}

// Links neighbours in order and stops at the first failure. A chain of one element needs no link
// and succeeds.
Result<void> link_chain(const std::vector<GstElement*>& chain) {
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (!gst_element_link(chain[i - 1], chain[i])) {
      return Error(fmt::format("failed to link {} -> {}", GST_OBJECT_NAME(chain[i - 1]), GST_OBJECT_NAME(chain[i])));
    }
  }
  return ok();
}

// Exposes the sink pad of the first element of a chain on the bin under the given name.
Result<PadPtr> ghost(GstElement* bin, GstElement* first, const std::string& name) {
  PadPtr target(gst_element_get_static_pad(first, "sink"));
  if (!target) return Error(fmt::format("{} has no sink pad", GST_OBJECT_NAME(first)));
  auto pad = make_ghost_pad(target.get(), name);
  if (!pad) return pad.error();
  gst_pad_set_active(*pad, TRUE);
  if (!gst_element_add_pad(bin, *pad)) return Error(fmt::format("failed to add ghost pad {}", name));
  // The extra reference belongs to the returned PadPtr, apart from the one the bin holds on its
  // pad.
  return PadPtr(GST_PAD(gst_object_ref(*pad)));
}

Result<NdiOutputBin> build(const std::string& id, const std::string& ndi_name,
                           const std::optional<std::string>& sink_format, const colour::ocio::OcioTransform* transform,
                           bool include_audio, const Style& style) {
  if (auto r = require_ndi_elements({"ndisinkcombiner", "ndisink"}); !r) return r.error();
  const std::string format = sink_format.value_or("UYVY");
  // Rejects unknown names here, before any element exists, rather than letting them surface later
  // as a caps negotiation failure.
  if (gst_video_format_from_string(format.c_str()) == GST_VIDEO_FORMAT_UNKNOWN) {
    return Error(fmt::format("Invalid ndiSinkFormat: unknown video format '{}'", format));
  }

  using encoding::pipeline::create_element;
  std::vector<ElementPtr> video, audio;
  auto add = [](std::vector<ElementPtr>& to, Result<ElementPtr> e) -> Result<void> {
    if (!e) return e.error();
    to.push_back(std::move(e.value()));
    return ok();
  };
// Expands to a return from build itself when creation fails, so it fits only inside a function
// returning a Result.
#define ZT_ADD(to, spec)                       \
  if (auto r_ = add(to, create_element(spec)); !r_) return r_.error();

  // With the byte and time limits at zero, only the count of ten buffers applies. When full, the
  // queue drops its oldest buffers, so a slow output does not hold up the source.
  ZT_ADD(video, ElementSpec::new_("queue")
                    .with_uint("max-size-buffers", 10)
                    .with_uint("max-size-bytes", 0)
                    .with_str("max-size-time", "0")
                    .with_str("leaky", "downstream"));
  if (transform) {
    // Picks the depth handed to the colour chain: "v210" gives 10 and the default "UYVY" gives 8.
    // The comparison is exact, including case.
    const bool deep = format == "P216" || format == "P010_10LE" || format == "v210";
    auto chain = stages::colour_chain(id, *transform, deep ? 10 : 8, format);
    if (!chain) return chain.error();
    for (auto& e : chain.value()) video.push_back(std::move(e));
  }
  // Brings whatever arrives to the format that the following capsfilter fixes, with or without a
  // colour chain ahead of it.
  ZT_ADD(video, encoding::pipeline::videoconvert_spec());
  {
    GstCaps* caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, format.c_str(), nullptr);
    auto filter = encoding::adopt_element(gst_element_factory_make("capsfilter", nullptr));
    if (!filter) {
      gst_caps_unref(caps);
      return Error("Failed to create element 'capsfilter'");
    }
    g_object_set(filter.get(), "caps", caps, nullptr);
    gst_caps_unref(caps);
    video.push_back(std::move(filter));
  }
  // With skip-to-first, videorate does not fill the time before the first buffer with copies. With
  // drop-only it may discard frames but never duplicates them.
  ZT_ADD(video, ElementSpec::new_("videorate")
                    .with_bool("skip-to-first", true)
                    .with_bool("drop-only", style.rate_drop_only));
  ZT_ADD(video, ElementSpec::new_("queue").with_uint("max-size-buffers", 10).with_str("leaky", "downstream"));

  if (include_audio) {
    if (style.leaky_audio) {
      ZT_ADD(audio, ElementSpec::new_("queue").with_uint("max-size-buffers", 10).with_str("leaky", "downstream"));
    } else {
      // This queue does not leak: once 64 buffers wait, the upstream thread blocks instead of
      // losing sound.
      ZT_ADD(audio, ElementSpec::new_("queue")
                        .with_uint("max-size-buffers", 64)
                        .with_uint("max-size-bytes", 0)
                        .with_str("max-size-time", "0"));
    }
    ZT_ADD(audio, encoding::pipeline::audioconvert_spec());
    // The caps below demand 48 kHz and audioconvert does not change the rate, so without the
    // resampler the incoming audio must already be at 48000 or negotiation fails.
    if (style.resample_audio) ZT_ADD(audio, encoding::pipeline::audioresample_spec());
    ZT_ADD(audio, encoding::pipeline::capsfilter_spec("audio/x-raw,format=F32LE,layout=interleaved,rate=48000,channels=2"));
  }
  ElementPtr combiner, sink;
  {
    auto c = create_element(ElementSpec::new_("ndisinkcombiner").with_name("ndicombiner_" + id));
    if (!c) return c.error();
    combiner = std::move(c.value());
    // With sync off the sink sends buffers without waiting for the clock; with async off the bin
    // can join a running pipeline without waiting for a preroll buffer.
    auto s = create_element(ElementSpec::new_("ndisink")
                                .with_string("ndi-name", ndi_name)
                                .with_bool("sync", false)
                                .with_bool("async", false));
    if (!s) return s.error();
    sink = std::move(s.value());
  }
#undef ZT_ADD

  NdiOutputBin out;
  out.bin = encoding::adopt_element(gst_bin_new(style.bin_name.c_str()));
  GstBin* bin = GST_BIN(out.bin.get());
  // These lists borrow raw pointers. The owning vectors live until the function returns, and the
  // bin holds its own references.
  std::vector<GstElement*> vchain, achain;
  for (auto& e : video) {
    gst_bin_add(bin, e.get());
    vchain.push_back(e.get());
  }
  for (auto& e : audio) {
    gst_bin_add(bin, e.get());
    achain.push_back(e.get());
  }
  gst_bin_add(bin, combiner.get());
  gst_bin_add(bin, sink.get());
  // Set while the bin is still being assembled, so the GL elements of the colour chain have their
  // display before any state change opens one.
  if (transform) colour::provide_gl_display(out.bin.get());

  if (auto r = link_chain(vchain); !r) return r.error();
  {
    // Linked pad to pad, since the combiner's input may have to be requested under one of several
    // names.
    PadPtr cpad(combiner_pad(combiner.get(), "video"));
    PadPtr last(gst_element_get_static_pad(vchain.back(), "src"));
    if (!cpad || !last || gst_pad_link(last.get(), cpad.get()) != GST_PAD_LINK_OK) {
      return Error("ndisinkcombiner has no video pad");
    }
  }
  if (include_audio) {
    if (auto r = link_chain(achain); !r) return r.error();
    PadPtr cpad(combiner_pad(combiner.get(), "audio"));
    PadPtr last(gst_element_get_static_pad(achain.back(), "src"));
    if (!cpad || !last || gst_pad_link(last.get(), cpad.get()) != GST_PAD_LINK_OK) {
      return Error("ndisinkcombiner has no audio pad");
    }
  }
  if (!gst_element_link(combiner.get(), sink.get())) return Error("failed to link ndisinkcombiner -> ndisink");

  {
    PadPtr sink_pad(gst_element_get_static_pad(sink.get(), "sink"));
    auto* watch = new RateWatch;
    watch->label = style.rate_label;
    // The probe sits behind the combiner, so it counts the combined buffers that reach ndisink.
    // The callback frees the watch when the probe goes away.
    gst_pad_add_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_BUFFER, rate_probe, watch,
                      [](gpointer d) { delete static_cast<RateWatch*>(d); });
  }

  auto vpad = ghost(out.bin.get(), vchain.front(), style.video_pad_name);
  if (!vpad) return vpad.error();
  out.video_sink = std::move(vpad.value());
  if (include_audio) {
    auto apad = ghost(out.bin.get(), achain.front(), style.audio_pad_name);
    if (!apad) return apad.error();
    out.audio_sink = std::move(apad.value());
  }
  return out;
}

}  // namespace

// Stops at the first missing factory and names it in the error. The lookup returns a reference
// that has to be dropped again.
Result<void> require_ndi_elements(std::initializer_list<const char*> factories) {
  for (const char* name : factories) {
    if (GstElementFactory* f = gst_element_factory_find(name)) {
      gst_object_unref(f);
      continue;
    }
    return Error(fmt::format("NDI is not available on this machine: the GStreamer element {} is not installed", name));
  }
  return ok();
}

Result<NdiOutputBin> build_ndi_output_bin(const std::string& consumer_id, const std::string& ndi_name,
                                          bool /*clock_video*/, bool /*clock_audio*/,
                                          const std::optional<std::string>& sink_format,
                                          const colour::ocio::OcioTransform* transform, const std::string& tag,
                                          bool include_audio) {
  log::linef("[native-worker] {} Building NDI output bin {} -> NDI name='{}' sink_format={} include_audio={}", tag,
             consumer_id, ndi_name, sink_format.value_or("UYVY"), include_audio);
  // Selects a videorate that may duplicate frames, the blocking audio queue and no resampler.
  Style style{"ndi_out_bin_" + consumer_id, "video_sink", "audio_sink", false, false, false, tag + " " + consumer_id};
  return build(consumer_id, ndi_name, sink_format, transform, include_audio, style);
}

Result<NdiOutputBin> build_srt_input_ndi_bin(const std::string& consumer_id, const std::string& ndi_name,
                                             const std::optional<std::string>& sink_format,
                                             const colour::ocio::OcioTransform* transform) {
  // The pad names here are "sink_video" and "sink_audio", the reverse of the other builder's
  // "video_sink" and "audio_sink"; code that looks pads up by name must use the matching pair.
  // Both queues on each road leak, and audio is always included.
  Style style{"srt_ndi_bin_" + consumer_id, "sink_video", "sink_audio", true, true, true,
              "[SRT-SRC] NDI consumer " + consumer_id};
  return build(consumer_id, ndi_name, sink_format, transform, true, style);
}

}  // namespace zentor::output_consumer
