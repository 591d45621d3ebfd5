// The H.264 / H.265 byte-stream toolkit against real x264enc / x265enc
// output, read back by GStreamer's codecparsers as an independent parser.
#define GST_USE_UNSTABLE_API
#include <gst/codecparsers/gsth264parser.h>
#include <gst/codecparsers/gsth265parser.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "test_media.h"
#include "zentor/colour/names.h"
#include "zentor/colour/vui_rewrite.h"
#include "zentor/encoding/capabilities.h"
#include "zentor/header_inject.h"

using namespace zentor;
using namespace zentor::header_inject;
using zentor::testing::run_to_appsink;

namespace {

// Returns a copy that still has its start code, which the parse helpers and the SPS rewriter
// expect. The result is empty when the access unit has no such unit.
Bytes first_unit(const Bytes& au, Codec codec, NalClass want) {
  for (const auto& n : split_nal_units(au)) {
    if (n.header() < n.end && classify_nal(codec, au[n.header()]) == want) {
      return Bytes(au.begin() + n.start, au.begin() + n.end);
    }
  }
  return {};
}

// Keeps stream order, so tests can check which units come before the first slice.
std::vector<NalClass> classes(const Bytes& au, Codec codec) {
  std::vector<NalClass> out;
  for (const auto& n : split_nal_units(au)) out.push_back(classify_nal(codec, au[n.header()]));
  return out;
}

// Parses one Annex B SPS unit with the codecparsers.
bool parse_h264_sps(const Bytes& unit, GstH264SPS* sps) {
  GstH264NalParser* p = gst_h264_nal_parser_new();
  GstH264NalUnit nalu;
  // The unchecked variant takes the unit as running to the end of the data. A lone SPS has no
  // following start code to mark its end.
  bool ok = gst_h264_parser_identify_nalu_unchecked(p, unit.data(), 0, unit.size(), &nalu) == GST_H264_PARSER_OK &&
            gst_h264_parser_parse_sps(p, &nalu, sps) == GST_H264_PARSER_OK;
  gst_h264_nal_parser_free(p);
  return ok;
}

bool parse_h265_sps(const Bytes& unit, GstH265SPS* sps) {
  GstH265Parser* p = gst_h265_parser_new();
  GstH265NalUnit nalu;
  // TRUE asks for the VUI to be parsed too; the tests read their results from there.
  bool ok = gst_h265_parser_identify_nalu_unchecked(p, unit.data(), 0, unit.size(), &nalu) == GST_H265_PARSER_OK &&
            gst_h265_parser_parse_sps(p, &nalu, sps, TRUE) == GST_H265_PARSER_OK;
  gst_h265_parser_free(p);
  return ok;
}

// Builds the pipeline text in the order source, raw caps, encoder, coded caps, sink. The raw caps
// fix the size, rate and colour that the encoder sees, so the tests steer the SPS through them.
std::string encode_launch(const char* raw_caps, const char* encoder, const char* out_caps, int frames = 12) {
  return fmt::format("videotestsrc num-buffers={} ! {} ! {} ! {} ! appsink name=out", frames, raw_caps, encoder,
                     out_caps);
}

const char* kH264Out = "video/x-h264,stream-format=byte-stream,alignment=au";
const char* kH265Out = "video/x-h265,stream-format=byte-stream,alignment=au";

}  // namespace

