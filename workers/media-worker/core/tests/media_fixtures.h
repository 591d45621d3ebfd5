// Small media files made by ffmpeg for the probe and preview tests, and
// ffmpeg/ffprobe as independent readers of the same files.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zentor::testing {

// Runs a shell command; its standard output, and whether it exited 0.
inline std::pair<std::string, bool> run_capture(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return {out, false};
  char buf[65536];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const int status = pclose(f);
  return {out, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

inline std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Fixture {
  const char* name;      // file name
  const char* ffmpeg;    // arguments between "ffmpeg -y" and the output file
};

// 320x240 unless the name says otherwise, two seconds each.
inline const std::vector<Fixture>& fixture_table() {
  static const std::vector<Fixture> table = {
      {"h264_aac_bframes.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 "
       "-c:v libx264 -bf 2 -pix_fmt yuv420p -color_primaries bt709 -color_trc bt709 -colorspace bt709 "
       "-c:a aac -ac 2"},
      {"hevc_10bit.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx265 -pix_fmt yuv420p10le -tag:v hvc1 "
       "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc -x265-params log-level=error"},
      {"prores_hq.mov",
       "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -vf setparams=color_primaries=bt709:color_trc=bt709:"
       "colorspace=bt709 -c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le"},
      {"odd_854x480.mp4",
       "-f lavfi -i testsrc2=size=854x480:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 "
       "-c:v libx264 -pix_fmt yuv420p -c:a aac -ac 1"},
      {"no_audio.mp4", "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -c:v libx264 -bf 0 -pix_fmt yuv420p"},
      {"full_range.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=25 -t 2 -vf scale=out_range=pc -c:v libx264 -pix_fmt yuvj420p "
       "-color_range pc -color_primaries bt709 -color_trc bt709 -colorspace bt709"},
      {"interlaced_2997.mp4",
       "-f lavfi -i testsrc2=size=320x240:rate=30000/1001 -t 2 -c:v libx264 -flags +ildct+ilme -top 1 "
       "-pix_fmt yuv420p -color_primaries smpte170m -color_trc smpte170m -colorspace smpte170m"},
      // One picture held for two seconds: every decoded frame is the same.
      {"still_854x480.mp4",
       "-f lavfi -i testsrc2=size=854x480:rate=25,trim=end_frame=1,loop=loop=49:size=1:start=0,setpts=N/25/TB "
       "-c:v libx264 -pix_fmt yuv420p"},
  };
  return table;
}

// The fixtures' directory of this process, removed when the process ends.
class FixtureDir {
 public:
  FixtureDir() {
    char tmpl[] = "/tmp/zentor-media-XXXXXX";
    const char* made = mkdtemp(tmpl);
    dir_ = made != nullptr ? made : "";
  }
  ~FixtureDir() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // The file made from the table entry of that name, made on first use.
  std::filesystem::path get(const std::string& name) {
    std::lock_guard lock(mu_);
    const auto out = dir_ / name;
    if (made_.count(name) == 0) {
      for (const auto& f : fixture_table()) {
        if (name != f.name) continue;
        run_capture(std::string("ffmpeg -v error -nostdin -y ") + f.ffmpeg + " " + quote(out.string()) + " 2>&1");
      }
      made_[name] = true;
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::filesystem::path dir_;
  std::map<std::string, bool> made_;
};

inline std::filesystem::path fixture(const std::string& name) {
  static FixtureDir dir;
  return dir.get(name);
}

// ffprobe's view of a file: {"streams": [...], "format": {...}}.
inline nlohmann::json ffprobe(const std::filesystem::path& file) {
  auto [out, ok] = run_capture("ffprobe -v error -of json -show_streams -show_format " + quote(file.string()));
  if (!ok) return nullptr;
  return nlohmann::json::parse(out, nullptr, false);
}

// The first frame of a file decoded by ffmpeg as packed RGB at width x height.
inline std::vector<std::uint8_t> ffmpeg_rgb_frame(const std::filesystem::path& file, int width, int height) {
  auto [out, ok] = run_capture("ffmpeg -v error -nostdin -i " + quote(file.string()) + " -frames:v 1 -vf scale=" +
                               std::to_string(width) + ":" + std::to_string(height) +
                               ":flags=bicubic -f rawvideo -pix_fmt rgb24 -");
  if (!ok) return {};
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

// A JPEG decoded by ffmpeg: its size (from ffprobe) and packed RGB.
struct DecodedJpeg {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};
inline DecodedJpeg decode_jpeg(const std::vector<std::uint8_t>& jpeg) {
  DecodedJpeg d;
  char tmpl[] = "/tmp/zentor-jpeg-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return d;
  FILE* f = fdopen(fd, "wb");
  fwrite(jpeg.data(), 1, jpeg.size(), f);
  fclose(f);
  const std::string path = tmpl;
  auto probe = ffprobe(path);
  if (probe.is_object() && probe.contains("streams") && !probe["streams"].empty()) {
    d.width = probe["streams"][0].value("width", 0);
    d.height = probe["streams"][0].value("height", 0);
    auto [out, ok] = run_capture("ffmpeg -v error -nostdin -f image2pipe -c:v mjpeg -i " + quote(path) +
                                 " -f rawvideo -pix_fmt rgb24 -");
    if (ok) d.rgb.assign(out.begin(), out.end());
  }
  std::filesystem::remove(path);
  return d;
}

// Mean absolute difference per byte; a large number when the sizes differ.
inline double mean_abs_error(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.empty() || a.size() != b.size()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

}  // namespace zentor::testing
