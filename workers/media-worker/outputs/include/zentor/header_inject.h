// H.264 / H.265 Annex B toolkit and the header-injection stage.
//
// The toolkit splits byte streams at start codes, converts between NAL
// payloads and RBSP (emulation prevention), reads and writes bits with
// Exp-Golomb codes and walks sequence parameter sets up to and through their
// VUI, keeping the bit positions so a VUI can be replaced while every other
// bit of the SPS is copied unchanged.
//
// The header-injection stage rewrites each SPS's VUI with the output's frame
// rate and sample aspect ratio (keeping the stream's video signal type) and
// repeats cached VPS/SPS/PPS in every access unit that lacks them, so that a
// receiver joining mid-stream can start decoding at once.
#pragma once

#include "zentor/gst_owners.h"

#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zentor::header_inject {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class Codec { H264, H265 };
std::string_view codec_label(Codec c);  // "H264" / "H265"

// A start code: its offset in the buffer and its length (3 or 4).
struct StartCode {
  std::size_t offset = 0;
  std::size_t length = 0;
  bool operator==(const StartCode&) const = default;
};
std::vector<StartCode> find_start_codes(ByteView data);

// A NAL unit from its start code to the next start code (or the end).
struct NalUnit {
  std::size_t start = 0;     // offset of the start code
  std::size_t sc_length = 0; // 3 or 4
  std::size_t end = 0;       // one past the last byte
  std::size_t header() const { return start + sc_length; }
};
std::vector<NalUnit> split_nal_units(ByteView data);

enum class NalClass { Slice, Vps, Sps, Pps, Other };
NalClass classify_nal(Codec codec, std::uint8_t first_header_byte);
std::size_t nal_header_length(Codec codec);

// Removes every 0x03 that follows two zero bytes.
Bytes unescape_rbsp(ByteView payload);
// Inserts 0x03 before any byte 0..3 that follows two zero bytes.
Bytes add_emulation_prevention(ByteView rbsp);
// Bit index of the RBSP stop bit (the last bit set), if any.
std::optional<std::size_t> rbsp_stop_bit(ByteView rbsp);

// Reads bit `pos` (MSB first) and advances; nothing past the data.
std::optional<bool> read_bit(ByteView data, std::size_t& pos);

// Reads bits MSB first up to an end bit position. Reads past the end return
// zero and mark the reader failed (sticky), so a walk checks ok() once.
class BitReader {
 public:
  BitReader(ByteView data, std::size_t end_bit) : data_(data), end_(end_bit) {}
  explicit BitReader(ByteView data) : data_(data), end_(data.size() * 8) {}

  std::uint32_t bit();
  std::uint32_t bits(int n);  // n <= 32
  std::uint32_t ue();
  std::int32_t se();
  void skip(std::size_t n);
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ >= end_; }
  std::size_t pos() const { return pos_; }
  std::size_t end() const { return end_; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
  std::size_t end_;
  bool ok_ = true;
};

class BitWriter {
 public:
  void bit(std::uint32_t b);
  void bits(std::uint64_t v, int n);  // n <= 64
  void ue(std::uint32_t v);
  void se(std::int32_t v);
  // Copies source bits [from, to).
  void copy_bits(ByteView src, std::size_t from, std::size_t to);
  std::size_t bit_length() const { return bytes_.size() * 8 + fill_; }
  // Writes the stop bit and zero bits to the byte boundary.
  Bytes finish_rbsp();
  // Pads with zero bits to the byte boundary.
  Bytes finish_aligned();

 private:
  Bytes bytes_;
  std::uint8_t cur_ = 0;
  int fill_ = 0;
};

// What the SPS walk learnt before vui_parameters_present_flag.
struct SpsInfo {
  std::uint32_t profile_idc = 0;          // H.264 only
  bool chroma_fields_present = false;     // H.264 high profiles; always true for H.265
  std::uint32_t chroma_format_idc = 1;
  std::uint32_t bit_depth_luma_minus8 = 0;
  std::uint32_t bit_depth_chroma_minus8 = 0;
  std::uint32_t max_sub_layers_minus1 = 0;  // H.265 only
  std::size_t vui_flag_pos = 0;             // bit position of vui_parameters_present_flag
};
// Walks the SPS RBSP (after the NAL header) up to vui_parameters_present_flag
// and leaves the reader there. Nothing when the data runs out.
std::optional<SpsInfo> walk_sps(Codec codec, BitReader& r);