TEST(Toolkit, StartCodesAndEmulationPrevention) {
  // The header bytes 0x67, 0x68 and 0x65 sit at offsets 4, 9 and 15. The first and last start
  // codes have four bytes, the middle one three.
  Bytes stream = {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0, 0, 1, 0x65};
  auto codes = find_start_codes(stream);
  ASSERT_EQ(codes.size(), 3u);
  EXPECT_EQ(codes[0], (StartCode{0, 4}));
  EXPECT_EQ(codes[1], (StartCode{6, 3}));
  EXPECT_EQ(codes[2], (StartCode{11, 4}));
  auto units = split_nal_units(stream);
  // The zero at offset 11 belongs to the four-byte start code there, so the second unit ends
  // before it and does not gain a trailing zero.
  EXPECT_EQ(units[1].end, 11u);

  struct Case {
    Bytes rbsp, escaped;
  };
  // A 3 goes in wherever two zeros are followed by a byte of 3 or less, so 4 needs none. The zero
  // count starts again after each inserted 3, which is why five zeros take two of them. Two zeros
  // at the very end get nothing added.
  const Case cases[] = {
      {{0, 0, 1}, {0, 0, 3, 1}},
      {{0, 0, 0}, {0, 0, 3, 0}},
      {{0, 0, 2, 0, 0, 3}, {0, 0, 3, 2, 0, 0, 3, 3}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
      {{1, 0, 0}, {1, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(add_emulation_prevention(c.rbsp), c.escaped);
    EXPECT_EQ(unescape_rbsp(c.escaped), c.rbsp);
  }
  // The fixed seed makes a failure repeatable. Values stay within 0 to 4 and about 40 percent are
  // zero, so runs that need escaping turn up often; lengths run from 0 to 63 and include empty
  // data.
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Bytes data(rng() % 64);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0 : rng() % 5);
    Bytes esc = add_emulation_prevention(data);
    EXPECT_TRUE(find_start_codes(esc).empty() || esc.size() < 3) << "escaped data must not hold a start code";
    EXPECT_EQ(unescape_rbsp(esc), data);
  }
}

TEST(Toolkit, ExpGolombAndBits) {
  // ue(0)=1, ue(1)=010, ue(2)=011, ue(3)=00100, se(-1)=011, then a stop bit.
  BitWriter w;
  w.ue(0);
  w.ue(1);
  w.ue(2);
  w.ue(3);
  w.se(-1);
  Bytes b = w.finish_rbsp();
  // The codes take 1 + 3 + 3 + 5 + 3 = 15 bits, and the stop bit fills the second byte exactly, so
  // there is no padding.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], 0b10100110u);
  EXPECT_EQ(b[1], 0b01000111u);

  // The largest value is the hard case: 4294967295 plus 1 no longer fits in 32 bits, and its code
  // has 32 leading zeros and 65 bits in all.
  std::vector<std::uint32_t> ues = {0, 1, 2, 7, 8, 255, 65535, 4294967294u, 4294967295u};
  // Signed values map onto unsigned codes, 2147483647 to 4294967293 and -2147483647 to 4294967294.
  // One step lower would need a code beyond the 32-bit range.
  std::vector<std::int32_t> ses = {0, 1, -1, 2, -2, 1000, -1000, 2147483647, -2147483647};
  BitWriter w2;
  for (auto v : ues) w2.ue(v);
  for (auto v : ses) w2.se(v);
  w2.bits(0x5, 3);
  Bytes data = w2.finish_rbsp();
  // The reader needs the position of the stop bit as its limit, because the padding after it
  // cannot be told from data by itself.
  auto stop = rbsp_stop_bit(data);
  ASSERT_TRUE(stop);
  BitReader r(data, *stop);
  for (auto v : ues) EXPECT_EQ(r.ue(), v);
  for (auto v : ses) EXPECT_EQ(r.se(), v);
  // Three plain bits after the last code show that the reader stopped at exactly the right place.
  EXPECT_EQ(r.bits(3), 5u);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.at_end());
  r.bit();
  EXPECT_FALSE(r.ok());  // the stop bit is not data

  std::size_t pos = 0;
  Bytes one = {0x80};
  EXPECT_EQ(read_bit(one, pos), true);
  // Position 8 is the first bit past the single byte.
  pos = 8;
  EXPECT_FALSE(read_bit(one, pos));
  // Copying an unaligned bit range.
  BitWriter w3;
  w3.bit(1);
  // Bits 2 to 13 of F0 0F are 110000 000011. After the leading 1 that makes 13 bits, 11100000
  // 00011, and zero padding turns them into E0 18.
  w3.copy_bits(Bytes{0xF0, 0x0F}, 2, 14);
  EXPECT_EQ(w3.finish_aligned(), (Bytes{0xE0, 0x18}));
}

