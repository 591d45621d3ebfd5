// zentor-decklink-output-capabilities run for real against the scripted
// DeckLink API library, and without any library at all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "worker_process.h"

namespace fs = std::filesystem;
using zentor::testing::WorkerProcess;

namespace {

// Starts the built tool as a separate process and compares its standard output, line by line, with
// exact JSON text. Each test hands run() a JSON script of devices, or a null pointer for the case
// where no DeckLink library can be found. run() puts the script into the fixture's folder, passes
// its path through the environment, waits for the exit and gathers the results in a ToolRun. The
// count of objects still referenced comes from a report file instead of the output.
struct ToolRun {
  int status = -1;
  std::vector<std::string> lines;
  std::string leftover_objects;  // what the stand-in counted as still referenced
};

class CapabilityTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep test programs that run side by side out of
    // each other's folders.
    dir_ = fs::temp_directory_path() / ("decklink-caps-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the tool; with a script, against the stand-in library.
  ToolRun run(const std::string* script, std::vector<std::string> args = {}) {
    WorkerProcess::Options opts;
    opts.args = std::move(args);
    const fs::path report = dir_ / "report.txt";
    if (script) {
      const fs::path path = dir_ / "script.json";
      // The stream is a temporary that closes at the end of this statement, so the whole script is
      // on disk before the tool starts.
      std::ofstream(path) << *script;
      opts.env = {{"LD_LIBRARY_PATH", DECKLINK_API_STANDIN_DIR},
                  {"ZENTOR_STANDIN_DECKLINK_SCRIPT", path.string()},
                  {"ZENTOR_STANDIN_DECKLINK_REPORT", report.string()}};
    } else {
      opts.env = {{"LD_LIBRARY_PATH", (dir_ / "nothing-here").string()}};
    }
    WorkerProcess tool(CAPS_TOOL_BIN, opts);
    tool.close_stdin();
    ToolRun r;
    auto status = tool.wait_exit(std::chrono::seconds(20));
    // A fatal ASSERT cannot be used in a function that returns a value, so the run goes on with
    // status -1, which no test expects.
    EXPECT_TRUE(status.has_value()) << "the tool did not end";
    r.status = status.value_or(-1);
    r.lines = tool.stdout_lines();
    // Without a report file the read fails and leftover_objects stays empty, which differs from
    // the "0" of a run that released everything.
    std::ifstream in(report);
    std::getline(in, r.leftover_objects);
    return r;
  }

  fs::path dir_;
};

// Device 0: both outputs, HDMI configured, playback busy; SDI and HDMI take
// different modes, HDMI offers one mode only by substituting another, and
// one query fails on each connection. Device 1: SDI only, no configuration
// or status interface, two attribute queries failing. Device 2: both outputs,
// none configured, so the overall modes are those both connections take.
const std::string kThreeDevices = R"({"devices": [
  {"attributes": {"peid": 1234567890123, "mach": 16, "aocn": 1, "vocn": 3},
   "configuration": {"vocn": 2},
   "status": {"busy": 2},
   "output": {
     "sdi": {"supported": ["Hp25/2vuy", "Hp25/v210", "4k50/R12L"],
             "failing": {"Hp60/BGRA": -2147467259}},
     "hdmi": {"supported": ["Hp25/2vuy", "hp50/2vuy"],
              "substituted": {"Hp30/2vuy": "Hp29"},
              "failing": {"4k60/r210": -2147024809}}}},
  {"attributes": {"peid": 42, "vocn": 1},
   "output": {"sdi": {"supported": ["23ps/2vuy", "23ps/BGRA"]},
              "hdmi": {"supported": ["Hp25/2vuy"]}}},
  {"attributes": {"vocn": 3},
   "configuration": {"vocn": 0},
   "status": {"busy": 0},
   "output": {"sdi": {"supported": ["Hp25/2vuy", "Hp50/2vuy"]},
              "hdmi": {"supported": ["Hp25/2vuy"]}}}
]})";

