/*
 * Puts a given colour description and range flag into the SPS units of an H.264 or H.265 stream,
 * and reads the range flag of an SPS back. A pad probe hands each buffer to the access-unit step,
 * which finds the SPS units and has each one unescaped, spliced at bit level and escaped again. An
 * SPS that cannot be handled stays as it was, and an access unit in which none was rewritten
 * yields nullopt. All three colour codes must be set, or nothing is rewritten.
 */
#include "zentor/colour/vui_rewrite.h"

#include <memory>

#include "zentor/core/log.h"

namespace zentor::vui_rewrite {

using header_inject::BitReader;
using header_inject::BitWriter;

namespace {

// Writes 30 bits: 6 of flags and format, then three 8-bit codes. The codes are dereferenced
// unchecked, so rewrite_sps_colour tests them first.
void write_colour_signal_type(BitWriter& w, const ColourDescription& c) {
  w.bit(1);        // video_signal_type_present_flag
  w.bits(5, 3);    // video_format: unspecified
  w.bit(c.full_range ? 1 : 0);
  w.bit(1);        // colour_description_present_flag
  w.bits(*c.primaries, 8);
  w.bits(*c.transfer, 8);
  w.bits(*c.matrix, 8);
}

}  // namespace

std::optional<Bytes> rewrite_sps_colour(Codec codec, ByteView nal, std::size_t sc_length,
                                        const ColourDescription& colour) {
  if (!colour.primaries || !colour.transfer || !colour.matrix) return std::nullopt;
  if (nal.size() <= sc_length) return std::nullopt;
  auto payload = header_inject::sps_payload(codec, nal.subspan(sc_length));
  if (!payload) return std::nullopt;
  BitReader r(payload->rbsp, payload->stop_bit);
  auto sps = header_inject::walk_sps(codec, r);
  if (!sps) return std::nullopt;
  bool has_vui = r.bit();
  // ok() tells a real 0 flag from data that ran out.
  if (!r.ok()) return std::nullopt;
  BitWriter w;
  if (has_vui) {
    auto vui = header_inject::walk_vui(codec, r, *sps);
    if (!vui) return std::nullopt;
    // The old signal type fields vary in length, so their start and end positions bound what is
    // dropped. The bits on either side are kept, at whatever bit offset they land on.
    w.copy_bits(payload->rbsp, 0, vui->signal_type_pos);
    write_colour_signal_type(w, colour);
    w.copy_bits(payload->rbsp, vui->signal_type_end, payload->stop_bit);
  } else {
    w.copy_bits(payload->rbsp, 0, sps->vui_flag_pos);
    w.bit(1);  // vui_parameters_present_flag
    w.bit(0);  // aspect_ratio_info_present_flag
    w.bit(0);  // overscan_info_present_flag
    write_colour_signal_type(w, colour);
    if (codec == Codec::H265) {
      // chroma loc, neutral chroma, field seq, frame-field info, default
      // display window, timing, bitstream restriction
      w.bits(0, 7);
    } else {
      // chroma loc, timing, NAL HRD, VCL HRD, pic_struct, bitstream restriction
      w.bits(0, 6);
    }
    // The old flag bit is replaced by the 1 written above, so copying resumes one bit after it.
    w.copy_bits(payload->rbsp, sps->vui_flag_pos + 1, payload->stop_bit);
  }
  Bytes rbsp = w.finish_rbsp();
  std::size_t prefix = sc_length + header_inject::nal_header_length(codec);
  // The start code and NAL header are taken over as they are; only the payload goes through
  // emulation prevention.
  Bytes out(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(prefix));
  Bytes escaped = header_inject::add_emulation_prevention(rbsp);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

std::optional<Bytes> rewrite_access_unit_colour(Codec codec, ByteView au, const ColourDescription& colour) {
  auto nals = header_inject::split_nal_units(au);
  Bytes out;
  bool changed = false;
  // First input byte not yet copied to out. Skipped units are not copied at once: they go out with
  // the next rewritten SPS, or with the tail after the loop.
  std::size_t pos = 0;
  for (const auto& n : nals) {
    if (n.header() >= n.end) continue;
    if (header_inject::classify_nal(codec, au[n.header()]) != header_inject::NalClass::Sps) continue;
    auto rw = rewrite_sps_colour(codec, au.subspan(n.start, n.end - n.start), n.sc_length, colour);
    if (!rw) continue;
    if (!changed) out.reserve(au.size() + 16);
    changed = true;
    out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(pos), au.begin() + static_cast<std::ptrdiff_t>(n.start));
    out.insert(out.end(), rw->begin(), rw->end());
    pos = n.end;
  }
  if (!changed) return std::nullopt;
  out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(pos), au.end());
  return out;
}

namespace {

struct ColourProbeState {
  Codec codec;
  ColourDescription colour;
};

GstPadProbeReturn colour_probe(GstPad*, GstPadProbeInfo* info, gpointer user) {
  auto* st = static_cast<ColourProbeState*>(user);
  return header_inject::rewrite_probe_buffer(
      info, [&](ByteView au) { return rewrite_access_unit_colour(st->codec, au, st->colour); });
}

}  // namespace

void install_colour_vui_probe(GstElement* identity, Codec codec, const ColourDescription& colour) {
  if (!colour.primaries || !colour.transfer || !colour.matrix) return;
  GstPad* pad = gst_element_get_static_pad(identity, "src");
  if (!pad) {
    log::linef("[native-worker] [colour] Cannot install {} colour VUI probe: identity has no src pad",
               header_inject::codec_label(codec));
    return;
  }
  // The state holds its own copy of the colour, and the destroy callback deletes it when the probe
  // goes away.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, colour_probe, new ColourProbeState{codec, colour},
                    [](gpointer p) { delete static_cast<ColourProbeState*>(p); });
  gst_object_unref(pad);
}

// Takes the NAL without its start code, unlike rewrite_sps_colour. Unknown covers both a missing
// signal type and an SPS that cannot be read.
SpsRange sps_full_range(ByteView nal, Codec codec) {
  auto payload = header_inject::sps_payload(codec, nal);
  if (!payload) return SpsRange::Unknown;
  BitReader r(payload->rbsp, payload->stop_bit);
  auto sps = header_inject::walk_sps(codec, r);
  if (!sps || !r.bit() || !r.ok()) return SpsRange::Unknown;
  // Only the fields up to the signal type are needed.
  if (r.bit()) {
    // 255 means an explicit aspect ratio, followed by a 16-bit width and a 16-bit height.
    if (r.bits(8) == 255) r.skip(32);
  }
  if (r.bit()) r.skip(1);
  if (!r.bit() || !r.ok()) return SpsRange::Unknown;
  r.skip(3);
  std::uint32_t full = r.bit();
  if (!r.ok()) return SpsRange::Unknown;
  return full ? SpsRange::Full : SpsRange::Limited;
}

}  // namespace zentor::vui_rewrite