TEST(HeaderInjection, H264TimingRewriteReadBackAndDecodes) {
  // With a keyframe at least every 6 of the 12 frames, the stream holds both keyframes and
  // pictures between them, where the injector has to supply the parameter sets.
  auto enc = run_to_appsink(encode_launch("video/x-raw,width=320,height=240,framerate=50/1,format=I420",
                                          "x264enc speed-preset=ultrafast key-int-max=6 bframes=0", kH264Out));
  ASSERT_TRUE(enc.ok) << enc.error;
  ASSERT_GE(enc.access_units.size(), 12u);

  HeaderInjector inj(Codec::H264);
  std::vector<Bytes> out;
  for (const auto& au : enc.access_units) {
    // An empty result means the access unit needs no change, so the original is kept in its place.
    auto r = inj.process(au, FrameRate{50, 1}, Sar{16, 11});
    out.push_back(r ? *r : au);
  }
  // Every access unit now starts with SPS and PPS before its slice.
  for (const auto& au : out) {
    auto cls = classes(au, Codec::H264);
    auto slice = std::find(cls.begin(), cls.end(), NalClass::Slice);
    ASSERT_NE(slice, cls.end());
    // The search range ends at the slice, so getting the slice iterator back means that no SPS was
    // found ahead of it.
    EXPECT_NE(std::find(cls.begin(), slice, NalClass::Sps), slice);
    EXPECT_NE(std::find(cls.begin(), slice, NalClass::Pps), slice);
  }
  GstH264SPS before{}, after{};
  ASSERT_TRUE(parse_h264_sps(first_unit(enc.access_units[0], Codec::H264, NalClass::Sps), &before));
  ASSERT_TRUE(parse_h264_sps(first_unit(out[0], Codec::H264, NalClass::Sps), &after));
  // These fields lie before the VUI and must come through the rewrite unchanged; a shift by one
  // bit would upset them or what follows.
  EXPECT_EQ(after.width, before.width);
  EXPECT_EQ(after.height, before.height);
  EXPECT_EQ(after.profile_idc, before.profile_idc);
  EXPECT_EQ(after.log2_max_frame_num_minus4, before.log2_max_frame_num_minus4);
  ASSERT_TRUE(after.vui_parameters_present_flag);
  const auto& vui = after.vui_parameters;
  EXPECT_TRUE(vui.timing_info_present_flag);
  EXPECT_EQ(vui.num_units_in_tick, 1u);
  // H.264 counts two ticks per frame, so 50/1 is stored as 1 and 100.
  EXPECT_EQ(vui.time_scale, 100u);
  EXPECT_TRUE(vui.fixed_frame_rate_flag);
  EXPECT_TRUE(vui.pic_struct_present_flag);
  // x264 writes its own aspect ratio info (1:1 from the caps), which wins
  // over the stage's caps.
  EXPECT_TRUE(vui.aspect_ratio_info_present_flag);
  EXPECT_EQ(vui.aspect_ratio_idc, 1);
  EXPECT_FALSE(vui.nal_hrd_parameters_present_flag);

  // The rewritten stream still decodes frame for frame.
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/rewritten.h264";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  for (const auto& au : out) fwrite(au.data(), 1, au.size(), f);
  fclose(f);
  auto dec = run_to_appsink("filesrc location=" + path + " ! h264parse ! avdec_h264 ! appsink name=out");
  ASSERT_TRUE(dec.ok) << dec.error;
  EXPECT_EQ(dec.access_units.size(), enc.access_units.size());
}

TEST(HeaderInjection, H265TimingRewriteKeepsSignalTypeAndRepeatsParameterSets) {
  auto enc = run_to_appsink(encode_launch(
      "video/x-raw,width=320,height=240,framerate=30000/1001,format=I420_10LE,colorimetry=bt2100-pq",
      "x265enc speed-preset=ultrafast key-int-max=5",
      kH265Out));
  ASSERT_TRUE(enc.ok) << enc.error;
  HeaderInjector inj(Codec::H265);
  std::vector<Bytes> out;
  for (const auto& au : enc.access_units) {
    // 5:4 differs from the encoder's square pixels, so the check further down shows which of the
    // two was kept.
    auto r = inj.process(au, FrameRate{30000, 1001}, Sar{5, 4});
    out.push_back(r ? *r : au);
  }
  for (const auto& au : out) {
    auto cls = classes(au, Codec::H265);
    auto slice = std::find(cls.begin(), cls.end(), NalClass::Slice);
    ASSERT_NE(slice, cls.end());
    for (auto want : {NalClass::Vps, NalClass::Sps, NalClass::Pps}) EXPECT_NE(std::find(cls.begin(), slice, want), slice);
  }
  GstH265SPS sps{};
  // The SPS comes from the second access unit, so the values are checked beyond the first picture
  // of the stream.
  ASSERT_TRUE(parse_h265_sps(first_unit(out[1], Codec::H265, NalClass::Sps), &sps));
  EXPECT_EQ(sps.width, 320);
  EXPECT_EQ(sps.bit_depth_luma_minus8, 2u);
  ASSERT_TRUE(sps.vui_parameters_present_flag);
  const auto& vui = sps.vui_params;
  EXPECT_TRUE(vui.timing_info_present_flag);
  EXPECT_EQ(vui.num_units_in_tick, 1001u);
  // H.265 counts one tick per picture, so 30000/1001 goes in undoubled, unlike in H.264.
  EXPECT_EQ(vui.time_scale, 30000u);
  EXPECT_TRUE(vui.frame_field_info_present_flag);
  EXPECT_EQ(vui.sar_width, 1);  // the encoder's own square pixels
  EXPECT_EQ(vui.sar_height, 1);
  ASSERT_TRUE(vui.video_signal_type_present_flag);
  // The bt2100-pq colorimetry of the raw caps corresponds to codes 9, 16 and 9: BT.2020 primaries,
  // PQ transfer and BT.2020 matrix.
  EXPECT_EQ(vui.colour_primaries, 9);
  EXPECT_EQ(vui.transfer_characteristics, 16);
  EXPECT_EQ(vui.matrix_coefficients, 9);
  EXPECT_FALSE(vui.video_full_range_flag);

  // The rewritten stream still decodes frame for frame.
  std::string path = ::testing::TempDir() + "/rewritten.h265";
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  for (const auto& au : out) fwrite(au.data(), 1, au.size(), f);
  fclose(f);
  auto dec = run_to_appsink("filesrc location=" + path + " ! h265parse ! avdec_h265 ! appsink name=out");
  ASSERT_TRUE(dec.ok) << dec.error;
  EXPECT_EQ(dec.access_units.size(), enc.access_units.size());
}

