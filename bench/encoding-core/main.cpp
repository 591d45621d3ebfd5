// Prints how long building an encoder chain takes (recipes and elements,
// after the one-time detection) and how fast the byte-stream toolkit
// rewrites SPS units and whole access units.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "zentor/colour/vui_rewrite.h"
#include "zentor/encoding/encoders.h"
#include "zentor/header_inject.h"

using namespace zentor;
using Clock = std::chrono::steady_clock;

namespace {

// Runs the launch text to its end and returns one entry per sample, which is one access unit with
// the alignment=au that main asks for. The text must name its appsink "out". Text that cannot be
// parsed gives an empty result, on which main stops.
std::vector<header_inject::Bytes> encode(const char* launch) {
  std::vector<header_inject::Bytes> aus;
  GstElement* pipe = gst_parse_launch(launch, nullptr);
  if (!pipe) return aus;
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  // A null sample ends the loop, either at the end of the stream or after 30 seconds without one.
  // Each sample pulled belongs to this loop and is released below.
  while (GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 30 * GST_SECOND)) {
    GstMapInfo map;
    GstBuffer* b = gst_sample_get_buffer(s);
    if (gst_buffer_map(b, &map, GST_MAP_READ)) {
      // The bytes are copied because the mapped memory may not be used after the unmap.
      aus.emplace_back(map.data, map.data + map.size);
      gst_buffer_unmap(b, &map);
    }
    gst_sample_unref(s);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  return aus;
}

// Sorts the caller's vector in place and needs at least one value. With 300 values the median is
// index 150 and the p99 is 300 * 99 / 100 = index 297.
void report_times(const char* what, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  std::printf("%-44s median %8.1f us   p99 %8.1f us   (n=%zu)\n", what, us[us.size() / 2],
              us[std::min(us.size() - 1, us.size() * 99 / 100)], us.size());
}

template <typename F>
void throughput(const char* what, std::size_t bytes_per_round, F&& fn) {
  std::size_t rounds = 0;
  auto start = Clock::now();
  // Both limits must be met: a fast function runs for a full second, while one that takes 50 ms
  // runs 100 rounds, about 5 seconds.
  while (Clock::now() - start < std::chrono::seconds(1) || rounds < 100) {
    fn();
    ++rounds;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // Megabytes are decimal: 1,000,000 bytes per round and 200 rounds in one second print 200 MB/s.
  std::printf("%-44s %9.1f MB/s   %10.0f rounds/s\n", what, bytes_per_round * rounds / secs / 1e6, rounds / secs);
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as it is ready, even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  gst_init(&argc, &argv);
  (void)encoding::capabilities::detect_encoders();  // one-time detection, not measured

  std::printf("== encoder-chain construction ==\n");
  struct Chain {
    const char* label;
    const char* codec;
    const char* options;
  };
  // The order matters: the loop below picks the recipes-only path by index 0 and the
  // broadcast-quality profile by index 2. Moving a row changes what is measured under its label.
  const Chain chains[] = {
      {"h264 low-latency-live (recipes only)", "h264", nullptr},
      {"h264 low-latency-live (elements)", "h264", nullptr},
      {"h265 broadcast-quality hdr10 (elements)", "h265", R"({"hdr_mode":"hdr10"})"},
      {"h265 10-bit 4:2:2 (elements)", "h265", R"({"bit_depth":10,"chroma":"4:2:2"})"},
  };
  for (std::size_t i = 0; i < std::size(chains); ++i) {
    const auto& c = chains[i];
    // Parsed once, ahead of the timed loop, so JSON parsing stays out of the figures.
    Json opts = c.options ? Json::parse(c.options) : Json();
    std::vector<double> us;
    for (int n = 0; n < 300; ++n) {
      auto t0 = Clock::now();
      if (i == 0) {
        encoding::VideoEncoderConfig cfg;
        cfg.settings = encoding::resolve_encoder_settings(encoding::EncodingProfile::LowLatencyLive, 6000000, nullptr);
        auto r = encoding::video_encoder_specs(c.codec, cfg, nullptr);
        if (!r) return 1;
      } else {
        auto r = encoding::create_video_encoder(i == 2 ? "broadcast-quality" : "low-latency-live", c.codec, 6000000,
                                                c.options ? &opts : nullptr);
        if (!r) {
          std::fprintf(stderr, "%s\n", r.error().full_text().c_str());
          return 1;
        }
      }
      // r has left its scope by now, so the time covers releasing the chain as well as building
      // it.
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    report_times(c.label, us);
  }

  std::printf("== byte-stream toolkit ==\n");
  // Byte-stream output carries the start codes and the in-band parameter sets that the NAL
  // splitting below relies on.
  auto h264 = encode(
      "videotestsrc num-buffers=60 ! video/x-raw,width=1280,height=720,framerate=50/1,format=I420 ! "
      "x264enc speed-preset=ultrafast key-int-max=10 ! video/x-h264,stream-format=byte-stream,alignment=au ! "
      "appsink name=out sync=false");
  auto h265 = encode(
      "videotestsrc num-buffers=30 ! video/x-raw,width=1280,height=720,framerate=50/1,format=I420 ! "
      "x265enc speed-preset=ultrafast key-int-max=10 ! video/x-h265,stream-format=byte-stream,alignment=au ! "
      "appsink name=out sync=false");
  if (h264.empty() || h265.empty()) return 1;
  using header_inject::Codec;
  // Returns a copy of the first SPS in the access unit with its start code still in front, or
  // empty bytes if there is none.
  auto sps_of = [](const header_inject::Bytes& au, Codec codec) {
    for (const auto& n : header_inject::split_nal_units(au)) {
      if (header_inject::classify_nal(codec, au[n.header()]) == header_inject::NalClass::Sps) {
        return header_inject::Bytes(au.begin() + n.start, au.begin() + n.end);
      }
    }
    return header_inject::Bytes{};
  };
  // The tuples hold pointers to the streams, so the encoded access units are not copied.
  for (auto [label, codec, aus] : {std::tuple{"H.264", Codec::H264, &h264}, std::tuple{"H.265", Codec::H265, &h265}}) {
    auto sps = sps_of(aus->front(), codec);
    // Start code length: 00 00 01 has its 1 at index 2 and gives 3, while 00 00 00 01 has a 0
    // there and gives 4.
    std::size_t sc = sps[2] == 1 ? 3 : 4;
    throughput((std::string(label) + " SPS timing rewrite").c_str(), sps.size(), [&] {
      auto r = header_inject::rewrite_sps_timing(codec, sps, sc, {50, 1}, header_inject::Sar{1, 1});
      // A failed rewrite ends the program, so that a quick error return cannot pass for
      // throughput.
      if (!r) std::abort();
    });
    throughput((std::string(label) + " SPS colour rewrite").c_str(), sps.size(), [&] {
      auto r = vui_rewrite::rewrite_sps_colour(codec, sps, sc, {9, 16, 9, false});
      if (!r) std::abort();
    });
    std::size_t total = 0;
    // The rate is reckoned on the bytes going in, not on the size after injection.
    for (const auto& au : *aus) total += au.size();
    // One injector serves all rounds, so its construction is not timed and whatever it keeps
    // carries over when the stream starts again from its first access unit.
    header_inject::HeaderInjector inj(codec);
    throughput((std::string(label) + " header injection, 720p stream").c_str(), total, [&] {
      for (const auto& au : *aus) (void)inj.process(au, {50, 1}, header_inject::Sar{1, 1});
    });
  }
  return 0;
}
