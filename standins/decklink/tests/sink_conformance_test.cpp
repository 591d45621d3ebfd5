// The stand-in card output against the installed decklinkvideosink: for
// each mode and video format, every caps the stand-in accepts the installed
// element accepts too, and the stand-in has no property or video format the
// installed element lacks (beyond its own recording properties). Both are
// asked in processes of their own (one plug-in file name hides the other);
// neither opens a card.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// What one probe process printed: head is its first line as JSON, and lines holds one answer per
// query in query order, so an index means the same query in both runs.
struct Answers {
  Json head;
  std::vector<std::string> lines;
};

// Runs the probe with `env` on the query file; its answers.
Answers ask(const std::string& env, const fs::path& queries, const fs::path& out) {
  // env changes the variables of the probe only, not of this test process. timeout ends a hung
  // probe after 120 seconds with a nonzero status, which fails the check below.
  const std::string cmd = "env " + env + " timeout 120 " + std::string(ZENTOR_DECKLINK_SINK_CAPS_PROBE) + " < " +
                          queries.string() + " > " + out.string() + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Answers a;
  std::ifstream in(out);
  std::string line;
  if (std::getline(in, line)) a.head = Json::parse(line, nullptr, false);
  while (std::getline(in, line)) a.lines.push_back(line);
  return a;
}

TEST(DecklinkStandin, SinkIsAtLeastAsStrictAsTheInstalledElement) {
  const fs::path dir = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
  struct Mode {
    const char* name;
    const char* picture;  // its raster, rate, aspect and scan
  };
  const Mode modes[] = {
      {"ntsc", "width=720,height=486,framerate=30000/1001,pixel-aspect-ratio=10/11,interlace-mode=interleaved"},
      {"pal-p", "width=720,height=576,framerate=50/1,pixel-aspect-ratio=12/11,interlace-mode=progressive"},
      {"1080p25", "width=1920,height=1080,framerate=25/1,pixel-aspect-ratio=1/1,interlace-mode=progressive"},
      {"1080i50", "width=1920,height=1080,framerate=25/1,pixel-aspect-ratio=1/1,interlace-mode=interleaved"},
      {"720p50", "width=1280,height=720,framerate=50/1,pixel-aspect-ratio=1/1,interlace-mode=progressive"},
      {"2kdcip25", "width=2048,height=1080,framerate=25/1,pixel-aspect-ratio=1/1,interlace-mode=progressive"},
      {"2160p25", "width=3840,height=2160,framerate=25/1,pixel-aspect-ratio=1/1,interlace-mode=progressive"},
  };
  const char* video_formats[] = {"auto", "8bit-yuv", "10bit-yuv", "8bit-argb", "8bit-bgra", "10bit-rgb", "12bit-rgble"};
  const char* formats[] = {"UYVY", "v210", "ARGB", "BGRA", "r210", "RGBA64_LE"};
  // The empty entry leaves the field out of the caps, so unspecified colorimetry is asked about
  // too.
  const char* colours[] = {"", ",colorimetry=bt601", ",colorimetry=bt709", ",colorimetry=bt2020",
                           ",colorimetry=bt2100-pq", ",colorimetry=1:3:5:1"};
  const char* sitings[] = {"", ",chroma-site=mpeg2", ",chroma-site=jpeg"};
  std::vector<std::string> queries;
  // 7 modes, 7 video formats, 2 pictures, 6 pixel formats, 6 colours and 3 sitings give 10584
  // queries. The pointer comparison chooses the second picture: 1080p25 is modes[2] itself and
  // gets the one of 720p50, while the other modes get the one of 1080p25.
  for (const Mode& m : modes) {
    for (const char* vf : video_formats) {
      // The mode's own picture and another mode's.
      for (const char* picture : {m.picture, modes[2].picture == m.picture ? modes[4].picture : modes[2].picture}) {
        for (const char* f : formats) {
          for (const char* c : colours) {
            for (const char* s : sitings) {
              queries.push_back(std::string(m.name) + "|" + vf + "|video/x-raw,format=" + f + "," + picture + c + s);
            }
          }
        }
      }
    }
  }
  const fs::path qfile = dir / "sink-queries.txt";
  {
    // The inner scope closes the stream, so the whole file is on disk before a probe reads it.
    std::ofstream q(qfile);
    for (const auto& l : queries) q << l << "\n";
  }
  // Each run has its own registry file; a shared one could carry the plug-in cached by one run
  // into the other.
  Answers installed = ask("-u GST_PLUGIN_PATH GST_REGISTRY=" + (dir / "installed.bin").string(), qfile,
                          dir / "installed.out");
  // The probe exits with 0 even when it finds no element, so such a machine gets here and skips.
  if (!installed.head.value("found", false)) GTEST_SKIP() << "no installed decklinkvideosink on this machine";
  Answers standin = ask("GST_PLUGIN_PATH=" + std::string(ZENTOR_DECKLINK_STANDIN_PLUGIN_DIR) +
                            " GST_REGISTRY=" + (dir / "standin.bin").string(),
                        qfile, dir / "standin.out");
  ASSERT_TRUE(standin.head.value("found", false));
  // The loop below pairs answers by index, so a probe that stopped early must end the test here.
  ASSERT_EQ(installed.lines.size(), queries.size());
  ASSERT_EQ(standin.lines.size(), queries.size());

  const auto set_of = [](const Json& j) { return std::set<std::string>(j.begin(), j.end()); };
  const auto installed_props = set_of(installed.head["properties"]);
  for (const std::string& p : set_of(standin.head["properties"])) {
    if (p == "record-dir" || p == "record-frames") continue;  // the stand-in's recording
    EXPECT_TRUE(installed_props.count(p)) << "the stand-in has a property the installed element lacks: " << p;
  }
  const auto installed_formats = set_of(installed.head["videoFormats"]);
  for (const std::string& f : set_of(standin.head["videoFormats"])) {
    EXPECT_TRUE(installed_formats.count(f)) << "the stand-in takes a video format the installed element lacks: " << f;
  }

  int looser = 0, accepted = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    accepted += installed.lines[i] == "1";
    if (standin.lines[i] == "1" && installed.lines[i] != "1" && looser++ < 10) {
      ADD_FAILURE() << "the stand-in accepts what the installed element refuses: " << queries[i];
    }
    // Fails even where the installed element answers "0", because "-" means the mode or video
    // format itself was unknown.
    if (standin.lines[i] == "-" && installed.lines[i] != "-") {
      ADD_FAILURE() << "the stand-in does not know a mode or format of the installed element: " << queries[i];
    }
  }
  EXPECT_EQ(looser, 0);
  EXPECT_GT(accepted, 0) << "the installed element accepted nothing: the comparison proves nothing";
}

}  // namespace