TEST(HeaderInjection, H264KeepsColourDescriptionOfTheEncoder) {
  // An HDR10 H.264 output relies on the encoder's colour description; the
  // timing rewrite must not erase it.
  auto enc = run_to_appsink(encode_launch(
      "video/x-raw,width=320,height=240,framerate=25/1,format=I420,colorimetry=bt2100-pq",
      "x264enc speed-preset=ultrafast", kH264Out, 3));
  ASSERT_TRUE(enc.ok) << enc.error;
  HeaderInjector inj(Codec::H264);
  // No aspect ratio is passed, so the one read back below does not come from this call's
  // arguments.
  auto out = inj.process(enc.access_units[0], FrameRate{25, 1}, std::nullopt);
  ASSERT_TRUE(out);
  GstH264SPS sps{};
  ASSERT_TRUE(parse_h264_sps(first_unit(*out, Codec::H264, NalClass::Sps), &sps));
  const auto& vui = sps.vui_parameters;
  ASSERT_TRUE(vui.video_signal_type_present_flag);
  EXPECT_EQ(vui.colour_primaries, 9);
  EXPECT_EQ(vui.transfer_characteristics, 16);
  EXPECT_EQ(vui.matrix_coefficients, 9);
  // 25 frames per second, doubled for the two ticks per frame.
  EXPECT_EQ(vui.time_scale, 50u);
  EXPECT_EQ(vui.aspect_ratio_idc, 1);
}

