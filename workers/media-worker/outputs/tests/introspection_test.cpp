/*
 * Builds real GStreamer pipelines and single elements, then checks what the introspection calls
 * report about them. One test brings a pipeline to PAUSED and walks the JSON description from
 * element to property to pad, while others read property values, test override descriptions, apply
 * live edits and mask passphrases in plain text. The JSON tests share find_named, which picks an
 * entry out of an array by its name, and the tests that run a pipeline hold it in a Pipeline that
 * shuts it down on leaving the test. GStreamer has to be initialised before an element is made, so
 * the Pipeline constructor or the test itself calls ensure_gst first.
 */
#include "zentor/outputs/introspection.h"

#include <gtest/gtest.h>

#include <string>

#include "test_media.h"

namespace oc = zentor::output_consumer;
using zentor::Json;
using zentor::main::PropertyEdit;

namespace {

// Owns one parsed pipeline for the length of a test. The parse error is freed unread, so a test
// has to check p itself before using it.
struct Pipeline {
  GstElement* p = nullptr;
  explicit Pipeline(const std::string& launch) {
    zentor::testing::ensure_gst();
    GError* err = nullptr;
    p = gst_parse_launch(launch.c_str(), &err);
    if (err) g_error_free(err);
  }
  ~Pipeline() {
    if (p) {
      // GStreamer wants an element back in NULL before its last reference goes; dropping a running
      // pipeline would leave its streaming threads and resources behind.
      gst_element_set_state(p, GST_STATE_NULL);
      gst_object_unref(p);
    }
  }
};

// Returns a pointer into the array, good only while the document it came from lives unchanged, or
// null when no entry has that name. An entry without a name reads as an empty string and so
// matches none of the names asked for here.
const Json* find_named(const Json& array, const std::string& name) {
  for (const auto& e : array) {
    if (e.value("name", "") == name) return &e;
  }
  return nullptr;
}

TEST(Introspection, DescribeShowsElementsPadsAndPropertiesWithPassphrasesMasked) {
  Pipeline pl(
      "videotestsrc num-buffers=5 ! capsfilter caps=video/x-raw,width=64,height=48 ! queue name=q leaky=downstream ! "
      "fakesink name=fs srtsink name=out uri=srt://127.0.0.1:9?passphrase=topsecret123&latency=80 "
      "passphrase=topsecret123 wait-for-connection=false async=false");
  ASSERT_TRUE(pl.p);
  // Without this the pipeline would carry a generated name, and the exact comparison below would
  // have nothing fixed to match.
  gst_object_set_name(GST_OBJECT(pl.p), "describe-me");
  gst_element_set_state(pl.p, GST_STATE_PAUSED);
  // Going to PAUSED is asynchronous. The wait gives fakesink time to receive its first buffer, by
  // which point the pads have negotiated the caps checked further down. The unlinked srtsink never
  // gets a buffer, which is why it is set to async=false: otherwise it would hold the state change
  // until the 10 second limit.
  gst_element_get_state(pl.p, nullptr, nullptr, 10 * GST_SECOND);
  Json d = oc::describe_pipeline(pl.p);
  EXPECT_EQ(d["pipeline"], "describe-me");
  ASSERT_TRUE(d["dot"].is_string());
  EXPECT_NE(d["dot"].get<std::string>().find("digraph"), std::string::npos);
  // The passphrase was given twice, inside the URI and as a property of its own. Searching the
  // whole dump covers both, along with the dot graph text.
  EXPECT_EQ(d.dump().find("topsecret123"), std::string::npos) << "passphrase leaked";

  const Json* q = find_named(d["elements"], "q");
  ASSERT_TRUE(q);
  EXPECT_EQ((*q)["factory"], "queue");
  EXPECT_EQ((*q)["state"], "Paused");
  const Json* leaky = find_named((*q)["properties"], "leaky");
  ASSERT_TRUE(leaky);
  EXPECT_EQ((*leaky)["value"], "downstream");
  EXPECT_EQ((*leaky)["writable"], true);
  EXPECT_EQ((*leaky)["constructOnly"], false);
  const Json* sink_pad = find_named((*q)["pads"], "sink");
  ASSERT_TRUE(sink_pad);
  EXPECT_EQ((*sink_pad)["direction"], "Sink");
  // Caps are in GStreamer's serialised form with the type spelled out, so the width=64 of the
  // launch line is looked for as width=(int)64.
  EXPECT_NE((*sink_pad)["caps"].get<std::string>().find("width=(int)64"), std::string::npos);
  const Json* src_pad = find_named((*q)["pads"], "src");
  ASSERT_TRUE(src_pad);
  EXPECT_EQ((*src_pad)["peerElement"], "fs");
  EXPECT_EQ((*src_pad)["peerPad"], "sink");

  const Json* out = find_named(d["elements"], "out");
  ASSERT_TRUE(out);
  const Json* uri = find_named((*out)["properties"], "uri");
  ASSERT_TRUE(uri);
  EXPECT_NE((*uri)["value"].get<std::string>().find("passphrase=***"), std::string::npos) << (*uri)["value"];
  // Some properties are left out of the description altogether: stats here, and the capsfilter's
  // caps below.
  EXPECT_FALSE(find_named((*out)["properties"], "stats"));
  // Generated names count up per element type over the life of the process. This lookup tolerates
  // another number, but the videotestsrc0 lookup further down needs this pipeline to hold the
  // first unnamed videotestsrc of the process.
  const Json* caps_el = find_named(d["elements"], "capsfilter0");
  if (caps_el) {
    EXPECT_FALSE(find_named((*caps_el)["properties"], "caps"));
  }
  const Json* src_pads = find_named(d["elements"], "videotestsrc0");
  ASSERT_TRUE(src_pads);
  EXPECT_EQ(find_named((*src_pads)["pads"], "src")->value("peerElement", ""), "capsfilter0");
}

TEST(Introspection, PropertyValuesAsJson) {
  zentor::testing::ensure_gst();
  GstElement* q = gst_element_factory_make("queue", nullptr);
  GstElement* cf = gst_element_factory_make("capsfilter", nullptr);
  // Reads one property through value_to_json. The GValue is initialised with the property's own
  // type, so GLib copies the value unconverted and the JSON form depends on the real type. The
  // name must be a property the element has.
  auto read = [](GstElement* e, const char* name) {
    GParamSpec* ps = g_object_class_find_property(G_OBJECT_GET_CLASS(e), name);
    GValue v = G_VALUE_INIT;
    g_value_init(&v, G_PARAM_SPEC_VALUE_TYPE(ps));
    g_object_get_property(G_OBJECT(e), name, &v);
    Json j = oc::value_to_json(&v);
    g_value_unset(&v);
    return j;
  };
  EXPECT_EQ(read(q, "max-size-buffers"), 200);
  // Times are plain nanosecond integers: the queue's default of one second reads as 1000000000.
  EXPECT_EQ(read(q, "max-size-time"), 1000000000);
  EXPECT_EQ(read(q, "silent"), false);
  // An enum is reported by its short name, not its number.
  EXPECT_EQ(read(q, "leaky"), "no");
  EXPECT_EQ(read(q, "min-threshold-time"), 0);
  // Caps are not spelled out; the value is just the type name in angle brackets.
  EXPECT_EQ(read(cf, "caps"), "<GstCaps>");
  gst_object_unref(q);
  gst_object_unref(cf);
}

TEST(Introspection, OverrideDescriptionsAreCheckedAgainstTheAllowlist) {
  zentor::testing::ensure_gst();
  // The exact count is pinned, so adding or dropping an allowlist entry has to be matched here.
  EXPECT_EQ(oc::override_allowlist().size(), 54u);
  EXPECT_TRUE(oc::validate_override_pipeline("videotestsrc ! x264enc ! fakesink").ok());
  EXPECT_TRUE(oc::validate_override_pipeline("videotestsrc ! queue ! tee name=t t. ! fakesink t. ! fakesink").ok());
  auto refused = oc::validate_override_pipeline("videotestsrc ! x264enc ! filesink location=/tmp/x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().full_text(), "override element not allowed: filesink");
  // The bin in parentheses parses, so the refusal has to come from the allowlist check. Which
  // element gets named is left open, hence the search for the message without a name.
  auto nested = oc::validate_override_pipeline("videotestsrc ! bin. ( queue ! jpegenc ) ! fakesink");
  ASSERT_FALSE(nested.ok());
  EXPECT_NE(nested.error().full_text().find("override element not allowed: "), std::string::npos);
  auto broken = oc::validate_override_pipeline("videotestsrc ! ! fakesink");
  ASSERT_FALSE(broken.ok());
  // rfind with position 0 is a starts-with test. What follows the prefix is the parser's own
  // wording and is not pinned.
  EXPECT_EQ(broken.error().full_text().rfind("override pipeline failed to parse: ", 0), 0u)
      << broken.error().full_text();
  auto unknown = oc::validate_override_pipeline("nosuchelement ! fakesink");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().full_text().rfind("override pipeline failed to parse: ", 0), 0u);
}

TEST(Introspection, LiveEditsReportEachEditOnItsOwn) {
  Pipeline pl(
      "videotestsrc is-live=true ! capsfilter name=cf caps=video/x-raw,width=64,height=48 ! queue name=q ! "
      "x264enc name=enc bitrate=500 ! fakesink name=fs");
  ASSERT_TRUE(pl.p);
  gst_element_set_state(pl.p, GST_STATE_PLAYING);
  // Each edit is an element name, a property name and the new value as text. Good and bad edits
  // are mixed on purpose, to show that a refused one does not stop those after it.
  auto results = oc::set_element_property(
      pl.p, {{"q", "leaky", "downstream"},
             {"nobody", "leaky", "upstream"},
             {"enc", "bitrate", "abc"},
             {"enc", "bitrate", "700"},
             {"q", "nonsense", "1"},
             {"q", "current-level-buffers", "1"},
             {"cf", "caps", "video/x-raw,width=32,height=24"},
             {"enc", "bitrate", "99999999999"}});
  ASSERT_EQ(results.size(), 8u);
  // Whole objects are compared here, so an extra key fails too: a successful edit carries no
  // error, and one for a missing element has neither constructOnly nor old and new values.
  EXPECT_EQ(results[0], (Json{{"changed", true}, {"constructOnly", false}, {"element", "q"}, {"new", "downstream"},
                              {"old", "no"}, {"property", "leaky"}}));
  EXPECT_EQ(results[1], (Json{{"changed", false}, {"element", "nobody"}, {"error", "element not found"},
                              {"property", "leaky"}}));
  EXPECT_EQ(results[2]["error"], "value rejected by element (type/range mismatch)");
  // The old value is still 500, which shows that the refused "abc" before it left the bitrate
  // alone.
  EXPECT_EQ(results[3]["old"], 500);
  EXPECT_EQ(results[3]["new"], 700);
  EXPECT_EQ(results[3]["changed"], true);
  EXPECT_EQ(results[4]["error"], "no such property");
  EXPECT_EQ(results[5]["error"], "not writable");
  // For caps, changed is null, neither true nor false; the old value is only the type placeholder,
  // which gives nothing to compare.
  EXPECT_TRUE(results[6]["changed"].is_null());
  EXPECT_EQ(results[6]["old"], "<GstCaps>");
  EXPECT_EQ(results[7]["error"], "value rejected by element (type/range mismatch)");
  GstElement* enc = gst_bin_get_by_name(GST_BIN(pl.p), "enc");
  // Reads the encoder itself rather than the report. The last edit asked for 99999999999, more
  // than the 4294967295 a guint can hold, so the accepted 700 must still stand.
  guint bitrate = 0;
  g_object_get(enc, "bitrate", &bitrate, nullptr);
  EXPECT_EQ(bitrate, 700u);
  gst_object_unref(enc);
}

TEST(Introspection, PassphraseMasking) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A value ends at an ampersand or a space, so "x y" becomes "*** y", and an empty value stays
  // empty. The name matches in either case and keeps its spelling: %70 is "p" and %50 is "P", so
  // those names match, while the cut-off escape in "pass%7" does not. The word passphrase standing
  // as the value of streamid is left as it is.
  const Case cases[] = {
      {"srt://h:1?passphrase=abc&latency=5", "srt://h:1?passphrase=***&latency=5"},
      {"srt://h:1?latency=5&Passphrase=abc", "srt://h:1?latency=5&Passphrase=***"},
      {"uri=\"srt://h:1?passphrase=x y\"", "uri=\"srt://h:1?passphrase=*** y\""},
      {"srt://h:1?passphrase=", "srt://h:1?passphrase="},
      {"no secrets here", "no secrets here"},
      {"a passphrase=1 and passphrase=2", "a passphrase=*** and passphrase=***"},
      // A URL parser takes percent-escaped names too.
      {"srt://h:1?pass%70hrase=abc&latency=5", "srt://h:1?pass%70hrase=***&latency=5"},
      {"srt://h:1?%50ASSPHRASE=abc", "srt://h:1?%50ASSPHRASE=***"},
      {"srt://h:1?streamid=passphrase&x=1", "srt://h:1?streamid=passphrase&x=1"},
      {"srt://h:1?pass%7=abc", "srt://h:1?pass%7=abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(oc::mask_passphrases(c.in), c.out) << c.in;
}

}  // namespace
