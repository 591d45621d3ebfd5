// "zentoraudiosrc": a live test-tone input device. A bin around a live
// audiotestsrc whose tone reaches each channel with the gain the script
// gives it; the files of control.h make it refuse to open, open slowly,
// stall or post an error.
#include <gst/audio/audio.h>

#include <atomic>
#include <cstdlib>
#include <vector>
#include <string>

#include "control.h"
#include "elements.h"

namespace as = zentor::audio_standin;

// The ghost pad belongs to the element once added, so the pointer here is only borrowed. The error
// flag is allocated separately because no C++ constructor runs on GObject instance memory.
struct ZentorAudioSrc {
  GstBin parent;
  GstPad* ghost;
  gboolean built;
  std::atomic<bool>* error_posted;
};
struct ZentorAudioSrcClass {
  GstBinClass parent_class;
};

G_DEFINE_TYPE(ZentorAudioSrc, zentor_audio_src, GST_TYPE_BIN)

namespace {

std::string id_of(ZentorAudioSrc* self) { return as::unique_id(GST_OBJECT(self)); }

// Runs for each buffer about to leave the bin, so the control files act while the stream is
// running. Stall is checked first: a stalled device drops its tone and posts no error until the
// stall file is gone.
GstPadProbeReturn control_probe(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto* self = static_cast<ZentorAudioSrc*>(data);
  const std::string id = id_of(self);
  if (as::exists(as::device_file(id, ".stall"))) return GST_PAD_PROBE_DROP;
  // The exchange runs only when the error file exists, so the flag isn't used up early. It is
  // never reset, so an element posts this error once in its life; later buffers pass.
  if (auto text = as::read_text(as::device_file(id, ".error")); text && !self->error_posted->exchange(true)) {
    GST_ELEMENT_ERROR(self, RESOURCE, READ, ("%s", text->c_str()), (nullptr));
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

void set_matrix(GstElement* conv, const std::vector<double>& gains) {
  GValue rows = G_VALUE_INIT;
  g_value_init(&rows, GST_TYPE_ARRAY);
  for (double g : gains) {
    GValue row = G_VALUE_INIT, v = G_VALUE_INIT;
    g_value_init(&row, GST_TYPE_ARRAY);
    g_value_init(&v, G_TYPE_FLOAT);
    g_value_set_float(&v, static_cast<float>(g));
    // The append takes over the content of the value, so v and row need no unset; only the outer
    // array is released at the end.
    gst_value_array_append_and_take_value(&row, &v);
    gst_value_array_append_and_take_value(&rows, &row);
  }
  g_object_set_property(G_OBJECT(conv), "mix-matrix", &rows);
  g_value_unset(&rows);
}

// Builds the tone chain for the scripted device; false (with an error
// posted) when the device cannot open.
bool build(ZentorAudioSrc* self) {
  // The delay comes before the refusal and the lookup, so a slow device can still fail to open.
  // Nothing is created until these checks have passed, so a failed attempt leaves the bin empty.
  const std::string id = id_of(self);
  if (auto slow = as::read_text(as::device_file(id, ".slow"))) g_usleep(static_cast<gulong>(std::atol(slow->c_str())) * 1000);
  if (auto refuse = as::read_text(as::device_file(id, ".refuse"))) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("%s", refuse->c_str()), (nullptr));
    return false;
  }
  auto d = as::device(id);
  if (!d || d->value("in", 0) <= 0) {
    GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("no input device \"%s\"", id.c_str()), (nullptr));
    return false;
  }
  const int channels = d->value("in", 1);
  // Channels without a listed gain keep 0.5 and surplus gains are ignored: "in": 3 with "gains":
  // [1, 0.25] gives 1, 0.25 and 0.5.
  std::vector<double> gains(static_cast<std::size_t>(channels), 0.5);
  if (d->contains("gains") && (*d)["gains"].is_array()) {
    for (std::size_t i = 0; i < gains.size() && i < (*d)["gains"].size(); ++i) gains[i] = (*d)["gains"][i].get<double>();
  }
  GstElement* tone = gst_element_factory_make("audiotestsrc", "tone");
  // 480 samples at 48 kHz make buffers of 10 ms, which is also how often control_probe looks at
  // the files. At volume 1.0 the gains alone set the amplitude. The 440.0 default makes the lookup
  // return a double, as the variadic call needs for "freq", even if the script has an integer.
  g_object_set(tone, "is-live", TRUE, "freq", d->value("hz", 440.0), "samplesperbuffer", 480, "volume", 1.0, nullptr);
  GstElement* mono = gst_element_factory_make("capsfilter", "mono");
  GstCaps* mono_caps = gst_caps_from_string("audio/x-raw,format=F32LE,rate=48000,channels=1,layout=interleaved");
  g_object_set(mono, "caps", mono_caps, nullptr);
  gst_caps_unref(mono_caps);
  GstElement* conv = gst_element_factory_make("audioconvert", "spread");
  set_matrix(conv, gains);
  GstElement* out = gst_element_factory_make("capsfilter", "channels");
  // Raw audio caps with more than two channels need a channel mask. Counts from 3 to 8 get the
  // library's fallback layout; above 8 the mask is 0, meaning channels without positions. One or
  // two channels carry no mask.
  const guint64 mask = channels > 2 && channels <= 8 ? gst_audio_channel_get_fallback_mask(channels) : 0;
  GstCaps* out_caps = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate", G_TYPE_INT, 48000,
                                          "channels", G_TYPE_INT, channels, "layout", G_TYPE_STRING, "interleaved",
                                          nullptr);
  if (channels > 2) gst_caps_set_simple(out_caps, "channel-mask", GST_TYPE_BITMASK, mask, nullptr);
  g_object_set(out, "caps", out_caps, nullptr);
  gst_caps_unref(out_caps);
  // The bin takes ownership of the elements, and they need this common parent before they can be
  // linked.
  gst_bin_add_many(GST_BIN(self), tone, mono, conv, out, nullptr);
  gst_element_link_many(tone, mono, conv, out, nullptr);
  GstPad* src = gst_element_get_static_pad(out, "src");
  // The probe sits behind the last filter, so it sees the finished multichannel buffers. It
  // borrows self, which owns the pad's element.
  gst_pad_add_probe(src, GST_PAD_PROBE_TYPE_BUFFER, control_probe, self, nullptr);
  gst_ghost_pad_set_target(GST_GHOST_PAD(self->ghost), src);
  gst_object_unref(src);
  self->built = TRUE;
  return true;
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  auto* self = reinterpret_cast<ZentorAudioSrc*>(element);
  // Building comes before the parent's change_state so that the new children are taken to READY
  // with the bin. The built flag keeps a later open from adding a second chain, while a failed
  // build leaves it unset and the next attempt reads the files again.
  if (transition == GST_STATE_CHANGE_NULL_TO_READY && !self->built && !build(self)) return GST_STATE_CHANGE_FAILURE;
  return GST_ELEMENT_CLASS(zentor_audio_src_parent_class)->change_state(element, transition);
}