namespace {
// A baseline SPS with vui_parameters_present_flag 0, written bit by bit.
Bytes baseline_sps_without_vui() {
  BitWriter w;
  // Profile 66 has no chroma format or bit depth fields, so the SPS id follows directly after the
  // level.
  w.bits(66, 8);  // profile_idc baseline
  w.bits(0xC0, 8);
  w.bits(30, 8);  // level
  w.ue(0);        // sps id
  w.ue(0);        // log2_max_frame_num_minus4
  // Type 2 needs no further order count fields, which keeps the SPS short.
  w.ue(2);        // poc type 2
  w.ue(1);        // max_num_ref_frames
  w.bit(0);
  // Sizes are stored in macroblocks of 16 pixels, minus one: (19 + 1) * 16 = 320 and (14 + 1) * 16
  // = 240.
  w.ue(19);  // 320 wide
  w.ue(14);  // 240 high
  w.bit(1);  // frame_mbs_only
  w.bit(1);  // direct_8x8
  w.bit(0);  // no cropping
  w.bit(0);  // no VUI
  Bytes rbsp = w.finish_rbsp();
  // A four-byte start code and the SPS header byte. They stay outside the escaping, and callers
  // that need the bare NAL skip the first 4 bytes.
  Bytes nal = {0, 0, 0, 1, 0x67};
  Bytes esc = add_emulation_prevention(rbsp);
  nal.insert(nal.end(), esc.begin(), esc.end());
  return nal;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
}  // namespace

TEST(HeaderInjection, CachedSpsFollowsAspectNotFrameRate) {
  // This SPS has no VUI and so no aspect ratio of its own, which lets the ratio passed to the
  // injector show in the result.
  const Bytes sps = baseline_sps_without_vui();
  const Bytes pps = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0};
  const Bytes idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x33};
  // The three-byte start code differs from the other units, so the later comparison also shows
  // that the slice is passed on byte for byte.
  const Bytes p_slice = {0, 0, 1, 0x41, 0x9A, 0x02, 0x04};
  HeaderInjector inj(Codec::H264);
  auto sps_of = [&](const Bytes& au) {
    GstH264SPS parsed{};
    // This lambda returns a value, so it has to use EXPECT; a fatal ASSERT works only in functions
    // that return void.
    EXPECT_TRUE(parse_h264_sps(first_unit(au, Codec::H264, NalClass::Sps), &parsed));
    return parsed;
  };
  // Fills the injector's cache; the calls on the same injector that follow depend on it and on
  // their order.
  auto first = inj.process(concat({sps, pps, idr}), FrameRate{25, 1}, Sar{16, 11});
  ASSERT_TRUE(first);
  EXPECT_EQ(sps_of(*first).vui_parameters.aspect_ratio_idc, 4);  // from the caps: 16:11
  EXPECT_EQ(sps_of(*first).vui_parameters.time_scale, 50u);

  // A P-frame alone gets the cached SPS and PPS before its slice, after
  // whatever preceded the slice.
  auto p1 = inj.process(concat({aud, p_slice}), FrameRate{60, 1}, Sar{16, 11});
  ASSERT_TRUE(p1);
  EXPECT_EQ(classes(*p1, Codec::H264),
            (std::vector<NalClass>{NalClass::Other, NalClass::Sps, NalClass::Pps, NalClass::Slice}));
  // 50 is twice the 25 of the first call, not twice the 60 passed here.
  EXPECT_EQ(sps_of(*p1).vui_parameters.time_scale, 50u);  // a new rate alone keeps the cached SPS
  EXPECT_EQ(first_unit(*p1, Codec::H264, NalClass::Slice), p_slice);

  // A new aspect ratio rewrites the cached SPS as received, at the current rate.
  auto p2 = inj.process(p_slice, FrameRate{60, 1}, Sar{5, 4});
  ASSERT_TRUE(p2);
  auto s2 = sps_of(*p2);
  // 5:4 has no entry in the standard table, so the code is 255 and the width and height are
  // written out.
  EXPECT_EQ(s2.vui_parameters.aspect_ratio_idc, 255);
  EXPECT_EQ(s2.vui_parameters.sar_width, 5);
  EXPECT_EQ(s2.vui_parameters.sar_height, 4);
  // The aspect change forced a new rewrite, and that one picks up the current rate: 2 * 60 = 120.
  EXPECT_EQ(s2.vui_parameters.time_scale, 120u);
  // Dropping the ratio after 5:4 counts as a change too, and the result is square pixels, code 1.
  auto p3 = inj.process(p_slice, FrameRate{60, 1}, std::nullopt);
  ASSERT_TRUE(p3);
  EXPECT_EQ(sps_of(*p3).vui_parameters.aspect_ratio_idc, 1);

  HeaderInjector fresh(Codec::H264);
  EXPECT_FALSE(fresh.process(p_slice, FrameRate{25, 1}, std::nullopt));  // nothing cached yet
  EXPECT_FALSE(fresh.process(aud, FrameRate{25, 1}, std::nullopt));
}

TEST(HeaderInjection, HighBitDepthH264SpsIsLeftAlone) {
  auto enc = run_to_appsink(encode_launch("video/x-raw,width=320,height=240,framerate=25/1,format=I422_10LE",
                                          "x264enc speed-preset=ultrafast", kH264Out, 2));
  ASSERT_TRUE(enc.ok) << enc.error;
  Bytes sps = first_unit(enc.access_units[0], Codec::H264, NalClass::Sps);
  ASSERT_FALSE(sps.empty());
  // The third byte is 1 only for a three-byte start code; in a four-byte one it is still 0.
  std::size_t sc = sps[2] == 1 ? 3 : 4;
  // The timing rewrite declines this layout of 10-bit 4:2:2 and returns nothing.
  EXPECT_FALSE(rewrite_sps_timing(Codec::H264, sps, sc, FrameRate{25, 1}, std::nullopt));
  // With its SPS left alone and its parameter sets present, the access unit
  // passes unchanged.
  HeaderInjector inj(Codec::H264);
  EXPECT_FALSE(inj.process(enc.access_units[0], FrameRate{25, 1}, std::nullopt));
  // Its colour VUI can still be rewritten: that stage has no layout limit.
  vui_rewrite::ColourDescription c{1, 1, 1, true};
  auto rw = vui_rewrite::rewrite_sps_colour(Codec::H264, sps, sc, c);
  ASSERT_TRUE(rw);
  GstH264SPS parsed{};
  ASSERT_TRUE(parse_h264_sps(*rw, &parsed));
  // 2 stands for 4:2:2 chroma, and a depth of 8 + 2 is 10 bits. Both come before the VUI and must
  // survive the splice.
  EXPECT_EQ(parsed.chroma_format_idc, 2u);
  EXPECT_EQ(parsed.bit_depth_luma_minus8, 2u);
  EXPECT_TRUE(parsed.vui_parameters.video_full_range_flag);
}

