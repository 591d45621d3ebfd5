/*
 * Rewrites the timing and aspect data in H.264 and H.265 sequence parameter sets and repeats
 * missing parameter sets ahead of the slices. A pad probe passes each access unit to
 * HeaderInjector::process, which splits it at start codes, caches the parameter sets it meets and
 * builds a new access unit if something changed. An SPS is unescaped, walked bit by bit to its VUI
 * flag, given a new VUI by BitWriter, and escaped again. The walkers have to consume the fields in
 * exact bitstream order, since a single misread length shifts everything after it.
 */
#include "zentor/header_inject.h"

#include <fmt/format.h>

#include <algorithm>

#include "zentor/core/log.h"

namespace zentor::header_inject {

std::string_view codec_label(Codec c) { return c == Codec::H264 ? "H264" : "H265"; }

// Tries the four-byte form first so that 00 00 00 01 is reported once with length 4, not as a
// three-byte code one byte later. In a longer run of zeros the extra leading ones stay with the
// preceding unit.
std::vector<StartCode> find_start_codes(ByteView d) {
  std::vector<StartCode> out;
  const std::size_t n = d.size();
  std::size_t i = 0;
  while (i + 3 <= n) {
    if (d[i] == 0 && d[i + 1] == 0) {
      if (i + 4 <= n && d[i + 2] == 0 && d[i + 3] == 1) {
        out.push_back({i, 4});
        i += 4;
        continue;
      }
      if (d[i + 2] == 1) {
        out.push_back({i, 3});
        i += 3;
        continue;
      }
    }
    ++i;
  }
  return out;
}

// A unit runs from its own start code to the next one, or to the end of the data. Bytes ahead of
// the first start code belong to no unit, and data without a start code gives an empty list.
std::vector<NalUnit> split_nal_units(ByteView data) {
  auto codes = find_start_codes(data);
  std::vector<NalUnit> out;
  out.reserve(codes.size());
  for (std::size_t k = 0; k < codes.size(); ++k) {
    std::size_t end = k + 1 < codes.size() ? codes[k + 1].offset : data.size();
    out.push_back({codes[k].offset, codes[k].length, end});
  }
  return out;
}

// Takes the first NAL header byte. H.264 keeps the type in the low five bits (0x67 gives 7, an
// SPS); H.265 keeps it in the six bits above the lowest (0x42 gives 33, an SPS).
NalClass classify_nal(Codec codec, std::uint8_t b) {
  if (codec == Codec::H264) {
    unsigned t = b & 0x1f;
    if (t >= 1 && t <= 5) return NalClass::Slice;
    if (t == 7) return NalClass::Sps;
    if (t == 8) return NalClass::Pps;
    return NalClass::Other;
  }
  unsigned t = (b >> 1) & 0x3f;
  if (t <= 31) return NalClass::Slice;
  if (t == 32) return NalClass::Vps;
  if (t == 33) return NalClass::Sps;
  if (t == 34) return NalClass::Pps;
  return NalClass::Other;
}

std::size_t nal_header_length(Codec codec) { return codec == Codec::H264 ? 1 : 2; }

// Drops the 03 that follows two zero bytes, so 00 00 03 01 becomes 00 00 01. The zero count
// restarts after a dropped byte, so the bytes behind it are judged afresh.
Bytes unescape_rbsp(ByteView p) {
  Bytes out;
  out.reserve(p.size());
  int zeros = 0;
  for (std::uint8_t b : p) {
    if (zeros >= 2 && b == 0x03) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Inverse of unescape_rbsp: puts a 03 between two zeros and a byte of 3 or less, so the payload
// can't imitate a start code. Four zero bytes become 00 00 03 00 00.
Bytes add_emulation_prevention(ByteView rbsp) {
  Bytes out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 4);
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(0x03);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

// Gives the bit index of the last set bit, counted from the top bit of byte 0; trailing zero bytes
// are passed over. A single byte 0xA0 has five zero bits at the bottom, so the result is 7 - 5 =
// 2. Empty or all-zero input gives nothing.
std::optional<std::size_t> rbsp_stop_bit(ByteView rbsp) {
  for (std::size_t i = rbsp.size(); i-- > 0;) {
    std::uint8_t b = rbsp[i];
    if (b == 0) continue;
    int tz = 0;
    while (!(b & (1u << tz))) ++tz;
    return i * 8 + (7 - tz);
  }
  return std::nullopt;
}

std::optional<bool> read_bit(ByteView data, std::size_t& pos) {
  // On exhausted input the position stays where it was, so a failed read consumes nothing.
  if (pos >= data.size() * 8) return std::nullopt;
  bool b = (data[pos / 8] >> (7 - pos % 8)) & 1;
  ++pos;
  return b;
}

// ---- BitReader ----

std::uint32_t BitReader::bit() {
  // Failure is sticky: reads past the end return 0 and clear ok_. This lets the walkers read many
  // fields in a row and check ok() once at the end, and it also stops their loops.
  if (pos_ >= end_ || pos_ >= data_.size() * 8) {
    ok_ = false;
    return 0;
  }
  std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
  ++pos_;
  return b;
}

std::uint32_t BitReader::bits(int n) {
  // Most significant bit first. The result holds 32 bits, so n may be at most 32; n = 0 reads
  // nothing and gives 0.
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | bit();
  return v;
}

// Exp-Golomb: counts leading zeros, then reads that many bits after the one. For 00101 there are
// two zeros, so the value is (4 - 1) + 1 = 4. More than 32 zeros, or a value above 32 bits, fails
// the reader.
std::uint32_t BitReader::ue() {
  int zeros = 0;
  while (ok_ && bit() == 0) {
    if (++zeros > 32) {
      ok_ = false;
      return 0;
    }
  }
  if (!ok_) return 0;
  std::uint64_t v = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
  if (v > 0xffffffffu) {
    ok_ = false;
    return 0;
  }
  return static_cast<std::uint32_t>(v);
}

// Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2: odd codes are positive, even ones zero or
// negative.
std::int32_t BitReader::se() {
  std::uint32_t k = ue();
  if (k & 1) return static_cast<std::int32_t>((k + 1u) / 2u);
  return -static_cast<std::int32_t>(k / 2u);
}

void BitReader::skip(std::size_t n) {
  // A skip beyond the end parks the position at end_ and fails the reader, rather than stopping
  // partway through a field.
  if (pos_ + n > end_ || pos_ + n > data_.size() * 8) {
    ok_ = false;
    pos_ = end_;
    return;
  }
  pos_ += n;
}

// ---- BitWriter ----

void BitWriter::bit(std::uint32_t b) {
  // Bits gather in cur_ from the top down and reach bytes_ only in groups of eight, so a partial
  // byte isn't in the output until one of the finish methods pads it.
  cur_ = static_cast<std::uint8_t>((cur_ << 1) | (b & 1));
  if (++fill_ == 8) {
    bytes_.push_back(cur_);
    cur_ = 0;
    fill_ = 0;
  }
}

void BitWriter::bits(std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) bit(static_cast<std::uint32_t>((v >> i) & 1));
}

// Writes v + 1 in binary behind as many zeros as it has bits after the first. For v = 4 that is
// 101 behind two zeros, 00101. The 64-bit sum keeps the largest 32-bit value from wrapping.
void BitWriter::ue(std::uint32_t v) {
  std::uint64_t x = std::uint64_t{v} + 1;
  int len = 0;
  while ((x >> len) > 1) ++len;
  bits(0, len);
  bits(x, len + 1);
}

void BitWriter::se(std::int32_t v) {
  std::uint32_t k = v > 0 ? static_cast<std::uint32_t>(v) * 2 - 1 : static_cast<std::uint32_t>(-std::int64_t{v}) * 2;
  ue(k);
}

// Copies the half-open bit range [from, to). The writer may be at any bit offset; only the source
// is brought to a byte boundary. From 5 to 20 it takes three single bits, one whole byte, then
// four single bits. The range must lie inside src, as nothing here checks it.
void BitWriter::copy_bits(ByteView src, std::size_t from, std::size_t to) {
  std::size_t p = from;
  // Bit by bit up to a byte boundary of the source, then whole bytes.
  while (p < to && (p % 8) != 0) {
    bit((src[p / 8] >> (7 - p % 8)) & 1);
    ++p;
  }
  while (p + 8 <= to) {
    bits(src[p / 8], 8);
    p += 8;
  }
  while (p < to) {
    bit((src[p / 8] >> (7 - p % 8)) & 1);
    ++p;
  }
}

// Adds the stop bit and zero padding that close an RBSP: the bits 101 end up as the byte 1011
// 0000. Call it once, after the last field.
Bytes BitWriter::finish_rbsp() {
  bit(1);
  return finish_aligned();
}

Bytes BitWriter::finish_aligned() {
  while (fill_ != 0) bit(0);
  // The buffer is moved out, so the writer is spent after this call.
  return std::move(bytes_);
}

// ---- SPS walk ----

namespace {

// Only moves the reader past the list; the values are dropped. Once next reaches 0 the remaining
// entries repeat last and are not coded, so no more deltas may be read. A first delta of -8 gives
// (8 - 8 + 256) % 256 = 0 and ends the coded part at once.
void h264_scaling_list(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size && r.ok(); ++j) {
    if (next != 0) {
      int delta = r.se();
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

// Profiles whose SPS carries the chroma format, bit depth and scaling matrix fields. For the
// others those bits are absent and must not be read.
bool h264_high_profile(std::uint32_t p) {
  switch (p) {
    case 100: case 110: case 122: case 244: case 44: case 83: case 86:
    case 118: case 128: case 138: case 139: case 134: case 135:
      return true;
    default:
      return false;
  }
}

// Reads up to the VUI presence flag and leaves the reader standing on it, with the flag unread.
// Most values are discarded; the reads are there because the lengths of the fields decide where
// the flag is.
std::optional<SpsInfo> walk_h264_sps(BitReader& r) {
  SpsInfo s;
  s.profile_idc = r.bits(8);
  r.skip(8);  // constraint flags
  r.skip(8);  // level_idc
  r.ue();     // seq_parameter_set_id
  if (h264_high_profile(s.profile_idc)) {
    s.chroma_fields_present = true;
    s.chroma_format_idc = r.ue();
    if (s.chroma_format_idc == 3) r.skip(1);
    s.bit_depth_luma_minus8 = r.ue();
    s.bit_depth_chroma_minus8 = r.ue();
    r.skip(1);  // qpprime_y_zero_transform_bypass_flag
    if (r.bit()) {
      // Eight lists, or twelve for 4:4:4. The first six have 16 entries, the later ones 64.
      int lists = s.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists && r.ok(); ++i) {
        if (r.bit()) h264_scaling_list(r, i < 6 ? 16 : 64);
      }
    }
  }
  r.ue();  // log2_max_frame_num_minus4
  std::uint32_t poc_type = r.ue();
  if (poc_type == 0) {
    r.ue();
  } else if (poc_type == 1) {
    r.skip(1);
    r.se();
    r.se();
    std::uint32_t n = r.ue();
    // The standard allows at most 255 entries in this cycle, so a larger count means the walk has
    // gone wrong.
    if (n > 255) return std::nullopt;
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) r.se();
  }
  r.ue();     // max_num_ref_frames
  r.skip(1);  // gaps_in_frame_num_value_allowed_flag
  r.ue();     // pic_width_in_mbs_minus1
  r.ue();     // pic_height_in_map_units_minus1
  if (!r.bit()) r.skip(1);  // frame_mbs_only_flag / mb_adaptive_frame_field_flag
  r.skip(1);                // direct_8x8_inference_flag
  if (r.bit()) {
    r.ue();
    r.ue();
    r.ue();
    r.ue();
  }
  if (!r.ok()) return std::nullopt;
  // Reached only if every read so far succeeded, so the position can be relied on as the offset of
  // the flag.
  s.vui_flag_pos = r.pos();
  return s;
}

// All the presence flags for the sub-layers come before any sub-layer data, so they are collected
// first and used in a second loop.
void h265_profile_tier_level(BitReader& r, std::uint32_t max_sub_layers_minus1) {
  r.skip(88);  // general profile space .. general reserved / inbld flags
  r.skip(8);   // general_level_idc
  std::vector<bool> prof(max_sub_layers_minus1), lvl(max_sub_layers_minus1);
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    prof[i] = r.bit();
    lvl[i] = r.bit();
  }
  if (max_sub_layers_minus1 > 0) {
    // With at least one sub-layer flag pair, the table is padded to eight pairs of bits. Two pairs
    // are followed by six padding pairs, 16 bits in all; with none there is no padding.
    for (std::uint32_t i = max_sub_layers_minus1; i < 8; ++i) r.skip(2);
  }
  for (std::uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (prof[i]) r.skip(88);
    if (lvl[i]) r.skip(8);
  }
}

void h265_scaling_list_data(BitReader& r) {
  for (int size_id = 0; size_id < 4 && r.ok(); ++size_id) {
    // The largest size has just two matrices, ids 0 and 3, hence the step of 3.
    for (int matrix_id = 0; matrix_id < 6 && r.ok(); matrix_id += (size_id == 3) ? 3 : 1) {
      if (!r.bit()) {
        r.ue();  // scaling_list_pred_matrix_id_delta
      } else {
        // Gives 16 coefficients for size 0 and 64 for the rest, where the cap applies. The two
        // larger sizes code an extra DC value first.
        int coef = std::min(64, 1 << (4 + (size_id << 1)));
        if (size_id > 1) r.se();
        for (int i = 0; i < coef && r.ok(); ++i) r.se();
      }
    }
  }
}

bool h265_st_ref_pic_sets(BitReader& r, std::uint32_t count) {
  // Remembers how many pictures each set holds, because a set predicted from the previous one has
  // no count of its own: it codes one entry for each picture of that set plus one. After a set of
  // 3 pictures, 4 entries follow.
  std::vector<std::uint32_t> num_delta(count, 0);
  for (std::uint32_t idx = 0; idx < count && r.ok(); ++idx) {
    bool inter = idx != 0 && r.bit();
    if (inter) {
      // In the SPS delta_idx_minus1 is absent (idx < count): the reference
      // set is the one just before.
      r.skip(1);  // delta_rps_sign
      r.ue();     // abs_delta_rps_minus1
      std::uint32_t ref = idx - 1;
      std::uint32_t n = 0;
      for (std::uint32_t j = 0; j <= num_delta[ref] && r.ok(); ++j) {
        bool used = r.bit();
        bool use_delta = used ? true : r.bit() != 0;
        if (used || use_delta) ++n;
      }
      num_delta[idx] = n;
    } else {
      std::uint32_t neg = r.ue();
      std::uint32_t pos = r.ue();
      // The bound also keeps neg + pos from overflowing and limits the loop.
      if (neg > 16 || pos > 16) return false;
      for (std::uint32_t i = 0; i < neg + pos && r.ok(); ++i) {
        r.ue();
        r.skip(1);
      }
      num_delta[idx] = neg + pos;
    }
  }
  return r.ok();
}

// H.265 counterpart of walk_h264_sps, with the same contract: on success the VUI flag is the next
// bit to be read. The sub-layer count is kept because the profile block, the ordering info and the
// VUI's HRD block all depend on it.
std::optional<SpsInfo> walk_h265_sps(BitReader& r) {
  SpsInfo s;
  s.chroma_fields_present = true;
  r.skip(4);  // sps_video_parameter_set_id
  s.max_sub_layers_minus1 = r.bits(3);
  r.skip(1);  // temporal_id_nesting
  h265_profile_tier_level(r, s.max_sub_layers_minus1);
  r.ue();  // sps_seq_parameter_set_id
  s.chroma_format_idc = r.ue();
  if (s.chroma_format_idc == 3) r.skip(1);
  r.ue();  // pic_width_in_luma_samples
  r.ue();  // pic_height_in_luma_samples
  if (r.bit()) {
    r.ue();
    r.ue();
    r.ue();
    r.ue();
  }
  s.bit_depth_luma_minus8 = r.ue();
  s.bit_depth_chroma_minus8 = r.ue();
  std::uint32_t log2_max_poc_lsb_minus4 = r.ue();
  // This value sets the width of the long-term reference fields below, at most 12 + 4 = 16 bits,
  // so it is checked before use.
  if (log2_max_poc_lsb_minus4 > 12) return std::nullopt;
  bool ordering_all = r.bit();
  // Without the flag, a single entry is coded, for the highest sub-layer; starting the loop at the
  // last index reads exactly that one.
  for (std::uint32_t i = ordering_all ? 0 : s.max_sub_layers_minus1; i <= s.max_sub_layers_minus1 && r.ok(); ++i) {
    r.ue();
    r.ue();
    r.ue();
  }
  r.ue();  // log2_min_luma_coding_block_size_minus3
  r.ue();  // log2_diff_max_min_luma_coding_block_size
  r.ue();  // log2_min_luma_transform_block_size_minus2
  r.ue();  // log2_diff_max_min_luma_transform_block_size
  r.ue();  // max_transform_hierarchy_depth_inter
  r.ue();  // max_transform_hierarchy_depth_intra
  if (r.bit()) {           // scaling_list_enabled_flag
    if (r.bit()) h265_scaling_list_data(r);  // sps_scaling_list_data_present_flag
  }
  r.skip(1);  // amp_enabled_flag
  r.skip(1);  // sample_adaptive_offset_enabled_flag
  if (r.bit()) {  // pcm_enabled_flag
    r.skip(4);
    r.skip(4);
    r.ue();
    r.ue();
    r.skip(1);
  }
  std::uint32_t num_st = r.ue();
  // Checked before the count sizes a vector in h265_st_ref_pic_sets.
  if (num_st > 64 || !r.ok()) return std::nullopt;
  if (!h265_st_ref_pic_sets(r, num_st)) return std::nullopt;
  if (r.bit()) {  // long_term_ref_pics_present_flag
    std::uint32_t n = r.ue();
    if (n > 32) return std::nullopt;
    for (std::uint32_t i = 0; i < n && r.ok(); ++i) {
      r.skip(log2_max_poc_lsb_minus4 + 4);
      r.skip(1);
    }
  }
  r.skip(1);  // sps_temporal_mvp_enabled_flag
  r.skip(1);  // strong_intra_smoothing_enabled_flag
  if (!r.ok()) return std::nullopt;
  s.vui_flag_pos = r.pos();
  return s;
}

void h264_hrd(BitReader& r) {
  std::uint32_t cpb = r.ue();
  if (cpb > 31) {
    // Asking for as many bits as the whole range, with some already read, can't succeed, so this
    // clears ok() and the caller sees the failure.
    r.skip(r.end());  // out of range: fail the walk
    return;
  }
  r.skip(8);
  for (std::uint32_t i = 0; i <= cpb && r.ok(); ++i) {
    r.ue();
    r.ue();
    r.skip(1);
  }
  r.skip(20);
}

void h265_sub_layer_hrd(BitReader& r, std::uint32_t cpb_cnt, bool sub_pic) {
  // The count is coded minus one, so the loop includes cpb_cnt itself.
  for (std::uint32_t i = 0; i <= cpb_cnt && r.ok(); ++i) {
    r.ue();
    r.ue();
    if (sub_pic) {
      r.ue();
      r.ue();
    }
    r.skip(1);
  }
}

// Skips the HRD block. Whether sub-picture parameters are present changes both the common part and
// each sub-layer entry, so the flag is passed on to h265_sub_layer_hrd.
void h265_hrd(BitReader& r, std::uint32_t max_sub_layers_minus1) {
  bool nal = r.bit();
  bool vcl = r.bit();
  bool sub_pic = false;
  if (nal || vcl) {
    sub_pic = r.bit();
    if (sub_pic) r.skip(8 + 5 + 1 + 5);
    r.skip(8);  // bit_rate_scale, cpb_size_scale
    if (sub_pic) r.skip(4);
    r.skip(15);
  }
  for (std::uint32_t i = 0; i <= max_sub_layers_minus1 && r.ok(); ++i) {
    bool general = r.bit();
    // A fixed general rate implies a fixed rate within the sequence, and the second flag is then
    // not coded.
    bool within_cvs = general ? true : r.bit() != 0;
    bool low_delay = false;
    if (within_cvs) {
      r.ue();
    } else {
      low_delay = r.bit();
    }
    std::uint32_t cpb_cnt = 0;
    if (!low_delay) cpb_cnt = r.ue();
    if (cpb_cnt > 31) {
      r.skip(r.end());
      return;
    }
    if (nal) h265_sub_layer_hrd(r, cpb_cnt, sub_pic);
    if (vcl) h265_sub_layer_hrd(r, cpb_cnt, sub_pic);
  }
}

}  // namespace

std::optional<SpsInfo> walk_sps(Codec codec, BitReader& r) {
  return codec == Codec::H264 ? walk_h264_sps(r) : walk_h265_sps(r);
}

// Expects the reader just behind the presence flag. Records where the video signal type block
// begins and ends, and in end the first bit after the VUI, from which the rest of the SPS can be
// copied. Gives nothing if any read ran out.
std::optional<VuiInfo> walk_vui(Codec codec, BitReader& r, const SpsInfo& sps) {
  VuiInfo v;
  v.aspect_present = r.bit();
  if (v.aspect_present) {
    v.aspect_idc = r.bits(8);
    // 255 means the ratio is not in the standard table and follows as explicit width and height.
    if (v.aspect_idc == 255) {
      v.sar_width = r.bits(16);
      v.sar_height = r.bits(16);
    }
  }
  if (r.bit()) r.skip(1);  // overscan
  v.signal_type_pos = r.pos();
  v.signal_type_present = r.bit();
  if (v.signal_type_present) {
    v.video_format = r.bits(3);
    v.full_range = r.bit();
    v.colour_description_present = r.bit();
    if (v.colour_description_present) {
      v.colour_primaries = static_cast<std::uint8_t>(r.bits(8));
      v.transfer_characteristics = static_cast<std::uint8_t>(r.bits(8));
      v.matrix_coefficients = static_cast<std::uint8_t>(r.bits(8));
    }
  }
  v.signal_type_end = r.pos();
  if (r.bit()) {  // chroma_loc_info_present_flag
    r.ue();
    r.ue();
  }
  if (codec == Codec::H265) {
    r.skip(3);      // neutral_chroma, field_seq, frame_field_info_present
    if (r.bit()) {  // default_display_window_flag
      r.ue();
      r.ue();
      r.ue();
      r.ue();
    }
    v.timing_present = r.bit();
    if (v.timing_present) {
      v.num_units_in_tick = r.bits(32);
      v.time_scale = r.bits(32);
      if (r.bit()) r.ue();            // poc_proportional_to_timing_flag
      if (r.bit()) h265_hrd(r, sps.max_sub_layers_minus1);
    }
    if (r.bit()) {  // bitstream_restriction_flag
      r.skip(3);
      for (int i = 0; i < 5; ++i) r.ue();
    }
  } else {
    v.timing_present = r.bit();
    if (v.timing_present) {
      v.num_units_in_tick = r.bits(32);
      v.time_scale = r.bits(32);
      r.skip(1);
    }
    bool nal = r.bit();
    if (nal) h264_hrd(r);
    bool vcl = r.bit();
    if (vcl) h264_hrd(r);
    // One flag serves both HRD blocks and is coded if at least one is there.
    if (nal || vcl) r.skip(1);  // low_delay_hrd_flag
    r.skip(1);                  // pic_struct_present_flag
    if (r.bit()) {              // bitstream_restriction_flag
      r.skip(1);
      for (int i = 0; i < 6; ++i) r.ue();
    }
  }
  if (!r.ok()) return std::nullopt;
  v.end = r.pos();
  return v;
}

// Takes the NAL unit without its start code. The header is left out of rbsp, so bit 0 is the first
// bit of the SPS itself, as the walkers expect.
std::optional<SpsPayload> sps_payload(Codec codec, ByteView nal) {
  std::size_t hl = nal_header_length(codec);
  if (nal.size() <= hl) return std::nullopt;
  SpsPayload p;
  p.rbsp = unescape_rbsp(nal.subspan(hl));
  auto stop = rbsp_stop_bit(p.rbsp);
  if (!stop) return std::nullopt;
  p.stop_bit = *stop;
  return p;
}

AspectRatio aspect_ratio_for(const std::optional<Sar>& sar) {
  // A missing, non-positive or equal ratio counts as square, idc 1.
  if (!sar || sar->num <= 0 || sar->den <= 0 || sar->num == sar->den) return {1, 0, 0};
  static constexpr int kTable[][2] = {{12, 11}, {10, 11}, {16, 11}, {40, 33}, {24, 11}, {20, 11}, {32, 11}, {80, 33},
                                      {18, 11}, {15, 11}, {64, 33}, {160, 99}, {4, 3},  {3, 2},   {2, 1}};
  for (std::uint32_t i = 0; i < 15; ++i) {
    // Cross-multiplying matches unreduced ratios too: 24:22 fits 12:11, since 24 * 11 = 22 * 12,
    // and gives idc 2. The table starts at idc 2, hence i + 2. The 64-bit products can't overflow.
    if (std::int64_t{sar->num} * kTable[i][1] == std::int64_t{sar->den} * kTable[i][0]) return {i + 2, 0, 0};
  }
  if (sar->num < 65536 && sar->den < 65536) {
    return {255, static_cast<std::uint32_t>(sar->num), static_cast<std::uint32_t>(sar->den)};
  }
  return {1, 0, 0};
}

namespace {

void write_aspect(BitWriter& w, const AspectRatio& a) {
  w.bit(1);
  w.bits(a.idc, 8);
  if (a.idc == 255) {
    w.bits(a.width, 16);
    w.bits(a.height, 16);
  }
}

void write_signal_type(BitWriter& w, const std::optional<VuiInfo>& old) {
  if (!old || !old->signal_type_present) {
    w.bit(0);
    return;
  }
  w.bit(1);
  w.bits(old->video_format, 3);
  w.bit(old->full_range);
  w.bit(old->colour_description_present);
  if (old->colour_description_present) {
    w.bits(old->colour_primaries, 8);
    w.bits(old->transfer_characteristics, 8);
    w.bits(old->matrix_coefficients, 8);
  }
}

// The start code and NAL header, prefix_len bytes, are copied as they are; only the payload is
// escaped, or the start code itself would be broken up.
Bytes assemble_nal(ByteView nal, std::size_t prefix_len, const Bytes& rbsp) {
  Bytes out(nal.begin(), nal.begin() + static_cast<std::ptrdiff_t>(prefix_len));
  Bytes escaped = add_emulation_prevention(rbsp);
  out.insert(out.end(), escaped.begin(), escaped.end());
  return out;
}

}  // namespace

// Expects nal to start with its start code of sc_length bytes. Everything before the VUI flag and
// after the old VUI is copied bit for bit, and a new VUI goes between. Returns nothing, leaving
// the caller with the original, when the SPS can't be walked or its format is not one accepted
// below.
std::optional<Bytes> rewrite_sps_timing(Codec codec, ByteView nal, std::size_t sc_length, FrameRate fps,
                                        const std::optional<Sar>& sar) {
  auto payload = sps_payload(codec, nal.subspan(sc_length));
  if (!payload) return std::nullopt;
  BitReader r(payload->rbsp, payload->stop_bit);
  auto sps = walk_sps(codec, r);
  if (!sps) return std::nullopt;
  if (codec == Codec::H264) {
    bool plain = !sps->chroma_fields_present ||
                 (sps->chroma_format_idc == 1 && sps->bit_depth_luma_minus8 == 0 && sps->bit_depth_chroma_minus8 == 0);
    if (!plain) {
      log::linef("[header_inject] [h264] non-8bit-4:2:0 SPS (profile={}, chroma_fmt={}, bd_luma_m8={}, "
                 "bd_chroma_m8={}); skipping VUI rewrite",
                 sps->profile_idc, sps->chroma_format_idc, sps->bit_depth_luma_minus8, sps->bit_depth_chroma_minus8);
      return std::nullopt;
    }
  } else if (sps->chroma_format_idc != 1 || sps->bit_depth_luma_minus8 >= 3 || sps->bit_depth_chroma_minus8 >= 3) {
    log::linef("[header_inject] [h265] unverified SPS layout (chroma_fmt={}, bd_luma_m8={}, bd_chroma_m8={}); "
               "skipping VUI rewrite",
               sps->chroma_format_idc, sps->bit_depth_luma_minus8, sps->bit_depth_chroma_minus8);
    return std::nullopt;
  }
  std::optional<VuiInfo> old;
  // Without an old VUI the tail starts right behind the flag; with one, behind its last bit.
  std::size_t rest_from = sps->vui_flag_pos + 1;
  if (r.bit()) {
    old = walk_vui(codec, r, *sps);
    if (!old) return std::nullopt;
    rest_from = old->end;
  }
  if (!r.ok()) return std::nullopt;

  // A ratio already in the stream wins over the one passed in.
  AspectRatio aspect = old && old->aspect_present ? AspectRatio{old->aspect_idc, old->sar_width, old->sar_height}
                                                  : aspect_ratio_for(sar);
  BitWriter w;
  w.copy_bits(payload->rbsp, 0, sps->vui_flag_pos);
  w.bit(1);  // vui_parameters_present_flag
  write_aspect(w, aspect);
  w.bit(0);  // overscan_info_present_flag
  // The stream's own video signal type (colour description included) is kept
  // for both codecs; a later colour stage may still replace it.
  write_signal_type(w, old);
  w.bit(0);  // chroma_loc_info_present_flag
  std::uint32_t den = static_cast<std::uint32_t>(std::max<std::int32_t>(fps.den, 1));
  if (codec == Codec::H264) {
    // H.264 counts two ticks per frame, so the rate is doubled: 30000/1001 is written as time
    // scale 60000 with 1001 units. H.265 below counts one tick per frame and writes 30000.
    std::uint64_t ts = std::max<std::uint64_t>(2ull * static_cast<std::uint64_t>(std::max<std::int32_t>(fps.num, 0)), 2);
    w.bit(1);  // timing_info_present_flag
    w.bits(den, 32);
    w.bits(std::min<std::uint64_t>(ts, 0xffffffffu), 32);
    w.bit(1);  // fixed_frame_rate_flag
    w.bit(0);  // nal_hrd_parameters_present_flag
    w.bit(0);  // vcl_hrd_parameters_present_flag
    w.bit(1);  // pic_struct_present_flag
    w.bit(0);  // bitstream_restriction_flag
  } else {
    std::uint32_t ts = static_cast<std::uint32_t>(std::max<std::int32_t>(fps.num, 1));
    w.bit(0);  // neutral_chroma_indication_flag
    w.bit(0);  // field_seq_flag
    w.bit(1);  // frame_field_info_present_flag
    w.bit(0);  // default_display_window_flag
    w.bit(1);  // vui_timing_info_present_flag
    w.bits(den, 32);
    w.bits(ts, 32);
    w.bit(0);  // vui_poc_proportional_to_timing_flag
    w.bit(0);  // vui_hrd_parameters_present_flag
    w.bit(0);  // bitstream_restriction_flag
  }
  // Stops short of the old stop bit, because finish_rbsp writes a new one.
  w.copy_bits(payload->rbsp, rest_from, payload->stop_bit);
  return assemble_nal(nal, sc_length + nal_header_length(codec), w.finish_rbsp());
}

// ---- Header injection ----

std::optional<Bytes> HeaderInjector::process(ByteView au, FrameRate fps, const std::optional<Sar>& sar) {
  // Returns nothing when the access unit can go on unchanged. Parameter sets are cached from every
  // access unit, including those without a slice.
  auto nals = split_nal_units(au);
  struct Replacement {
    std::size_t start, end;
    Bytes bytes;
  };
  std::vector<Replacement> replaced;
  bool has_vps = false, has_sps = false, has_pps = false, any_sps = false;
  std::optional<std::size_t> first_slice;

  // Held to the end, because both the cache updates and the insertion use the stored parameter
  // sets.
  std::lock_guard lock(mu_);
  for (const auto& n : nals) {
    if (n.header() >= n.end) continue;
    ByteView unit = au.subspan(n.start, n.end - n.start);
    NalClass cls = classify_nal(codec_, au[n.header()]);
    bool before_slice = !first_slice.has_value();
    switch (cls) {
      case NalClass::Slice:
        if (!first_slice) first_slice = n.start;
        break;
      case NalClass::Vps:
        // Sets found after the first slice are cached but don't count as present, since a decoder
        // needs them before the slice. The cached copy includes the start code, so it can be
        // inserted as it is.
        if (before_slice) has_vps = true;
        vps_ = Bytes(unit.begin(), unit.end());
        break;
      case NalClass::Pps:
        if (before_slice) has_pps = true;
        pps_ = Bytes(unit.begin(), unit.end());
        break;
      case NalClass::Sps: {
        if (before_slice) has_sps = true;
        any_sps = true;
        // The untouched SPS is kept next to the rewritten one, so that a later change of aspect
        // ratio can start again from the original.
        sps_received_ = Bytes(unit.begin(), unit.end());
        sps_received_sc_ = n.sc_length;
        sps_sar_ = sar;
        if (auto rw = rewrite_sps_timing(codec_, unit, n.sc_length, fps, sar)) {
          sps_sent_ = *rw;
          replaced.push_back({n.start, n.end, std::move(*rw)});
        } else {
          sps_sent_ = sps_received_;
        }
        break;
      }
      case NalClass::Other:
        break;
    }
  }

  // The aspect ratio can change without a new SPS arriving. The stored one is then rewritten, so
  // the insertion below carries the new ratio.
  if (first_slice && !any_sps && sps_received_ && sar != sps_sar_) {
    sps_sar_ = sar;
    if (auto rw = rewrite_sps_timing(codec_, *sps_received_, sps_received_sc_, fps, sar)) {
      sps_sent_ = std::move(*rw);
    } else {
      sps_sent_ = sps_received_;
    }
  }

  Bytes insertion;
  if (first_slice) {
    auto add = [&](const std::optional<Bytes>& unit) {
      if (unit) insertion.insert(insertion.end(), unit->begin(), unit->end());
    };
    // The order matters: an SPS refers to a VPS and a PPS to an SPS. A set that has not been seen
    // yet is left out.
    if (codec_ == Codec::H265 && !has_vps) add(vps_);
    if (!has_sps) add(sps_sent_);
    if (!has_pps) add(pps_);
  }
  if (replaced.empty() && insertion.empty()) return std::nullopt;

  Bytes out;
  out.reserve(au.size() + insertion.size() + 64);
  std::size_t pos = 0;
  std::size_t ri = 0;
  // Copies the input up to limit, putting replacements in place of their ranges. It relies on
  // replaced being in stream order and on limit being a unit boundary, so no replacement straddles
  // it; pos and ri carry over between the two calls.
  auto copy_to = [&](std::size_t limit) {
    while (pos < limit) {
      if (ri < replaced.size() && replaced[ri].start == pos) {
        out.insert(out.end(), replaced[ri].bytes.begin(), replaced[ri].bytes.end());
        pos = replaced[ri].end;
        ++ri;
        continue;
      }
      std::size_t next = ri < replaced.size() ? std::min(limit, replaced[ri].start) : limit;
      out.insert(out.end(), au.begin() + static_cast<std::ptrdiff_t>(pos), au.begin() + static_cast<std::ptrdiff_t>(next));
      pos = next;
    }
  };
  if (first_slice) {
    copy_to(*first_slice);
    out.insert(out.end(), insertion.begin(), insertion.end());
  }
  copy_to(au.size());
  return out;
}

// Puts a new buffer with these bytes into the probe info, with the flags, timestamps and metas of
// the old one. The probe's reference to old is released here, so the caller must not touch old
// afterwards.
void replace_probe_buffer(GstPadProbeInfo* info, GstBuffer* old, const Bytes& bytes) {
  GstBuffer* nb = gst_buffer_new_memdup(bytes.data(), bytes.size());
  gst_buffer_copy_into(nb, old, static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_METADATA), 0, static_cast<gsize>(-1));
  GST_PAD_PROBE_INFO_DATA(info) = nb;
  gst_buffer_unref(old);
}