struct VuiInfo {
  bool aspect_present = false;
  std::uint32_t aspect_idc = 0;
  std::uint32_t sar_width = 0;
  std::uint32_t sar_height = 0;
  std::size_t signal_type_pos = 0;   // video_signal_type_present_flag
  std::size_t signal_type_end = 0;   // first bit after the signal type fields
  bool signal_type_present = false;
  std::uint32_t video_format = 5;
  bool full_range = false;
  bool colour_description_present = false;
  std::uint8_t colour_primaries = 2;
  std::uint8_t transfer_characteristics = 2;
  std::uint8_t matrix_coefficients = 2;
  bool timing_present = false;
  std::uint32_t num_units_in_tick = 0;
  std::uint32_t time_scale = 0;
  std::size_t end = 0;  // first bit after the VUI
};
// Walks vui_parameters() with the reader placed just after a set
// vui_parameters_present_flag.
std::optional<VuiInfo> walk_vui(Codec codec, BitReader& r, const SpsInfo& sps);

// An unescaped SPS: the RBSP after the NAL header and its stop bit.
struct SpsPayload {
  Bytes rbsp;
  std::size_t stop_bit = 0;
};
std::optional<SpsPayload> sps_payload(Codec codec, ByteView nal_without_start_code);

struct FrameRate {
  std::int32_t num = 0;
  std::int32_t den = 1;
};
struct Sar {
  std::int32_t num = 1;
  std::int32_t den = 1;
  bool operator==(const Sar&) const = default;
};

// aspect_ratio_idc and, for 255, the 16-bit SAR fields.
struct AspectRatio {
  std::uint32_t idc = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
AspectRatio aspect_ratio_for(const std::optional<Sar>& sar);

// Rewrites one SPS NAL unit (start code included) with the header-injection
// VUI. Nothing when the SPS is left as it was (layout not handled, or the
// walk ran out of data).
std::optional<Bytes> rewrite_sps_timing(Codec codec, ByteView nal, std::size_t sc_length, FrameRate fps,
                                        const std::optional<Sar>& sar);

// Per-stage state of header injection. Thread-safe.
class HeaderInjector {
 public:
  explicit HeaderInjector(Codec codec) : codec_(codec) {}
  // One access unit in, the rewritten access unit out, or nothing when it
  // passes unchanged.
  std::optional<Bytes> process(ByteView au, FrameRate fps, const std::optional<Sar>& sar);

 private:
  Codec codec_;
  std::mutex mu_;
  std::optional<Bytes> vps_, sps_sent_, sps_received_, pps_;
  std::optional<Sar> sps_sar_;
  std::size_t sps_received_sc_ = 4;
};

using FrameRateReader = std::function<FrameRate()>;

// Puts the header-injection probe on the identity's "src" pad.
void install_header_probe(GstElement* identity, Codec codec, FrameRateReader fps);

// Replaces the buffer of a probe with `bytes`, keeping timestamps, duration,
// flags and metas of the original.
void replace_probe_buffer(GstPadProbeInfo* info, GstBuffer* old, const Bytes& bytes);

// The body of every stage that rewrites whole access units: reads the probe's
// buffer, hands its bytes to `rewrite` and, when that returns new bytes,
// replaces the buffer with them. Nothing thrown by `rewrite` reaches the
// streaming thread; the buffer then passes unchanged.
template <typename Rewrite>
GstPadProbeReturn rewrite_probe_buffer(GstPadProbeInfo* info, Rewrite&& rewrite) {
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  if (!buf) return GST_PAD_PROBE_OK;
  try {
    std::optional<Bytes> out;
    {
      gst::ReadMap map(buf);
      if (!map.ok()) return GST_PAD_PROBE_OK;
      out = rewrite(ByteView(map.data(), map.size()));
    }
    if (out) replace_probe_buffer(info, buf, *out);
  } catch (...) {
    // Nothing may cross into the streaming thread; the buffer passes as it is.
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace zentor::header_inject