TEST(HeaderInjection, AspectRatioTable) {
  struct Case {
    std::optional<Sar> sar;
    std::uint32_t idc, w, h;
  };
  // 32:22 reduces to 16:11 and so shares code 4. A missing ratio, a zero term and 70000, which
  // does not fit the 16-bit field, all fall back to square pixels, while 5:4 is written out under
  // code 255.
  const Case cases[] = {{std::nullopt, 1, 0, 0},  {Sar{1, 1}, 1, 0, 0},   {Sar{0, 1}, 1, 0, 0},
                        {Sar{16, 11}, 4, 0, 0},   {Sar{32, 22}, 4, 0, 0}, {Sar{2, 1}, 16, 0, 0},
                        {Sar{5, 4}, 255, 5, 4},   {Sar{70000, 3}, 1, 0, 0}};
  for (const auto& c : cases) {
    auto a = aspect_ratio_for(c.sar);
    EXPECT_EQ(a.idc, c.idc);
    EXPECT_EQ(a.width, c.w);
    EXPECT_EQ(a.height, c.h);
  }
}

// Holds no state; it only lets the test below run once for each codec.
class ColourVui : public ::testing::TestWithParam<Codec> {};

TEST_P(ColourVui, RewriteReadBackByCodecparsersAndProbe) {
  const bool h264 = GetParam() == Codec::H264;
  // The encoder is told to write BT.709 codes, so the rewriter meets an SPS with a VUI and has to
  // replace a description, not add one.
  auto enc = run_to_appsink(
      encode_launch("video/x-raw,width=320,height=240,framerate=25/1,format=I420",
                    h264 ? "x264enc speed-preset=ultrafast option-string=\"colorprim=bt709:transfer=bt709:"
                           "colormatrix=bt709\""
                         : "x265enc speed-preset=ultrafast option-string=\"colorprim=bt709:transfer=bt709:"
                           "colormatrix=bt709\"",
                    h264 ? kH264Out : kH265Out, 2));
  ASSERT_TRUE(enc.ok) << enc.error;
  // Differs from BT.709 in all three codes, so no old value can pass for a new one.
  vui_rewrite::ColourDescription pq{9, 16, 9, false};
  auto au = vui_rewrite::rewrite_access_unit_colour(GetParam(), enc.access_units[0], pq);
  ASSERT_TRUE(au);
  Bytes sps = first_unit(*au, GetParam(), NalClass::Sps);
  // The project's own probe reads the result first and GStreamer's parser second, so the two
  // readers check each other.
  auto probed = h264 ? colour::probe::h264_sps_colour(sps) : colour::probe::h265_sps_colour(sps);
  ASSERT_TRUE(probed);
  EXPECT_EQ(*probed, (colour::probe::VuiColourDescription{9, 16, 9, false}));
  if (h264) {
    GstH264SPS p{};
    ASSERT_TRUE(parse_h264_sps(sps, &p));
    // The rewriter puts 5, unspecified, here whatever the encoder had written.
    EXPECT_EQ(p.vui_parameters.video_format, 5);
    EXPECT_EQ(p.vui_parameters.colour_primaries, 9);
    EXPECT_EQ(p.vui_parameters.matrix_coefficients, 9);
    EXPECT_EQ(p.width, 320);
  } else {
    GstH265SPS p{};
    ASSERT_TRUE(parse_h265_sps(sps, &p));
    EXPECT_EQ(p.vui_params.video_format, 5);
    EXPECT_EQ(p.vui_params.transfer_characteristics, 16);
    EXPECT_EQ(p.width, 320);
  }
  // Already carrying those values: rewritten to the same content.
  auto again = vui_rewrite::rewrite_access_unit_colour(GetParam(), *au, pq);
  // The rewriter does not compare old and new values, so a result comes back even when nothing
  // differs. The byte comparison is what shows that a second pass is harmless.
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *au);
  // Other units are untouched.
  EXPECT_EQ(first_unit(*au, GetParam(), NalClass::Slice), first_unit(enc.access_units[0], GetParam(), NalClass::Slice));
  // Full range read back by the range reader.
  auto full = vui_rewrite::rewrite_access_unit_colour(GetParam(), enc.access_units[0], {1, 1, 1, true});
  Bytes full_sps = first_unit(*full, GetParam(), NalClass::Sps);
  std::size_t sc = full_sps[2] == 1 ? 3 : 4;
  // The range reader takes a NAL that begins at its header byte, so the start code is cut off
  // first.
  EXPECT_EQ(vui_rewrite::sps_full_range(Bytes(full_sps.begin() + sc, full_sps.end()), GetParam()),
            vui_rewrite::SpsRange::Full);
  EXPECT_EQ(vui_rewrite::sps_full_range(Bytes(sps.begin() + (sps[2] == 1 ? 3 : 4), sps.end()), GetParam()),
            vui_rewrite::SpsRange::Limited);
}