namespace {

// Per-probe state, so the parameter sets cached by one probe are not shared with another.
struct HeaderProbeState {
  HeaderInjector injector;
  FrameRateReader fps;
  GstPad* pad;  // not owned: the probe lives as long as the pad
  HeaderProbeState(Codec c, FrameRateReader f, GstPad* p) : injector(c), fps(std::move(f)), pad(p) {}
};

// Reads the ratio from the first caps structure. No caps, no such field or a negative part gives
// nothing, which aspect_ratio_for then treats as square.
std::optional<Sar> current_sar(GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) return std::nullopt;
  std::optional<Sar> out;
  if (gst_caps_get_size(caps) > 0) {
    gint n = 0, d = 0;
    if (gst_structure_get_fraction(gst_caps_get_structure(caps, 0), "pixel-aspect-ratio", &n, &d) && n >= 0 &&
        d >= 0) {
      out = Sar{n, d};
    }
  }
  gst_caps_unref(caps);
  return out;
}

GstPadProbeReturn header_probe(GstPad* pad, GstPadProbeInfo* info, gpointer user) {
  auto* st = static_cast<HeaderProbeState*>(user);
  return rewrite_probe_buffer(info, [&](ByteView au) {
    // Rate and aspect ratio are looked up for every buffer, so changes while streaming are picked
    // up; without a reader the rate is 30/1.
    FrameRate fps = st->fps ? st->fps() : FrameRate{30, 1};
    return st->injector.process(au, fps, current_sar(pad));
  });
}

}  // namespace

void install_header_probe(GstElement* identity, Codec codec, FrameRateReader fps) {
  GstPad* pad = gst_element_get_static_pad(identity, "src");
  if (!pad) {
    log::linef("[native-worker] [HDR] Cannot install {} header probe: identity has no src pad", codec_label(codec));
    return;
  }
  auto* st = new HeaderProbeState(codec, std::move(fps), pad);
  // From here the probe owns st, and the callback deletes it when the probe is removed. If the pad
  // is missing, the early return above comes before the allocation.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, header_probe, st,
                    [](gpointer p) { delete static_cast<HeaderProbeState*>(p); });
  gst_object_unref(pad);
}

}  // namespace zentor::header_inject
