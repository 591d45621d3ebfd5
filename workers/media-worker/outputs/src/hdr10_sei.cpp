/*
 * Splices one H.265 SEI NAL unit with HDR10 mastering-display and light-level messages into access
 * units that open on a random-access picture. A pad probe maps each buffer, hands the bytes to
 * insert_hdr10_sei and swaps in a new buffer when that returns one. The insertion point is the
 * start of the first slice, after any parameter sets. Access units that already hold either
 * message pass unchanged.
 */
#include "zentor/hdr10_sei.h"

#include "zentor/core/log.h"

namespace zentor::hdr10_sei {

namespace {

using header_inject::Bytes;
using header_inject::ByteView;

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v >> 16);
  put16(b, v & 0xFFFF);
}

// Whether an SEI RBSP holds a mastering-display or light-level message.
bool carries_hdr10(const Bytes& rbsp) {
  // Walks the messages by their coded type and size without reading payloads. A size that runs
  // past the end simply ends the loop.
  std::size_t pos = 0;
  auto coded = [&rbsp, &pos]() -> std::optional<std::size_t> {
    std::size_t v = 0;
    // Each 0xFF byte adds 255 and the first other byte ends the number, so FF 05 reads as 260.
    while (pos < rbsp.size() && rbsp[pos] == 0xFF) {
      v += 255;
      ++pos;
    }
    if (pos >= rbsp.size()) return std::nullopt;
    return v + rbsp[pos++];
  };
  // Messages until the trailing bits (a lone 0x80 at the end).
  while (pos < rbsp.size() && !(pos + 1 == rbsp.size() && rbsp[pos] == 0x80)) {
    auto type = coded();
    auto size = coded();
    if (!type || !size) return false;
    if (*type == 137 || *type == 144) return true;
    pos += *size;
  }
  return false;
}

Bytes hdr10_sei_nal(const Hdr10Metadata& md) {
  // Payload type 137 is 24 bytes long: eight 16-bit chromaticity values and two 32-bit luminances.
  // The primaries go in the order green, blue, red.
  Bytes rbsp = {137, 24};
  for (auto [x, y] : {std::pair{md.green_x, md.green_y}, std::pair{md.blue_x, md.blue_y},
                      std::pair{md.red_x, md.red_y}, std::pair{md.white_x, md.white_y}}) {
    put16(rbsp, x);
    put16(rbsp, y);
  }
  put32(rbsp, md.max_luminance);
  put32(rbsp, md.min_luminance);
  rbsp.push_back(144);
  rbsp.push_back(4);
  put16(rbsp, md.max_cll);
  put16(rbsp, md.max_fall);
  rbsp.push_back(0x80);
  // The start code and the two-byte header (type 39 shifted left by one gives 0x4E) are kept out
  // of the escaping below, which covers the payload alone.
  Bytes out = {0x00, 0x00, 0x00, 0x01, 0x4E, 0x01};
  Bytes escaped = header_inject::add_emulation_prevention(rbsp);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

GstPadProbeReturn hdr10_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& md = *static_cast<const Hdr10Metadata*>(data);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf) return GST_PAD_PROBE_OK;
  try {
    GstMapInfo map;
    if (!gst_buffer_map(buf, &map, GST_MAP_READ)) return GST_PAD_PROBE_OK;
    auto out = insert_hdr10_sei(ByteView(map.data, map.size), md);
    gst_buffer_unmap(buf, &map);
    if (out) header_inject::replace_probe_buffer(info, buf, *out);
  } catch (...) {
    // Nothing may cross into the streaming thread; the buffer passes as it is.
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

std::optional<Bytes> insert_hdr10_sei(ByteView au, const Hdr10Metadata& md) {
  // The loop goes on past the first slice, because a suffix SEI (type 40) after it may already
  // carry the metadata.
  std::optional<std::size_t> at;
  for (const auto& nal : header_inject::split_nal_units(au)) {
    std::size_t h = nal.header();
    if (nal.end < h + 2) continue;
    unsigned type = (au[h] >> 1) & 0x3F;
    if (type == 39 || type == 40) {
      if (carries_hdr10(header_inject::unescape_rbsp(au.subspan(h + 2, nal.end - h - 2)))) return std::nullopt;
    } else if (type < 32 && !at) {
      // Types 16 to 21 are the random-access pictures; a first slice of another type means no
      // insertion.
      if (type < 16 || type > 21) return std::nullopt;
      at = nal.start;
    }
  }
  if (!at) return std::nullopt;
  Bytes sei = hdr10_sei_nal(md);
  Bytes out;
  out.reserve(au.size() + sei.size());
  out.insert(out.end(), au.begin(), au.begin() + static_cast<std::ptrdiff_t>(*at));
  out.insert(out.end(), sei.begin(), sei.end());
  out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(*at), au.end());
  return out;
}

void install_sei_probe(GstElement* identity, const Hdr10Metadata& md) {
  GstPad* pad = gst_element_get_static_pad(identity, "src");
  if (!pad) {
    log::line("[native-worker] [HDR10] Cannot install SEI probe: identity has no src pad");
    return;
  }
  // The probe owns its own copy of the metadata, freed by the destroy callback when the probe goes
  // away.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, hdr10_probe, new Hdr10Metadata(md),
                    [](gpointer p) { delete static_cast<Hdr10Metadata*>(p); });
  gst_object_unref(pad);
}

}  // namespace zentor::hdr10_sei