// Without this the parameterised test above would not run for either codec.
INSTANTIATE_TEST_SUITE_P(BothCodecs, ColourVui, ::testing::Values(Codec::H264, Codec::H265));

TEST(ColourVuiSynthetic, SpsWithoutVuiGetsMinimalVui) {
  const Bytes nal = baseline_sps_without_vui();

  auto none = colour::probe::h264_sps_colour(nal);
  ASSERT_TRUE(none);
  // An SPS that reads well but has no VUI gives an empty description; the refusals below give no
  // result at all.
  EXPECT_EQ(*none, colour::probe::VuiColourDescription{});
  // A missing VUI reads as Unknown, not as Limited, so callers can tell it from an explicit flag.
  EXPECT_EQ(vui_rewrite::sps_full_range(Bytes(nal.begin() + 4, nal.end()), Codec::H264), vui_rewrite::SpsRange::Unknown);

  // The 4 is the length of the start code. Here the rewriter takes its branch without a VUI and
  // writes a whole new one.
  auto rw = vui_rewrite::rewrite_sps_colour(Codec::H264, nal, 4, {1, 13, 1, true});
  ASSERT_TRUE(rw);
  GstH264SPS p{};
  ASSERT_TRUE(parse_h264_sps(*rw, &p));
  EXPECT_EQ(p.width, 320);
  EXPECT_EQ(p.height, 240);
  ASSERT_TRUE(p.vui_parameters_present_flag);
  // The new VUI switches off everything but the signal type, so aspect ratio and timing must read
  // as absent.
  EXPECT_FALSE(p.vui_parameters.aspect_ratio_info_present_flag);
  EXPECT_FALSE(p.vui_parameters.timing_info_present_flag);
  EXPECT_EQ(p.vui_parameters.transfer_characteristics, 13);
  EXPECT_TRUE(p.vui_parameters.video_full_range_flag);

  // Probe refusals: no start code, and an SPS cut before its colour fields.
  EXPECT_FALSE(colour::probe::h264_sps_colour(Bytes(nal.begin() + 4, nal.end())));
  // The rewritten payload has 12 bytes and its transfer code starts at bit 69. Nine bytes end at
  // bit 71, so the data stops three bits into that code.
  Bytes cut(rw->begin(), rw->end() - 3);
  EXPECT_FALSE(colour::probe::h264_sps_colour(cut));
  // An H.265 NAL header has two bytes, and here only the first is present.
  EXPECT_FALSE(colour::probe::h265_sps_colour(Bytes{0, 0, 1, 0x42}));
}

