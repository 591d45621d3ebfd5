/*
 * Tests how a command name and its JSON parameters are turned into a result or an error text. Most
 * tests call dispatch_command and stand in for the rest of the worker by registering lambdas or a
 * fake in the process-wide owners() registry, which the dispatcher then consults. Because that
 * registry outlives a test, the VM-mode setter and the file glue are reset at the end of the tests
 * that set them. Other tests rely on something not having been registered, such as an owner for
 * ndi-list-consumers or a system monitor.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "zentor/core/consumer_guard.h"
#include "zentor/core/dispatcher.h"

using namespace zentor;
using namespace zentor::main;

namespace {

// The host's commands: one missing from the table, misspelt or listed twice
// shows here.
TEST(CommandTable, HoldsEachOfTheWorkersCommandsOnce) {
  std::vector<std::string_view> host = {
      "add-consumer", "remove-consumer", "playback-control", "seek", "set-speed", "set-loop", "query-state",
      "start-scrub", "scrub-to", "end-scrub", "step-forward", "step-backward", "set-in-point", "set-out-point",
      "clear-in-out-points", "start-preview", "stop-preview", "probe-file", "file-transport-load",
      "file-transport-play", "file-transport-pause", "file-transport-stop", "file-transport-seek",
      "file-transport-set-speed", "file-transport-set-loop", "file-transport-set-keep-pitch",
      "file-transport-set-in-point", "file-transport-set-out-point", "file-transport-clear-in-out",
      "file-transport-go-to-start", "file-transport-go-to-end", "file-transport-step-forward",
      "file-transport-step-backward", "file-transport-get-state", "file-transport-snapshot",
      "file-transport-get-preview", "file-source-start", "file-source-stop", "file-add-srt-consumer",
      "file-add-decklink-sink-consumer", "file-remove-consumer", "configure-mediasoup-direct",
      "remove-mediasoup-bridge", "ndi-add-consumer", "ndi-add-srt-consumer", "ndi-add-ndi-consumer",
      "ndi-add-decklink-sink-consumer", "ndi-remove-consumer", "ndi-list-consumers", "srt-add-srt-consumer",
      "srt-add-ndi-consumer", "srt-add-decklink-sink-consumer", "srt-add-vexor-rtp-consumer",
      "srt-remove-consumer", "srt-start-metadata-tap", "srt-stop-metadata-tap", "srt-consumer-stats",
      "source-rx-stats", "describe-pipeline", "validate-override-pipeline", "apply-pipeline-override",
      "vexor-force-keyframe", "decklink-prepare-source", "decklink-add-consumer", "decklink-add-srt-consumer",
      "decklink-add-ndi-consumer", "decklink-add-decklink-sink-consumer", "decklink-remove-consumer",
      "decklink-release-device", "decklink-list-consumers", "decklink-source-status", "aja-prepare-source",
      "aja-add-consumer", "aja-add-srt-consumer", "aja-add-ndi-consumer", "aja-add-decklink-sink-consumer",
      "aja-remove-consumer", "aja-list-consumers", "sfu-create", "sfu-stop", "sfu-list", "rtp-bridge-create",
      "rtp-bridge-stop", "p2p-session-create", "p2p-process-signaling", "p2p-session-stop", "testcard-create",
      "testcard-stop", "generator-create", "generator-add-srt-consumer", "generator-add-ndi-consumer",
      "generator-add-decklink-sink-consumer", "generator-add-vexor-rtp-consumer", "generator-remove-consumer",
      "generator-stop", "generator-set-audio", "ue-ps2-start", "ue-ps2-signal", "ue-ps2-reset", "ue-ps2-stop",
      "set-vm-mode", "detect-encoder-capabilities", "detect-decoder-capabilities", "detect-all-capabilities",
      "get-format-support-matrix", "build-encoder-pipeline", "build-audio-pipeline", "system-snapshot",
      "system-health", "encoder-capabilities-deep", "set-app-tc", "get-app-tc", "start-app-tc-tick",
      "stop-app-tc-tick",
  };
  std::vector<std::string_view> table;
  for (const auto& e : command_table()) table.push_back(e.name);
  // Both lists are sorted, so order in the table does not matter. They stay vectors and not sets,
  // so a name listed twice still makes them differ.
  std::sort(host.begin(), host.end());
  std::sort(table.begin(), table.end());
  EXPECT_EQ(table, host);
}

TEST(Dispatcher, NamesAreExact) {
  // Names are neither trimmed nor case-folded: " seek" and "seek " are as unknown as "SEEK", and
  // the error repeats the name exactly as given, spaces included.
  for (const char* name : {"Seek", "SEEK", " seek", "seek ", ""}) {
    auto r = dispatch_command(name, Json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, std::string("Unknown command: ") + name);
  }
}

TEST(Dispatcher, CommandWithoutOwnerNamesTheCommand) {
  // The name is in the command table, so this is a different failure from an unknown command; only
  // the mention of the name is checked, not the whole text.
  auto r = dispatch_command("ndi-list-consumers", Json::object());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("ndi-list-consumers"), std::string::npos);
}

TEST(PropertyEdit, ValuesBecomeText) {
  // An empty value means that the item must be refused. Numbers and booleans become text, so 4000
  // gives "4000" and true gives "true", while a null or array value, an element that is not a
  // string, missing keys and an item that is not an object are all rejected.
  struct Case {
    Json item;
    std::optional<std::string> value;
  } cases[] = {
      {{{"element", "enc"}, {"property", "bitrate"}, {"value", 4000}}, "4000"},
      {{{"element", "enc"}, {"property", "gain"}, {"value", 1.5}}, "1.5"},
      {{{"element", "enc"}, {"property", "on"}, {"value", true}}, "true"},
      {{{"element", "enc"}, {"property", "name"}, {"value", "x"}}, "x"},
      {{{"element", "enc"}, {"property", "p"}, {"value", nullptr}}, std::nullopt},
      {{{"element", "enc"}, {"property", "p"}, {"value", Json::array()}}, std::nullopt},
      {{{"element", 5}, {"property", "p"}, {"value", 1}}, std::nullopt},
      {{{"element", "x"}}, std::nullopt},
      {Json("string"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = parse_property_edit(c.item);
    // Asserted and not merely expected, because the comparison below dereferences c.value whenever
    // the edit parsed.
    ASSERT_EQ(e.has_value(), c.value.has_value()) << c.item;
    if (e) {
      EXPECT_EQ(e->value, *c.value);
    }
  }
}

// One fixture registers pipeline owners in the process-wide registry: the
// NDI owner knows "both", the SRT owner knows "both" and "srt-only".
class Introspection : public ::testing::Test {
 protected:
  // Runs once, before the first test of this fixture. SRT is registered ahead of NDI on purpose
  // for the order test: an answer from NDI for "both" then cannot come from the order of
  // registration.
  static void SetUpTestSuite() {
    auto& reg = owners();
    reg.set_describe_lookup(PipelineOwner::Srt, [](const std::string& id) -> std::optional<Json> {
      if (id == "both" || id == "srt-only") return Json{{"from", "srt"}};
      // An empty optional means that this owner does not know the id, and the next owner is asked.
      return std::nullopt;
    });
    reg.set_describe_lookup(PipelineOwner::Ndi, [](const std::string& id) -> std::optional<Json> {
      if (id == "both") return Json{{"from", "ndi"}};
      return std::nullopt;
    });
    // Only edits to "enc" are reported as changed, so the requested and changed counts can be told
    // apart.
    reg.set_override_lookup(PipelineOwner::Srt,
                            [](const std::string& id, const std::vector<PropertyEdit>& edits)
                                -> std::optional<std::vector<Json>> {
                              if (id != "srt-only") return std::nullopt;
                              std::vector<Json> out;
                              for (const auto& e : edits)
                                out.push_back({{"element", e.element}, {"changed", e.element == "enc"}});
                              return out;
                            });
  }
};

TEST_F(Introspection, DescribeAsksOwnersInOrder) {
  // Both owners know this id and NDI answers, so it is asked before SRT. For "srt-only" NDI
  // declines and the question moves on.
  EXPECT_EQ(dispatch_command("describe-pipeline", {{"consumerId", "both"}}).value(), (Json{{"from", "ndi"}}));
  EXPECT_EQ(dispatch_command("describe-pipeline", {{"consumerId", "srt-only"}}).value(), (Json{{"from", "srt"}}));
  auto none = dispatch_command("describe-pipeline", {{"consumerId", "ghost"}});
  EXPECT_EQ(none.error().message, "no live pipeline for consumer ghost");
  // An id of the wrong type is treated as a missing parameter and never reaches the owners.
  auto bad = dispatch_command("describe-pipeline", {{"consumerId", 5}});
  EXPECT_EQ(bad.error().message, "describe-pipeline requires consumerId");
}

TEST_F(Introspection, OverrideSkipsMalformedItemsAndCounts) {
  // The middle item has no property or value and is dropped before the owner sees the list. That
  // leaves two edits, enc and scale, hence requested 2 and results of size 2; only enc counts as
  // changed, hence changed 1.
  Json overrides = Json::array({{{"element", "enc"}, {"property", "bitrate"}, {"value", 4000}},
                                {{"element", "x"}},
                                {{"element", "scale"}, {"property", "method"}, {"value", "nearest"}}});
  auto r = dispatch_command("apply-pipeline-override", {{"consumerId", "srt-only"}, {"overrides", overrides}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->at("requested"), 2);
  EXPECT_EQ(r->at("changed"), 1);
  EXPECT_EQ(r->at("results").size(), 2u);
  // Index 1 is directly after the opening brace, so "changed" must be the first key, ahead of
  // "requested" and "results".
  EXPECT_EQ(r->dump().find("\"changed\""), 1u);  // keys sorted

  EXPECT_EQ(dispatch_command("apply-pipeline-override", {{"consumerId", "srt-only"}, {"overrides", Json::object()}})
                .error()
                .message,
            "apply-pipeline-override requires overrides[]");
  EXPECT_EQ(dispatch_command("apply-pipeline-override", {{"overrides", Json::array()}}).error().message,
            "apply-pipeline-override requires consumerId");
  // An empty array is a valid overrides list, so this call passes the parameter checks and fails
  // only because no owner knows the id.
  EXPECT_EQ(dispatch_command("apply-pipeline-override", {{"consumerId", "ghost"}, {"overrides", Json::array()}})
                .error()
                .message,
            "no live pipeline for consumer ghost");
}

TEST(Dispatcher, VmModeTakesOnlyTheBooleanTrue) {
  // Starts empty so that the first check of seen against false also proves that the setter was
  // called.
  std::optional<bool> seen;
  owners().set_vm_mode_setter([&](bool on) { seen = on; });
  // The string "true" is not an error: the command succeeds and switches the mode off.
  EXPECT_EQ(dispatch_command("set-vm-mode", {{"enabled", "true"}}).value(), (Json{{"success", true}, {"vmMode", false}}));
  EXPECT_EQ(seen, false);
  EXPECT_EQ(dispatch_command("set-vm-mode", {{"enabled", true}}).value(), (Json{{"success", true}, {"vmMode", true}}));
  EXPECT_EQ(seen, true);
  // The setter holds a reference to the local seen, so it must be removed before this function
  // returns.
  owners().set_vm_mode_setter(nullptr);
}

TEST(Dispatcher, SystemCommandsWithoutMonitor) {
  // Holds only while nothing in this test process has set up the monitor.
  EXPECT_EQ(dispatch_command("system-health", Json::object()).error().message, "SystemMonitor not available");
  EXPECT_EQ(dispatch_command("system-snapshot", Json::object()).error().message, "SystemMonitor not available");
}

}  // namespace

namespace {

// A file transport paused at 12.5 s with in/out points, loop and a speed.
class FakeGlue : public FileGlueServices {
 public:
  // Knows a single transport, "file1"; for another id the empty result stands for a source without
  // a transport. No out point is set, which is why the mirrored call is recorded with "none".
  std::optional<TransportView> transport_state(const std::string& id) override {
    if (id != "file1") return std::nullopt;
    TransportView v;
    v.position = 12.5;
    v.playing = false;
    v.speed = speed;
    v.loop_enabled = true;
    v.in_point = 2.0;
    return v;
  }
  // Calls are recorded as text so that a test can compare their order and arguments at once.
  // std::to_string prints six decimals, so an in point of 2.0 is recorded as
  // "in_out:2.000000:none"; a missing in point would show as -1.
  bool mirror_set_in_out(const std::string&, std::optional<double> in, std::optional<double> out) override {
    calls.push_back("in_out:" + std::to_string(in.value_or(-1)) + ":" + (out ? "set" : "none"));
    return true;
  }
  bool mirror_set_loop(const std::string&, bool loop) override {
    calls.push_back(std::string("loop:") + (loop ? "on" : "off"));
    return true;
  }
  bool mirror_set_keep_pitch(const std::string&, bool) override {
    calls.push_back("keep_pitch");
    return true;
  }
  bool mirror_set_speed(const std::string&, double s) override {
    calls.push_back("speed:" + std::to_string(s));
    return true;
  }
  void upgrade_preview(const std::string&, const TransportView&) override { calls.push_back("preview"); }

  // Public so that a test can change the reported speed between two mirror calls.
  double speed = 1.0;
  std::vector<std::string> calls;
};

TEST(FileGlue, NewOutputStartsWhereTheTransportStandsAndMirrorsIt) {
  auto glue = std::make_shared<FakeGlue>();
  owners().set_file_glue(glue);
  Params seen;
  owners().add_handler("file-add-srt-consumer", [&](const Params& p) -> HandlerResult {
    seen = p;
    return Json{{"status", "ok"}};
  });
  // The host claims playing at 99, but the transport is paused at 12.5. The handler must receive
  // the transport's values, with the other parameters left as they were.
  auto r = dispatch_command("file-add-srt-consumer",
                            {{"sourceId", "file1"}, {"consumerId", "c"}, {"syncPlaying", true}, {"syncPosition", 99}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(seen["syncPlaying"], false);
  EXPECT_EQ(seen["syncPosition"], 12.5);
  EXPECT_EQ(seen["consumerId"], "c");
  // The order is part of the check. At speed 1.0 there is no speed call, and the preview is not
  // touched on this path.
  EXPECT_EQ(glue->calls, (std::vector<std::string>{"in_out:2.000000:none", "loop:on", "keep_pitch"}));

  // Speed is mirrored only when it is really off 1.0.
  glue->calls.clear();
  // 0.0005 away from 1.0 counts as normal speed and leaves the three usual calls. 1.002, which is
  // 0.002 away, adds a fourth, and it comes last.
  glue->speed = 1.0005;
  mirror_transport_state("file1");
  EXPECT_EQ(glue->calls.size(), 3u);
  glue->calls.clear();
  glue->speed = 1.002;
  mirror_transport_state("file1");
  ASSERT_EQ(glue->calls.size(), 4u);
  EXPECT_EQ(glue->calls.back(), "speed:1.002000");

  // Without a transport the host's own values pass unchanged.
  ASSERT_TRUE(dispatch_command("file-add-srt-consumer", {{"sourceId", "other"}, {"syncPosition", 3}}).ok());
  EXPECT_EQ(seen["syncPosition"], 3);
  // The registry is shared by the process, so the fake is taken out again for whatever runs next.
  owners().set_file_glue(nullptr);
}

}  // namespace