TEST_F(CapabilityTool, ListsEveryDeviceExactly) {
  const ToolRun r = run(&kThreeDevices);
  EXPECT_EQ(r.status, 0);
  // Adjacent raw strings join, and a comma ends each device, so these are three lines. Device 0's
  // overall modes equal its HDMI list because HDMI is the configured connection, and the
  // substituted Hp30 appears nowhere. Device 1 has HDMI modes in the script, but its vocn of 1
  // yields only "sdi", so they are left out. Device 2 has no peid and gets -1; of its two SDI
  // modes only 1080p25 is also on HDMI, so "modes" holds just that one.
  const std::vector<std::string> expected = {
      R"({"deviceNumber":0,"persistentId":1234567890123,"connections":["sdi","hdmi"],"configuredConnection":"hdmi",)"
      R"("maxAudioChannels":16,"embeddedAudio":true,"playbackBusy":true,)"
      R"("modes":{"720p50":[{"encoding":"ycbcr422","bitDepth":8}],"1080p25":[{"encoding":"ycbcr422","bitDepth":8}]},)"
      R"("modesByConnection":{"sdi":{"1080p25":[{"encoding":"ycbcr422","bitDepth":8},{"encoding":"ycbcr422","bitDepth":10}],)"
      R"("2160p50":[{"encoding":"rgb444","bitDepth":12,"nativePixelFormat":"R12L"}]},)"
      R"("hdmi":{"720p50":[{"encoding":"ycbcr422","bitDepth":8}],"1080p25":[{"encoding":"ycbcr422","bitDepth":8}]}},)"
      R"("queryErrors":[{"connection":"sdi","mode":"1080p60","encoding":"rgb444","bitDepth":8,"hresult":-2147467259},)"
      R"({"connection":"hdmi","mode":"2160p60","encoding":"rgb444","bitDepth":10,"hresult":-2147024809}]})",
      R"({"deviceNumber":1,"persistentId":42,"connections":["sdi"],"configuredConnection":null,)"
      R"("maxAudioChannels":0,"embeddedAudio":false,"playbackBusy":null,)"
      R"("modes":{"1080p2398":[{"encoding":"ycbcr422","bitDepth":8},{"encoding":"rgb444","bitDepth":8}]},)"
      R"("modesByConnection":{"sdi":{"1080p2398":[{"encoding":"ycbcr422","bitDepth":8},{"encoding":"rgb444","bitDepth":8}]}},)"
      R"("queryErrors":[]})",
      R"({"deviceNumber":2,"persistentId":-1,"connections":["sdi","hdmi"],"configuredConnection":null,)"
      R"("maxAudioChannels":0,"embeddedAudio":false,"playbackBusy":false,)"
      R"("modes":{"1080p25":[{"encoding":"ycbcr422","bitDepth":8}]},)"
      R"("modesByConnection":{"sdi":{"1080p25":[{"encoding":"ycbcr422","bitDepth":8}],"1080p50":[{"encoding":"ycbcr422","bitDepth":8}]},)"
      R"("hdmi":{"1080p25":[{"encoding":"ycbcr422","bitDepth":8}]}},"queryErrors":[]})",
  };
  // The comparison covers order too: the script gives hp50 after Hp25 for HDMI, yet 720p50 comes
  // before 1080p25.
  EXPECT_EQ(r.lines, expected);
  EXPECT_EQ(r.leftover_objects, "0") << "every interface and device is released";
}

TEST_F(CapabilityTool, StatusModeOnlyWhenFirstArgument) {
  const ToolRun status = run(&kThreeDevices, {"--status", "--ignored"});
  EXPECT_EQ(status.status, 0);
  // A busy value of 2 reads as playback only and 0 as neither; device 1 has no status interface,
  // so both its states are null, not false.
  EXPECT_EQ(status.lines, (std::vector<std::string>{
                              R"({"deviceNumber":0,"persistentId":1234567890123,"captureBusy":false,"playbackBusy":true})",
                              R"({"deviceNumber":1,"persistentId":42,"captureBusy":null,"playbackBusy":null})",
                              R"({"deviceNumber":2,"persistentId":-1,"captureBusy":false,"playbackBusy":false})",
                          }));
  EXPECT_EQ(status.leftover_objects, "0");

  // Here --status is the second argument, where main() does not look, so the full listing is
  // written.
  const ToolRun full = run(&kThreeDevices, {"--other", "--status"});
  EXPECT_EQ(full.status, 0);
  ASSERT_EQ(full.lines.size(), 3u);
  EXPECT_NE(full.lines[0].find(R"("modesByConnection")"), std::string::npos);
}

// A device without an output interface writes nothing but is counted; a
// device without output connections lists nothing; a failing busy query
// leaves the busy state unknown.
TEST_F(CapabilityTool, DevicesWithoutOutputsOrConnections) {
  // Device 1 names no vocn, so its one SDI mode has no connection to be listed under.
  const std::string script = R"({"devices": [
    {"attributes": {"peid": 9}, "status": {"busy": 1}},
    {"attributes": {"peid": 5}, "status": {}, "output": {"sdi": {"supported": ["Hp25/2vuy"]}}}
  ]})";
  const ToolRun full = run(&script);
  EXPECT_EQ(full.status, 0);
  // The single line still says deviceNumber 1, because the skipped device keeps its number.
  EXPECT_EQ(full.lines, (std::vector<std::string>{
                            R"({"deviceNumber":1,"persistentId":5,"connections":[],"configuredConnection":null,)"
                            R"("maxAudioChannels":0,"embeddedAudio":false,"playbackBusy":null,"modes":{},)"
                            R"("modesByConnection":{},"queryErrors":[]})"}));
  EXPECT_EQ(full.leftover_objects, "0");

  const ToolRun status = run(&script, {"--status"});
  // Status mode needs no output interface, so device 0 appears here; its busy value of 1 reads as
  // capture only.
  EXPECT_EQ(status.lines, (std::vector<std::string>{
                              R"({"deviceNumber":0,"persistentId":9,"captureBusy":true,"playbackBusy":false})",
                              R"({"deviceNumber":1,"persistentId":5,"captureBusy":null,"playbackBusy":null})"}));
}

TEST_F(CapabilityTool, NoDevicesWritesNothing) {
  // An API that loads but finds no device ends with 0, unlike a missing API, which ends with 2.
  const std::string script = R"({"devices": []})";
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--status"}}) {
    const ToolRun r = run(&script, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.lines.empty());
  }
}

TEST_F(CapabilityTool, MissingApiExitsTwoWithoutOutput) {
  for (auto args : {std::vector<std::string>{}, std::vector<std::string>{"--status"}}) {
    // With no iterator to be had, main() returns 2 before it lists anything, in both modes.
    const ToolRun r = run(nullptr, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.lines.empty());
  }
}

}  // namespace
