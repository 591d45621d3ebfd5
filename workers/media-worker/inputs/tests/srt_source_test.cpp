// Source keys, the coded-colour readers, the colour event and the statistics
// readers of SRT inputs.
#include <glib/gstdio.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "srt_decode.h"
#include "srt_input_status.h"
#include "zentor/inputs/srt_colour.h"
#include "zentor/inputs/srt_source.h"
#include "zentor/inputs/srt_stats.h"

namespace ss = zentor::srt_source;
using zentor::Json;

namespace {

class GstEnv : public ::testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
const auto* const kGstEnv = ::testing::AddGlobalTestEnvironment(new GstEnv);

}  // namespace

TEST(SrtSourceKey, QueryCleanedAndPassphraseNeverInKey) {
  struct Case {
    const char* url;
    std::optional<std::string> pass;
    const char* url_part;  // the key's text before "#"
    bool has_passphrase;
  };
  const Case cases[] = {
      {"srt://host:9000?mode=caller&passphrase=abcdefghij", std::nullopt, "srt://host:9000?mode=caller", true},
      {"srt://host:9000?mode=caller", std::string("abcdefghij"), "srt://host:9000?mode=caller", true},
      {"srt://host:9000?passphrase=abcdefghij", std::nullopt, "srt://host:9000", true},
      {"srt://host:9000?&&mode=listener&", std::nullopt, "srt://host:9000?mode=listener", false},
      {"srt://host:9000", std::string(""), "srt://host:9000", false},
      {"srt://host:9000?", std::nullopt, "srt://host:9000", false},
      // Spellings the SRT elements still take as the passphrase.
      {"srt://host:9000?pass%70hrase=abcdefghij&mode=caller", std::nullopt, "srt://host:9000?mode=caller", true},
      {"srt://host:9000?mode=caller&PassPhrase=abcdefghij", std::nullopt, "srt://host:9000?mode=caller", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto k = ss::source_key(c.url, c.pass);
    EXPECT_EQ(k.url, c.url_part);
    EXPECT_EQ(k.passphrase.has_value(), c.has_passphrase);
    EXPECT_EQ(k.key.substr(0, k.key.rfind('#')), c.url_part);
    if (c.has_passphrase) {
      EXPECT_EQ(k.key.find("abcdefghij"), std::string::npos);
      EXPECT_EQ(k.key.size() - k.key.rfind('#') - 1, 16u);
    } else {
      EXPECT_EQ(k.key, std::string(c.url_part) + "#0");
    }
  }
  // The passphrase's place (URL or "srcPassphrase") does not change the input;
  // "srcPassphrase" wins over the URL's.
  EXPECT_EQ(ss::source_key("srt://h:1?mode=caller&passphrase=abcdefghij", std::nullopt).key,
            ss::source_key("srt://h:1?mode=caller", std::string("abcdefghij")).key);
  EXPECT_EQ(ss::source_key("srt://h:1?mode=caller&%70assphrase=abcdefghij", std::nullopt).key,
            ss::source_key("srt://h:1?mode=caller", std::string("abcdefghij")).key);
  EXPECT_EQ(ss::source_key("srt://h:1?passphrase=zzzzzzzzzz", std::string("abcdefghij")).key,
            ss::source_key("srt://h:1", std::string("abcdefghij")).key);
}

TEST(SrtSourceKey, PassphrasesOfEqualLengthMakeDifferentInputs) {
  auto a = ss::source_key("srt://h:1?mode=caller", std::string("secret-one-0001"));
  auto b = ss::source_key("srt://h:1?mode=caller", std::string("secret-two-0002"));
  ASSERT_EQ(std::string("secret-one-0001").size(), std::string("secret-two-0002").size());
  EXPECT_NE(a.key, b.key);
  EXPECT_EQ(ss::passphrase_digest("secret-one-0001"), ss::passphrase_digest("secret-one-0001"));
}

namespace {
std::vector<std::uint8_t> sei_144(std::uint16_t cll, std::uint16_t fall, std::uint8_t size = 4) {
  std::vector<std::uint8_t> v{144, size, std::uint8_t(cll >> 8), std::uint8_t(cll), std::uint8_t(fall >> 8),
                              std::uint8_t(fall)};
  while (v.size() < 2u + size) v.push_back(0);
  return v;
}
std::vector<std::uint8_t> sei_137(std::uint8_t size = 24) {
  std::vector<std::uint8_t> v{137, size};
  const std::uint16_t xy[8] = {13250, 34500, 7500, 3000, 34000, 16000, 15635, 16450};
  for (auto x : xy) {
    v.push_back(std::uint8_t(x >> 8));
    v.push_back(std::uint8_t(x));
  }
  for (std::uint32_t l : {10000000u, 50u}) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(std::uint8_t(l >> s));
  }
  v.resize(2u + size);
  return v;
}
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
}  // namespace

