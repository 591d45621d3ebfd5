// The override check and the keyframe command through the real worker.
#include <gtest/gtest.h>

#include "worker_driver.h"

using zentor::testing::Json;
using zentor::testing::Worker;

TEST(WorkerOutputServices, OverrideCheckAndKeyframeCommand) {
  Worker w("output-services");
  Json ready = Json::parse(w.read_line(), nullptr, false);
  ASSERT_EQ(ready.value("type", ""), "ready");

  Json ok = w.call({{"command", "validate-override-pipeline"}, {"pipeline", "videotestsrc ! x264enc ! fakesink"}});
  EXPECT_EQ(ok["data"], (Json{{"valid", true}})) << ok.dump();
  // This description is well formed, so the refusal rests on the element's name alone, and the
  // reply names the element that caused it.
  Json refused =
      w.call({{"command", "validate-override-pipeline"}, {"pipeline", "videotestsrc ! filesink location=/tmp/x"}});
  EXPECT_EQ(refused.value("error", ""), "override element not allowed: filesink") << refused.dump();
  Json broken = w.call({{"command", "validate-override-pipeline"}, {"pipeline", "videotestsrc ! ! fakesink"}});
  // rfind with position 0 tests for a prefix: only the worker's own wording is pinned, and the
  // parser's message after it may vary.
  EXPECT_EQ(broken.value("error", "").rfind("override pipeline failed to parse: ", 0), 0u) << broken.dump();

  Json missing = w.call({{"command", "vexor-force-keyframe"}});
  EXPECT_EQ(missing.value("error", ""), "Missing consumerId") << missing.dump();
  // An absent consumerId is an error, but an id that matches no consumer is a normal reply with
  // forced set to false, so callers must look at that field.
  Json unknown = w.call({{"command", "vexor-force-keyframe"}, {"consumerId", "nobody"}});
  EXPECT_EQ(unknown["data"], (Json{{"consumerId", "nobody"}, {"forced", false}})) << unknown.dump();
  // Still answering after the refusals.
  Json again = w.call({{"command", "validate-override-pipeline"}, {"pipeline", "audiotestsrc ! fakesink"}});
  EXPECT_EQ(again["data"], (Json{{"valid", true}}));
}