TEST(CodedRange, CodecDataAndCapsColorimetry) {
  // avcC from h264parse carries the SPS the colour stage wrote.
  auto enc = run_to_appsink(encode_launch(
      "video/x-raw,width=320,height=240,framerate=25/1,format=I420,colorimetry=1:3:5:1",
      "x264enc speed-preset=ultrafast",
      "h264parse ! video/x-h264,stream-format=avc,alignment=au", 2));
  ASSERT_TRUE(enc.ok) << enc.error;
  GstCaps* caps = gst_caps_from_string(enc.caps.c_str());
  using encoding::capabilities::CodedRange;
  // The leading 1 in the colorimetry asks for 0 to 255 range. The avc format carries the SPS in
  // codec_data within the caps, and the expected source says it was read from there.
  auto r = encoding::capabilities::codec_data_colour(caps);
  EXPECT_EQ(r, (CodedRange{CodedRange::Range::Full, CodedRange::Source::CodecData}));
  gst_caps_unref(caps);

  // The same through H.265 and hvc1, this time with no colorimetry given: the encoder's range is
  // expected to be limited.
  auto hevc = run_to_appsink(encode_launch("video/x-raw,width=320,height=240,framerate=25/1,format=I420",
                                           "x265enc speed-preset=ultrafast",
                                           "h265parse ! video/x-h265,stream-format=hvc1,alignment=au", 2));
  ASSERT_TRUE(hevc.ok) << hevc.error;
  caps = gst_caps_from_string(hevc.caps.c_str());
  r = encoding::capabilities::codec_data_colour(caps);
  EXPECT_EQ(r, (CodedRange{CodedRange::Range::Limited, CodedRange::Source::CodecData}));
  gst_caps_unref(caps);

  // Without codec_data only the colorimetry field is left to go by, and bt709 means limited range.
  caps = gst_caps_from_string("video/x-h264,colorimetry=bt709");
  EXPECT_EQ(encoding::capabilities::codec_data_colour(caps),
            (CodedRange{CodedRange::Range::Limited, CodedRange::Source::CapsColorimetry}));
  gst_caps_unref(caps);
  // With neither field present the result must equal a default CodedRange.
  caps = gst_caps_from_string("video/x-h265");
  EXPECT_EQ(encoding::capabilities::codec_data_colour(caps), CodedRange{});
  gst_caps_unref(caps);
}

TEST(Probes, ProbesRewriteStreamsInPipelines) {
  zentor::testing::ensure_gst();
  // Both stages as identity probes in a real pipeline, in the order an
  // output uses them.
  GError* err = nullptr;
  // The aspect ratio of 16:11 enters through the raw caps, and code 4 is expected for it below.
  GstElement* pipe = gst_parse_launch(
      "videotestsrc num-buffers=8 ! video/x-raw,width=320,height=240,framerate=25/1,pixel-aspect-ratio=16/11 ! "
      "x264enc speed-preset=ultrafast key-int-max=4 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
      "identity name=inject ! identity name=colour ! appsink name=out",
      &err);
  ASSERT_NE(pipe, nullptr);
  GstElement* inject = gst_bin_get_by_name(GST_BIN(pipe), "inject");
  GstElement* colour_id = gst_bin_get_by_name(GST_BIN(pipe), "colour");
  install_header_probe(inject, Codec::H264, [] { return FrameRate{25, 1}; });
  // This probe changes only access units that hold an SPS. Since each frame is checked, the SPS
  // units repeated by the stage before it must show the new colour as well.
  vui_rewrite::install_colour_vui_probe(colour_id, Codec::H264, {9, 18, 9, false});
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
  // Frames are handed over as soon as they are ready and do not wait for the clock.
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  int frames = 0;
  // The pull returns null at the end of the stream and also after 30 seconds without a sample, so
  // the loop cannot hang.
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND)) {
    GstBuffer* b = gst_sample_get_buffer(s);
    GstMapInfo map;
    ASSERT_TRUE(gst_buffer_map(b, &map, GST_MAP_READ));
    // Copied while mapped, because the pointer is no longer valid after the unmap.
    Bytes au(map.data, map.data + map.size);
    gst_buffer_unmap(b, &map);
    // A rewritten access unit must still carry a timestamp.
    EXPECT_TRUE(GST_BUFFER_PTS_IS_VALID(b));
    GstH264SPS sps{};
    ASSERT_TRUE(parse_h264_sps(first_unit(au, Codec::H264, NalClass::Sps), &sps)) << "frame " << frames;
    EXPECT_EQ(sps.vui_parameters.transfer_characteristics, 18);
    EXPECT_EQ(sps.vui_parameters.aspect_ratio_idc, 4);
    EXPECT_EQ(sps.vui_parameters.time_scale, 50u);
    gst_sample_unref(s);
    ++frames;
  }
  // All 8 source buffers must arrive; this also catches a loop that ended on its timeout.
  EXPECT_EQ(frames, 8);
  // The pipeline has to reach NULL before its last reference goes. The lookups by name each
  // returned a reference of their own, so those are released too.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(inject);
  gst_object_unref(colour_id);
  gst_object_unref(pipe);
}