TEST(CodedColour, HdrSeiPayloads) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> rbsp;
    Json expect;
  };
  const Case cases[] = {
      {"light level", sei_144(1000, 400), Json{{"maxCll", 1000}, {"maxFall", 400}}},
      {"light level of size 5 is skipped", sei_144(1000, 400, 5), Json::object()},
      {"mastering display", sei_137(),
       Json{{"masteringDisplay", "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)"}}},
      {"mastering display of size 23 is skipped", sei_137(23), Json::object()},
      {"both, then trailing bits", cat({sei_137(), sei_144(1000, 400), {0x80}}),
       Json{{"masteringDisplay", "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,50)"},
            {"maxCll", 1000},
            {"maxFall", 400}}},
      {"starts with 0x80", cat({{0x80}, sei_144(1000, 400)}), Json::object()},
      {"payload longer than the data", {144, 10, 1, 2}, Json::object()},
      {"type across 0xFF bytes", cat({{0xFF, 0x00, 1, 9}, sei_144(7, 8)}), Json{{"maxCll", 7}, {"maxFall", 8}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json sei = Json::object();
    ss::read_hdr_sei(c.rbsp, sei);
    EXPECT_EQ(sei, c.expect);
  }
}

TEST(CodedColour, SeiNalUnitsCollectIntoTheState) {
  // H.265 prefix SEI (type 39) and H.264 SEI (type 6) with an emulation
  // prevention byte inside the payload: 0x00 0x00 0x03 0x01 -> 0x00 0x00 0x01.
  std::vector<std::uint8_t> h265{0, 0, 0, 1, 39 << 1, 1, 144, 4, 0x00, 0x00, 0x03, 0x01, 0x00, 0x02, 0x80};
  ss::CodedColourState st;
  ss::read_coded_colour_description(ss::CodedCodec::H265, h265, st);
  ASSERT_TRUE(st.sei);
  EXPECT_EQ(*st.sei, (Json{{"maxCll", 0}, {"maxFall", 0x0100}}));

  auto h264 = cat({{0, 0, 1, 6}, sei_137(), {0x80}});
  ss::read_coded_colour_description(ss::CodedCodec::H264, h264, st);
  EXPECT_EQ(st.sei->size(), 3u) << "values of later SEI are added to the earlier ones";
  EXPECT_FALSE(st.vui);
}

TEST(CodedColour, EventShape) {
  ss::CodedColourState st;
  st.caps = "video/x-h264, stream-format=(string)byte-stream";
  st.video_caps = "video/x-raw, format=(string)I420";
  st.vui = Json{{"colourPrimaries", 9}};
  Json ev = ss::colour_event_json(st, "srt://h:1#0", 3, 2, "present", 1234);
  EXPECT_EQ(ev["caps"], (Json{{"caps", "video/x-h264, stream-format=(string)byte-stream"}}));
  EXPECT_EQ(ev["videoCaps"], "video/x-raw, format=(string)I420");
  EXPECT_EQ(ev["sei"], nullptr);
  EXPECT_EQ(ev["type"], "srt-colour-metadata");
  EXPECT_EQ(ev["sourceInstance"], 3);
  EXPECT_EQ(ev["generation"], 2);
  EXPECT_EQ(ev.dump().rfind("{\"caps\":", 0), 0u) << "keys come out sorted";
  Json empty = ss::colour_event_json({}, "k", 1, 1, "pending", 0);
  EXPECT_EQ(empty["caps"], nullptr);
  EXPECT_EQ(empty["vui"], nullptr);
}

namespace {
enum class Callers { None, GstArray, GlibArray };

// A statistics structure whose "callers" holds `entries` (a structure text,
// or a plain string when it does not parse as one) in the given array type.
GstStructure* stats_with(Callers kind, std::vector<std::string> entries, const char* rest) {
  GstStructure* s = gst_structure_from_string(rest, nullptr);
  EXPECT_NE(s, nullptr) << rest;
  if (!s || kind == Callers::None) return s;
  GValue arr = G_VALUE_INIT;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GValueArray* garr = g_value_array_new(0);
  if (kind == Callers::GstArray) gst_value_array_init(&arr, 0);
  for (const auto& e : entries) {
    GValue v = G_VALUE_INIT;
    if (GstStructure* inner = gst_structure_from_string(e.c_str(), nullptr)) {
      g_value_init(&v, GST_TYPE_STRUCTURE);
      g_value_take_boxed(&v, inner);
    } else {
      g_value_init(&v, G_TYPE_STRING);
      g_value_set_string(&v, e.c_str());
    }
    if (kind == Callers::GstArray) {
      gst_value_array_append_and_take_value(&arr, &v);
    } else {
      g_value_array_append(garr, &v);
      g_value_unset(&v);
    }
  }
  if (kind == Callers::GlibArray) {
    g_value_init(&arr, G_TYPE_VALUE_ARRAY);
    g_value_take_boxed(&arr, garr);
  } else {
    g_value_array_free(garr);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  gst_structure_take_value(s, "callers", &arr);
  return s;
}
}  // namespace

TEST(SrtStats, PeerTestAndCounters) {
  struct Case {
    const char* name;
    Callers kind;
    std::vector<std::string> callers;
    const char* rest;
    bool connected;
    std::uint64_t lost;
  };
  const Case cases[] = {
      {"top-level rtt", Callers::None, {}, "s, rtt-ms=(double)1.5, packets-sent-lost=(guint64)4;", true, 4},
      {"caller with rtt (GLib array)", Callers::GlibArray, {"c, rtt-ms=(double)2.0;"}, "s;", true, 0},
      {"caller with rtt (GStreamer array)", Callers::GstArray, {"c, x=(int)1;", "c, rtt-ms=(double)2.0;"}, "s;", true,
       0},
      {"empty callers, drop total", Callers::GlibArray, {}, "s, send-drop-total=(guint64)9;", false, 9},
      {"callers of texts, signed loss", Callers::GstArray, {"text"}, "s, packets-sent-lost=(gint64)3;", false, 3},
      {"callers of another type", Callers::None, {}, "s, callers=(string)nope;", false, 0},
      // As GStreamer 1.22 writes them: a 32-bit count, and a listening
      // sink's figures per caller.
      {"32-bit loss of a calling sink", Callers::None, {}, "s, rtt-ms=(double)0.1, packets-sent-lost=(int)17;", true,
       17},
      {"loss of each caller of a listening sink", Callers::GlibArray,
       {"c, rtt-ms=(double)0.1, packets-sent-lost=(int)5;", "c, rtt-ms=(double)0.2, packets-sent-lost=(int)6;"},
       "s, bytes-sent-total=(guint64)100;", true, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GstStructure* s = stats_with(c.kind, c.callers, c.rest);
    if (!s) continue;
    EXPECT_EQ(zentor::srt_endpoint::srt_stats_connected(s), c.connected);
    EXPECT_EQ(zentor::ndi::packets_sent_lost(s), c.lost);
    gst_structure_free(s);
  }
  EXPECT_FALSE(zentor::srt_endpoint::srt_stats_connected(nullptr));
}

TEST(SrtStats, ConsumerStatsAsksInOrderAndAnswersNotFound) {
  std::vector<std::string> asked;
  auto lookup = [&](std::string name, bool knows) {
    return [&asked, name, knows](const std::string& id) -> std::optional<Json> {
      asked.push_back(name);
      if (!knows) return std::nullopt;
      return Json{{"consumerId", id}, {"from", name}};
    };
  };
  auto r = ss::srt_consumer_stats(Json{{"consumerId", "x"}}, {lookup("srt", false), lookup("ndi", true), lookup("dl", true)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["from"], "ndi");
  EXPECT_EQ(asked, (std::vector<std::string>{"srt", "ndi"}));

  r = ss::srt_consumer_stats(Json{{"consumerId", "y"}}, {lookup("srt", false)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Json{{"consumerId", "y"}, {"notFound", true}}));
  EXPECT_EQ(ss::srt_consumer_stats(Json::object(), {}).error().message, "Missing consumerId");

  Json other = zentor::ndi::consumer_stats_json("n1", zentor::ndi::SrtSinkStats{10, 20, 1, 0, true});
  EXPECT_EQ(other["fpsNum"], 0);
  EXPECT_EQ(other["fpsDen"], 1);
  EXPECT_EQ(other["tc"], nullptr);
  EXPECT_EQ(other["bytesSentTotal"], 20);
}

// ---- Decoding timing and the input's status ----

TEST(SrtDecode, TrailingZeroBytesBelongToNoNalUnit) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    Bytes data;
    std::size_t zeros;
  } cases[] = {
      {{0, 0, 0, 1, 0x65, 0x88, 0x80}, 0},
      {{0, 0, 0, 1, 0x65, 0x88, 0x80, 0}, 1},  // the next start code's first byte
      {{0, 0, 1, 0x41, 0x9A, 0, 0, 0}, 3},
      {{0, 0, 0}, 3},
      {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ss::trailing_zero_bytes(c.data), c.zeros);
}

TEST(SrtDecode, DriftFollowerKeepsThePicturesOnTheClock) {
  constexpr std::int64_t ms = 1'000'000, s = 1'000 * ms;
  // A 25 fps sender whose pictures arrive in bursts (up to 300 ms late) and
  // whose clock runs `ppm` parts per million slow, for `seconds`; from
  // `jump_at` on its timeline is `jump` later (a restart).
  std::vector<std::int64_t> arrivals;  // the clock when `run` kept each correction
  auto run = [&](std::int64_t ppm, int seconds, int jump_at = -1, std::int64_t jump = 0) {
    ss::ClockDriftFollower f;
    std::vector<std::int64_t> corrections;
    arrivals.clear();
    std::int64_t latest = 0;
    for (std::int64_t i = 0; i < seconds * 25; ++i) {
      const std::int64_t picture = i * 40 * ms;
      std::int64_t arrival = picture + picture * ppm / 1'000'000 + 50 * ms + (i * 7919 % 13) * 25 * ms;
      if (jump_at >= 0 && i >= jump_at * 25) arrival += jump;
      f.observe(arrival, picture);
      latest = std::max(latest, arrival);
      if (i % 25 == 0) {
        corrections.push_back(f.correction());
        arrivals.push_back(latest);
      }
    }
    return corrections;
  };
  // Jitter alone never moves the pictures.
  for (auto c : run(0, 120)) EXPECT_EQ(c, 0);
  // 100 ppm slow: after 200 s the pictures are 20 ms later on the clock;
  // the correction follows within one window's worth.
  auto slow = run(100, 200);
  EXPECT_NEAR(static_cast<double>(slow.back()), 19.0 * ms, 1.5 * ms);
  // 300 ppm fast, 100 s: 30 ms earlier, followed.
  auto fast = run(-300, 100);
  EXPECT_NEAR(static_cast<double>(fast.back()), -27.0 * ms, 3.5 * ms);
  // Never faster than a millisecond per second of the clock.
  auto big = run(5000, 60);
  EXPECT_GT(big.back(), 30 * ms);
  for (std::size_t i = 1; i < big.size(); ++i) {
    EXPECT_LE(big[i] - big[i - 1], (arrivals[i] - arrivals[i - 1]) / 1000 + 1);
  }
  // A restart three seconds later is a new timeline, not drift.
  for (auto c : run(0, 60, 30, 3 * s)) EXPECT_EQ(c, 0);
}

TEST(SrtDecode, DriftFollowerFollowsARetimingAfterABreakAtOnce) {
  constexpr std::int64_t ms = 1'000'000;
  // Bursty 25 fps arrivals; from picture `at` on, the pictures come
  // `shift` later on the clock than their running time says (the demuxer
  // re-timed them after lost data). Returns the correction `after` pictures
  // past the shift.
  auto run = [&](std::int64_t shift, bool marked, int at, int after) {
    ss::ClockDriftFollower f;
    for (int i = 0; i <= at + after; ++i) {
      const std::int64_t picture = i * 40 * ms;
      const std::int64_t arrival = picture + 50 * ms + (i * 7919 % 13) * 25 * ms + (i >= at ? shift : 0);
      f.observe(arrival, picture, marked && i == at);
    }
    return f.correction();
  };
  struct Case {
    std::int64_t shift;
    bool marked;
    int at;
    std::int64_t want;
  } cases[] = {
      {160 * ms, true, 300, 160 * ms},   // after the first window: followed at once
      {-90 * ms, true, 300, -90 * ms},   // earlier as well
      {160 * ms, true, 100, 160 * ms},   // before the first window ended: what came before is the reference
      {10 * ms, true, 300, 0},           // within the jitter of the earliest arrivals: left alone
      {160 * ms, false, 300, 0},         // no break: drift, slewed (at most a millisecond a second)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.shift / ms << " ms at " << c.at << (c.marked ? " after a break" : ""));
    const std::int64_t got = run(c.shift, c.marked, c.at, 50);  // two seconds later
    if (c.marked) {
      EXPECT_NEAR(static_cast<double>(got), static_cast<double>(c.want), 2.0 * ms);
    } else {
      EXPECT_LE(std::llabs(got), 2 * ms);
    }
  }
}

TEST(SrtDecode, LostDataKeepsTheDemuxerOnItsTimelineARestartStartsANewOne) {
  // A packet that starts a PES with the given 90 kHz timestamp, behind an
  // adaptation field of `stuffing` bytes.
  auto pes_packet = [](std::uint64_t pts, int stuffing = 0) {
    std::vector<std::uint8_t> p(188, 0xFF);
    p[0] = 0x47, p[1] = 0x41, p[2] = 0x00, p[3] = stuffing ? 0x30 : 0x10;
    std::size_t at = 4;
    if (stuffing) {
      p[4] = static_cast<std::uint8_t>(stuffing);
      p[5] = 0;
      at += 1 + stuffing;
    }
    const std::uint8_t head[] = {0, 0, 1, 0xE0, 0, 0, 0x80, 0x80, 5,
                                 static_cast<std::uint8_t>(0x21 | ((pts >> 29) & 0x0E)),
                                 static_cast<std::uint8_t>(pts >> 22),
                                 static_cast<std::uint8_t>(((pts >> 14) & 0xFE) | 1),
                                 static_cast<std::uint8_t>(pts >> 7),
                                 static_cast<std::uint8_t>(((pts << 1) & 0xFE) | 1)};
    std::copy(std::begin(head), std::end(head), p.begin() + static_cast<long>(at));
    return p;
  };
  auto continuation = [] {
    std::vector<std::uint8_t> p(188, 0);
    p[0] = 0x47, p[1] = 0x01, p[3] = 0x10;
    return p;
  };
  auto concat = [](std::vector<std::vector<std::uint8_t>> packets) {
    std::vector<std::uint8_t> out;
    for (auto& p : packets) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::uint64_t big = (std::uint64_t{1} << 33) - 90;
  EXPECT_EQ(ss::first_pes_pts(concat({continuation(), pes_packet(123456)})), 123456u);
  EXPECT_EQ(ss::first_pes_pts(concat({pes_packet(big, 7), pes_packet(5)})), big);
  EXPECT_EQ(ss::first_pes_pts(concat({continuation()})), std::nullopt);
  auto shifted = concat({pes_packet(42)});
  shifted.insert(shifted.begin(), 0x00);  // not packet-aligned
  EXPECT_EQ(ss::first_pes_pts(shifted), std::nullopt);
  auto table = pes_packet(1);
  table[4] = 0, table[5] = 0, table[6] = 0xB0;  // a PSI section, no PES
  EXPECT_EQ(ss::first_pes_pts(table), std::nullopt);

  constexpr GstClockTime ms = GST_MSECOND;
  const std::uint64_t wrap = std::uint64_t{1} << 33;
  const std::uint64_t base = big - 90 * 500;  // wraps 0.5 s in
  // One timeline: data after lost packets loses its discontinuity mark,
  // late (a burst) or early, across the 33-bit wrap; data without a PES
  // timestamp never carries one on.
  ss::DemuxInput in;
  EXPECT_TRUE(in.keep_discont(1000 * ms, true, base)) << "the first data starts the timeline";
  EXPECT_FALSE(in.keep_discont(1400 * ms, false, base + 90 * 400));
  EXPECT_FALSE(in.keep_discont(3900 * ms, true, (base + 90 * 800) % wrap)) << "a burst three seconds late";
  EXPECT_FALSE(in.keep_discont(2100 * ms, true, std::nullopt));
  EXPECT_FALSE(in.keep_discont(2150 * ms, false, (base + 90 * 1200) % wrap));
  // A sender restart starts its timestamps over: the mark goes on the first
  // data that shows it, also when the marked data had no timestamp.
  EXPECT_FALSE(in.keep_discont(9000 * ms, true, std::nullopt));
  EXPECT_TRUE(in.keep_discont(9010 * ms, false, 90 * 1000));
  EXPECT_FALSE(in.keep_discont(9100 * ms, true, 90 * 1100)) << "lost data in the new timeline";
  // Its clock runs fast: arrivals come earlier and earlier, an hour on.
  ss::DemuxInput fast;
  fast.keep_discont(0, true, 0);
  for (std::uint64_t s = 1; s <= 3600; ++s) {
    ASSERT_FALSE(fast.keep_discont(s * GST_SECOND - s * 2 * ms, true, (s * 90'000) % wrap)) << s << " s";
  }
}

TEST(SrtInputStatus, EventsOnlyWhenTheStateOrTheMessageChanges) {
  using ss::InputStatus;
  std::vector<Json> events;
  InputStatus st("srt://h:1#0", 7, [&](std::string line) { events.push_back(Json::parse(line)); });
  st.announce();
  const auto t0 = InputStatus::Clock::now();
  st.on_srt_message("Failed to authenticate: Incorrect passphrase. Trying to reconnect");
  st.on_srt_message("Failed to authenticate: Incorrect passphrase. Trying to reconnect");  // retried
  EXPECT_FALSE(st.snapshot().receiving);
  st.on_data(t0);
  st.on_data(t0 + std::chrono::milliseconds(40));
  EXPECT_TRUE(st.snapshot().receiving);
  st.check_stall(t0 + std::chrono::seconds(1));  // still within the stall time
  st.check_stall(t0 + std::chrono::seconds(3));
  EXPECT_EQ(st.snapshot().state, InputStatus::State::Disconnected);
  st.on_data(t0 + std::chrono::seconds(4));
  st.on_connection_removed();
  st.on_data(t0 + std::chrono::seconds(5));
  st.on_srt_message("Error on SRT socket: Unknown or erroneous. Trying to reconnect");  // the sender left
  // A text naming a URL reaches the host without its passphrase.
  st.on_srt_message("Failed to open srt://h:1?passphrase=hunter2hunter2");

  std::vector<std::string> seen;
  for (const auto& e : events) {
    EXPECT_EQ(e["type"], "srt-status");
    EXPECT_EQ(e["sourceId"], "srt://h:1#0");
    EXPECT_EQ(e["sourceInstance"], 7);
    seen.push_back(e["status"].get<std::string>() + (e["message"].is_string() ? ":" + e["message"].get<std::string>() : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting",
                                            "error:Failed to authenticate: Incorrect passphrase. Trying to reconnect",
                                            "connected", "disconnected", "connected", "disconnected", "connected",
                                            "disconnected:Error on SRT socket: Unknown or erroneous. Trying to reconnect",
                                            "disconnected:Failed to open srt://h:1?passphrase=***"}));
}

// An output falls behind when, three looks in a row, it encodes less than
// 90 % of what its input delivers, and catches up after three looks at 97 %
// or more; a look in between, or an input that delivers nothing, keeps the
// state and starts the count again.
TEST(SrtOutputRate, BehindAndCaughtUpEachReportedOnce) {
  struct Look {
    double encoded, input;
    std::optional<bool> change;
  };
  const std::vector<Look> looks = {
      {25, 25, std::nullopt},   {20, 25, std::nullopt},   {20, 25, std::nullopt},
      {24, 25, std::nullopt},   // 96 %: neither slow nor fast, the count restarts
      {20, 25, std::nullopt},   {20, 25, std::nullopt},   {0, 0, std::nullopt},  // nothing comes in
      {20, 25, std::nullopt},   {20, 25, std::nullopt},   {22, 25, true},        // 88 %, third in a row
      {10, 25, std::nullopt},   {29.97, 30, std::nullopt}, {25, 25, std::nullopt},
      {59.94, 59.94, false},    {59.94, 59.94, std::nullopt}, {12, 59.94, std::nullopt},
  };
  ss::RateWatch w;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(w.look(looks[i].encoded, looks[i].input), looks[i].change);
  }
  Json e = ss::consumer_rate_event("srt://:9000#0", 3, "out", true, 14.5678, 25.0);
  EXPECT_EQ(e, (Json{{"behind", true},
                     {"consumerId", "out"},
                     {"fpsEncoded", 14.57},
                     {"fpsInput", 25.0},
                     {"sourceId", "srt://:9000#0"},
                     {"sourceInstance", 3},
                     {"type", "srt-consumer-rate"}}));
}

// The audio stream that feeds the outputs is the first of the programme in
// PID order, read from the stream id the demuxer gives each stream, in
// whatever order the decoder exposes them.
TEST(SrtDecode, TheFirstAudioStreamInPidOrderFeedsTheOutputs) {
  auto pad_with_stream = [](const char* stream_id) {
    GstPad* pad = gst_pad_new("src", GST_PAD_SRC);
    gst_pad_set_active(pad, TRUE);
    if (stream_id) gst_pad_store_sticky_event(pad, gst_event_new_stream_start(stream_id));
    return pad;
  };
  struct Case {
    const char* stream_id;
    std::optional<unsigned> pid;
  };
  for (const Case c : {Case{"5d1e/00000101", 0x101}, Case{"a/b/0000abcd", 0xabcd}, Case{"5d1e/101", std::nullopt},
                       Case{"5d1e/0000010g", std::nullopt}, Case{"no-slash", std::nullopt}, Case{nullptr, std::nullopt}}) {
    SCOPED_TRACE(c.stream_id ? c.stream_id : "(none)");
    GstPad* pad = pad_with_stream(c.stream_id);
    EXPECT_EQ(ss::stream_pid(pad), c.pid);
    gst_object_unref(pad);
  }
  // The 5.1 track (PID 0x102) exposed first, the stereo one (0x101) next:
  // the stereo one takes over; in the other order the 5.1 one never does.
  EXPECT_TRUE(ss::audio_stream_comes_first(0x102, std::nullopt));
  EXPECT_TRUE(ss::audio_stream_comes_first(0x101, 0x102));
  EXPECT_FALSE(ss::audio_stream_comes_first(0x102, 0x101));
  EXPECT_FALSE(ss::audio_stream_comes_first(0x101, 0x101));
  EXPECT_FALSE(ss::audio_stream_comes_first(std::nullopt, 0x101)) << "a stream of unknown PID never displaces one";
}

namespace {

// A coded picture for the picture gate: a key frame or not, at `ms`.
GstBuffer* coded(bool key, int ms, std::size_t size = 16, bool discont = false) {
  GstBuffer* b = gst_buffer_new_allocate(nullptr, size, nullptr);
  GST_BUFFER_PTS(b) = static_cast<GstClockTime>(ms) * GST_MSECOND;
  if (!key) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DELTA_UNIT);
  if (discont) GST_BUFFER_FLAG_SET(b, GST_BUFFER_FLAG_DISCONT);
  return b;
}

// What the decoder got from the gate: timestamps in milliseconds, a
// negative one for a picture it may only catch up on.
struct DecoderInput {
  ss::PictureDemand::Gate gate;
  std::vector<int> got;
  bool feed(GstBuffer* b, bool wanted) {
    const bool pass = gate.on_picture(&b, wanted, [this](GstBuffer* held) {
      const int ms = static_cast<int>(GST_BUFFER_PTS(held) / GST_MSECOND);
      got.push_back(GST_BUFFER_FLAG_IS_SET(held, GST_BUFFER_FLAG_DECODE_ONLY) ? -ms : ms);
      gst_buffer_unref(held);
    });
    if (pass) got.push_back(static_cast<int>(GST_BUFFER_PTS(b) / GST_MSECOND));
    gst_buffer_unref(b);
    return pass;
  }
  bool shown(int ms) {
    GstBuffer* b = coded(false, ms);
    const bool s = gate.on_decoded(b);
    gst_buffer_unref(b);
    return s;
  }
};

}  // namespace

TEST(SrtDecode, WithoutOutputsTheDecoderGetsKeyFramesAndCatchesUpWhenOneAttaches) {
  DecoderInput d;
  // Nobody wants pictures: the key frame, and what follows it until its
  // own picture is out of the (reordering) decoder.
  EXPECT_TRUE(d.feed(coded(true, 0), false));
  EXPECT_TRUE(d.feed(coded(false, 40), false));
  EXPECT_TRUE(d.shown(0)) << "the keep-alive branch sees the key frame (its caps are read)";
  EXPECT_FALSE(d.feed(coded(false, 80), false));
  EXPECT_FALSE(d.feed(coded(false, 120), false));
  EXPECT_EQ(d.got, (std::vector<int>{0, 40}));

  // An output attaches: the held pictures go first, decoded only.
  EXPECT_TRUE(d.feed(coded(false, 160), true));
  EXPECT_EQ(d.got, (std::vector<int>{0, 40, -80, -120, 160}));
  // Out of the decoder: what it got for nobody and what it caught up on is
  // not shown, the live picture is.
  EXPECT_FALSE(d.shown(40));
  EXPECT_FALSE(d.shown(80));
  EXPECT_FALSE(d.shown(120));
  EXPECT_TRUE(d.shown(160));
  EXPECT_TRUE(d.shown(80)) << "each held picture is kept from the output once";

  // The last output leaves within a group of pictures: held again from the
  // next picture on, and caught up on when one comes back.
  EXPECT_FALSE(d.feed(coded(false, 200), false));
  EXPECT_TRUE(d.feed(coded(false, 240), true));
  EXPECT_EQ(d.got, (std::vector<int>{0, 40, -80, -120, 160, -200, 240}));

  // A key frame drops what was held: nothing before it is needed.
  d.got.clear();
  EXPECT_TRUE(d.feed(coded(true, 280), false));
  EXPECT_TRUE(d.shown(280));
  EXPECT_FALSE(d.feed(coded(false, 320), false));
  EXPECT_TRUE(d.feed(coded(true, 360), true));
  EXPECT_EQ(d.got, (std::vector<int>{280, 360}));
}

TEST(SrtDecode, ThePictureGateGivesUpWhenTooMuchIsHeldAndKeepsBreaks) {
  const std::size_t half = ss::PictureDemand::kMaxHeldBytes / 2 + 1;
  DecoderInput d;
  EXPECT_TRUE(d.feed(coded(true, 0), false));
  EXPECT_TRUE(d.shown(0));
  EXPECT_FALSE(d.feed(coded(false, 40, half), false));
  // More than the decoder may have to catch up on: it gets every picture
  // until the next key frame, the held ones first.
  EXPECT_TRUE(d.feed(coded(false, 80, half), false));
  EXPECT_TRUE(d.feed(coded(false, 120), false));
  EXPECT_EQ(d.got, (std::vector<int>{0, -40, 80, 120}));
  EXPECT_TRUE(d.feed(coded(true, 160), false));
  EXPECT_TRUE(d.shown(160));
  EXPECT_FALSE(d.feed(coded(false, 200), false)) << "held again after the next key frame";

  // A break among the pictures the decoder never got is still a break.
  EXPECT_FALSE(d.feed(coded(false, 240, 16, true), false));
  GstBuffer* key = coded(true, 280);
  EXPECT_TRUE(d.gate.on_picture(&key, false, [](GstBuffer* b) { gst_buffer_unref(b); }));
  EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(key, GST_BUFFER_FLAG_DISCONT));
  gst_buffer_unref(key);
}

TEST(SrtDecode, WithoutOutputsTheAudioDecoderGetsFramesOnlyUntilItsCapsAreKnown) {
  using Out = ss::SoundDemand::Gate::Out;
  ss::SoundDemand::Gate gate;
  bool discont = false;
  auto ms = [](int v) { return static_cast<GstClockTime>(v) * GST_MSECOND; };
  // A new stream: the decoder gets frames until it gave one out, wanted or not.
  EXPECT_TRUE(gate.on_frame(false, ms(0), &discont));
  EXPECT_TRUE(gate.on_frame(false, ms(21), &discont));
  EXPECT_FALSE(discont);
  EXPECT_EQ(gate.on_decoded(false, ms(0)), Out::kPass);
  EXPECT_FALSE(gate.on_frame(false, ms(43), &discont));
  EXPECT_FALSE(gate.on_frame(false, ms(64), &discont));

  // An output takes the sound: the live frame goes on as a break. What the
  // parser and the decoder still had from before the pause is dropped; the
  // live sound goes out behind the segment, once.
  EXPECT_TRUE(gate.on_frame(true, ms(5000), &discont));
  EXPECT_TRUE(discont);
  EXPECT_EQ(gate.on_decoded(true, ms(21)), Out::kDrop) << "held from before the pause";
  EXPECT_EQ(gate.on_decoded(false, ms(5000)), Out::kSegment);
  EXPECT_TRUE(gate.on_frame(true, ms(5021), &discont));
  EXPECT_FALSE(discont);
  EXPECT_EQ(gate.on_decoded(true, ms(5021)), Out::kPass) << "a break in the stream itself is filled as before";

  // Only a few frames can be held: a timeline that went back is not
  // dropped for long.
  EXPECT_FALSE(gate.on_frame(false, ms(5043), &discont));
  EXPECT_TRUE(gate.on_frame(true, ms(9000), &discont));
  for (int i = 0; i < ss::SoundDemand::Gate::kMaxStale; ++i) EXPECT_EQ(gate.on_decoded(false, ms(i * 21)), Out::kDrop);
  EXPECT_EQ(gate.on_decoded(false, ms(200)), Out::kSegment);

  // A decoder slow to give out its first frame gets a few, then one a
  // second, until it has.
  gate.on_new_stream();
  for (int t : {10000, 10021}) EXPECT_TRUE(gate.on_frame(false, ms(t), &discont)) << t;
  for (int t : {10043, 10800, 10999}) EXPECT_FALSE(gate.on_frame(false, ms(t), &discont)) << t;
  EXPECT_TRUE(gate.on_frame(false, ms(11021), &discont));
  EXPECT_FALSE(gate.on_frame(false, ms(11043), &discont));
  EXPECT_EQ(gate.on_decoded(false, ms(11021)), Out::kSegment);
  EXPECT_FALSE(gate.on_frame(false, ms(12100), &discont)) << "the caps are known";
  EXPECT_TRUE(gate.on_frame(true, ms(12121), &discont)) << "an output takes it";

  // New caps while nobody listens: frames until the decoder gave one out.
  // A new stream while the live sound is still to come: timestamps across
  // it say nothing, the break mark tells.
  EXPECT_FALSE(gate.on_frame(false, ms(9100), &discont));
  gate.on_new_stream();
  EXPECT_TRUE(gate.on_frame(false, ms(9121), &discont));
  EXPECT_TRUE(discont) << "frames were kept from the decoder before it";
  EXPECT_EQ(gate.on_decoded(false, ms(9121)), Out::kSegment);
  EXPECT_FALSE(gate.on_frame(false, ms(9143), &discont));
  gate.on_new_stream();
  EXPECT_TRUE(gate.on_frame(false, GST_CLOCK_TIME_NONE, &discont));
  EXPECT_EQ(gate.on_decoded(true, GST_CLOCK_TIME_NONE), Out::kSegment);
}

namespace {

// A transport stream made by ffmpeg: `seconds` of 160x90 H.264 at 25 fps
// and AAC at 48 kHz. Empty when it could not be
// made.
std::string make_clip(const std::string& dir, int seconds) {
  const std::string path = dir + "/clip.ts", secs = std::to_string(seconds);
  const std::string video = "testsrc2=size=160x90:rate=25:duration=" + secs,
                    audio = "sine=frequency=1000:sample_rate=48000:duration=" + secs;
  const gchar* argv[] = {"ffmpeg", "-hide_banner", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                         video.c_str(), "-f", "lavfi", "-i", audio.c_str(), "-c:v", "libx264", "-preset",
                         "ultrafast", "-c:a", "aac", "-f", "mpegts", path.c_str(), nullptr};
  gint status = -1;
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, nullptr) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    return {};
  }
  return path;
}

// The clip through "decodebin" set up as the input sets it up, its sound to
// a sink, counted: the frames the audio parser gave out, the frames the decoder
// gave out, and the decoded frames that left (with their timestamps, break
// marks and the segments before them).
struct DecodedClip {
  struct Frame {
    GstClockTime pts, duration;
    bool discont;
    int segments_before;  // segments since the previous frame
  };
  std::atomic<int> parsed{0}, decoded{0};
  std::vector<Frame> sound;
  int segments = 0;

  static GstPadProbeReturn count(GstPad*, GstPadProbeInfo*, gpointer counter) {
    ++*static_cast<std::atomic<int>*>(counter);
    return GST_PAD_PROBE_OK;
  }

  // `take_at`: the share of the clip after which an output takes the sound
  // (beyond 1: never). The clip is sent as a live sender sends it, in SRT
  // messages over its own duration.
  void run(const std::string& clip, double take_at, std::chrono::milliseconds duration) {
    gchar* data = nullptr;
    gsize size = 0;
    ASSERT_TRUE(g_file_get_contents(clip.c_str(), &data, &size, nullptr));
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    GstElement* decode = gst_element_factory_make("decodebin", nullptr);
    GstElement* tee = gst_element_factory_make("tee", nullptr);
    ASSERT_TRUE(pipeline && src && decode && tee);
    gst_object_ref_sink(tee);
    GstCaps* caps = gst_caps_from_string("video/mpegts,systemstream=true,packetsize=188");
    g_object_set(src, "caps", caps, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", TRUE, nullptr);
    gst_caps_unref(caps);
    gst_bin_add_many(GST_BIN(pipeline), src, decode, nullptr);
    ASSERT_TRUE(gst_element_link(src, decode));
    auto sound_demand = std::make_shared<ss::SoundDemand>();
    sound_demand->watch_tee(tee);
    ss::configure_decoder(decode, std::make_shared<ss::PictureDemand>(), sound_demand);
    g_signal_connect(decode, "deep-element-added", G_CALLBACK(+[](GstBin*, GstBin*, GstElement* e, gpointer d) {
                       auto& self = *static_cast<DecodedClip*>(d);
                       GstElementFactory* f = gst_element_get_factory(e);
                       const char* name = f ? GST_OBJECT_NAME(f) : "";
                       const bool parser = std::strcmp(name, "aacparse") == 0;
                       if (!parser && std::strcmp(name, "avdec_aac") != 0) return;
                       GstPad* pad = gst_element_get_static_pad(e, "src");
                       gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, count, parser ? &self.parsed : &self.decoded,
                                         nullptr);
                       gst_object_unref(pad);
                     }),
                     this);
    g_signal_connect(decode, "pad-added", G_CALLBACK(+[](GstElement* bin, GstPad* pad, gpointer d) {
                       GstCaps* caps = gst_pad_get_current_caps(pad);
                       const bool audio = caps && g_str_has_prefix(
                                                      gst_structure_get_name(gst_caps_get_structure(caps, 0)), "audio/");
                       if (caps) gst_caps_unref(caps);
                       GstElement* sink = gst_element_factory_make("fakesink", nullptr);
                       g_object_set(sink, "sync", FALSE, nullptr);
                       gst_bin_add(GST_BIN(GST_ELEMENT_PARENT(bin)), sink);
                       gst_element_sync_state_with_parent(sink);
                       GstPad* in = gst_element_get_static_pad(sink, "sink");
                       if (audio) {
                         gst_pad_add_probe(
                             in,
                             static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                          GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                             [](GstPad*, GstPadProbeInfo* info, gpointer d) {
                               auto& self = *static_cast<DecodedClip*>(d);
                               if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
                                 GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
                                 self.sound.push_back({GST_BUFFER_PTS(b), GST_BUFFER_DURATION(b),
                                                       GST_BUFFER_FLAG_IS_SET(b, GST_BUFFER_FLAG_DISCONT),
                                                       self.segments});
                                 self.segments = 0;
                               } else if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_SEGMENT) {
                                 ++self.segments;
                               }
                               return GST_PAD_PROBE_OK;
                             },
                             d, nullptr);
                       }
                       (void)gst_pad_link(pad, in);
                       gst_object_unref(in);
                     }),
                     this);
    ASSERT_NE(gst_element_set_state(pipeline, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    constexpr gsize kMessage = 7 * 188;
    const auto start = std::chrono::steady_clock::now();
    GstPad* taken = nullptr;
    for (gsize at = 0; at < size; at += kMessage) {
      if (!taken && static_cast<double>(at) >= take_at * static_cast<double>(size)) {
        taken = gst_element_request_pad_simple(tee, "src_%u");
      }
      const gsize n = std::min(kMessage, size - at);
      GstFlowReturn ret = GST_FLOW_OK;
      g_signal_emit_by_name(src, "push-buffer", gst_buffer_new_memdup(data + at, n), &ret);
      std::this_thread::sleep_until(start + duration * static_cast<double>(at + n) / static_cast<double>(size));
    }
    g_free(data);
    GstFlowReturn eos = GST_FLOW_OK;
    g_signal_emit_by_name(src, "end-of-stream", &eos);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) << "the clip plays to its end";
    if (msg) gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    if (taken) {
      gst_element_release_request_pad(tee, taken);
      gst_object_unref(taken);
    }
    gst_object_unref(tee);
  }
};

}  // namespace

// While nobody takes the sound, the demuxer's audio frames stop before the
// decoder's queue and parser, once the decoder gave out its first frame
// (the decoded caps are known: the decoder exposes its audio). When an
// output takes the sound, it gets it from the live frame on, marked as a
// break behind a fresh segment, and without holes from then on.
TEST(SrtDecode, SoundNobodyTakesStopsAtTheDemuxer) {
  gchar* dir = g_dir_make_tmp("srt-sound-XXXXXX", nullptr);
  ASSERT_NE(dir, nullptr);
  const std::string clip = make_clip(dir, 4);
  ASSERT_FALSE(clip.empty()) << "ffmpeg made no clip";

  DecodedClip all, none, half;
  using namespace std::chrono_literals;
  all.run(clip, 0, 4s);
  none.run(clip, 2, 4s);
  half.run(clip, 0.5, 4s);
  g_remove(clip.c_str());
  g_rmdir(dir);
  g_free(dir);

  const int frames = all.parsed.load();
  EXPECT_GT(frames, 4 * 48000 / 1024 - 10) << "every frame of a sound an output takes";
  EXPECT_GE(all.decoded.load(), frames - 2);

  ASSERT_FALSE(none.sound.empty()) << "the decoder gave out no sound: its caps are unknown";
  // Until the decoder's first frame is out everything passes: a busy
  // machine makes that later, never the whole clip.
  EXPECT_LT(none.parsed.load(), frames / 2) << "the parser got frames nobody takes";

  EXPECT_GT(half.parsed.load(), frames / 3) << "the sound an output takes reaches the parser";
  ASSERT_FALSE(half.sound.empty());
  auto resumed = std::find_if(half.sound.begin() + 1, half.sound.end(), [](const auto& f) { return f.discont; });
  ASSERT_NE(resumed, half.sound.end()) << "no break where the output took the sound";
  EXPECT_GE(resumed->segments_before, 1) << "the break goes out behind a fresh segment";
  EXPECT_GT(resumed->pts, (resumed - 1)->pts + GST_SECOND) << "the pause is not filled";
  for (auto f = resumed + 1; f != half.sound.end(); ++f) {
    EXPECT_FALSE(f->discont);
    EXPECT_LE(std::llabs(GstClockTimeDiff(f->pts) - GstClockTimeDiff((f - 1)->pts + (f - 1)->duration)),
              GST_MSECOND / 10)
        << "a hole or an overlap at " << f->pts;
  }
  EXPECT_GE(half.sound.end() - resumed, frames / 3);
}