void finalize(GObject* obj) {
  auto* self = reinterpret_cast<ZentorAudioSrc*>(obj);
  delete self->error_posted;
  G_OBJECT_CLASS(zentor_audio_src_parent_class)->finalize(obj);
}

}  // namespace

void zentor_audio_src_class_init(ZentorAudioSrcClass* klass) {
  auto* oc = G_OBJECT_CLASS(klass);
  oc->finalize = finalize;
  as::install_unique_id(oc, "The device to capture");
  auto* ec = GST_ELEMENT_CLASS(klass);
  ec->change_state = change_state;
  gst_element_class_set_static_metadata(ec, "Stand-in audio input device", "Source/Audio",
                                        "A live test tone per scripted device", "zentor tests");
  // Wide on purpose: the channel count is known only after build, whose last filter fixes the real
  // format.
  GstCaps* caps = gst_caps_from_string("audio/x-raw");
  gst_element_class_add_pad_template(ec, gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, caps));
  gst_caps_unref(caps);
}

void zentor_audio_src_init(ZentorAudioSrc* self) {
  self->error_posted = new std::atomic<bool>(false);
  GstPadTemplate* t = gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(self), "src");
  // The pad exists from construction without a target, so the element can be linked before the
  // device is opened; build supplies the target.
  self->ghost = gst_ghost_pad_new_no_target_from_template("src", t);
  gst_element_add_pad(GST_ELEMENT(self), self->ghost);
}
