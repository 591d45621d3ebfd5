/*
 * Runs test picture senders, each a pipeline that encodes a generated pattern as H.264 and sends
 * it as RTP over UDP, held in one process-wide table by sender id. A create request is validated
 * into a configuration, built and started, and only then put in the table in place of a sender
 * with the same id. A stop request empties the table and stops what it held side by side. The
 * table's mutex guards the entries, while building and waiting for stops happen outside it.
 */
#include "zentor/files/testcard.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "zentor/core/bounded_stop.h"
#include "zentor/core/bus_watch.h"
#include "zentor/core/log.h"
#include "zentor/core/param_reader.h"
#include "zentor/core/session_table.h"
#include "zentor/encoding/encoders.h"
#include "zentor/encoding/pipeline.h"
#include "zentor/outputs/vexor_rtp_bin.h"

namespace zentor::testcard {

namespace {

using encoding::ElementPtr;
using encoding::pipeline::ElementSpec;

// Bounds the wait for one sender's stop, both when it is replaced and when all are stopped.
constexpr auto kStopLimit = std::chrono::seconds(2);

struct TestcardConfig {
  std::string host = "127.0.0.1";
  std::int32_t port = 0;
  // Holds the 32-bit pattern of the SSRC; values above INT32_MAX are stored as negative numbers
  // and cast back for the payloader.
  std::int32_t ssrc = 12345;
  std::string pattern = "smpte";
  std::int32_t width = 1280;
  std::int32_t height = 720;
  std::int32_t framerate = 30;
  std::int32_t bitrate_kbps = 2500;
  // Decides whether a repeated request is already satisfied. Being defaulted, it takes in any
  // field added to the struct later.
  bool operator==(const TestcardConfig&) const = default;
};

struct TestcardSender {
  ElementPtr pipeline;
  TestcardConfig config;
  lifecycle::Watch bus_watch;

  // Deleting the copies also leaves the type without a move, so a sender changes hands only
  // through its unique_ptr.
  TestcardSender() = default;
  TestcardSender(const TestcardSender&) = delete;
  TestcardSender& operator=(const TestcardSender&) = delete;
};

// Starts the bounded stop of a sender taken out of the table; the bus
// reader ends once the pipeline stopped.
lifecycle::StopHandle stop_sender(std::unique_ptr<TestcardSender> sender) {
  // The raw pointer is read before the move empties `sender`. Passing `held` along with the stop
  // keeps the pipeline and its bus watch alive while the background work runs.
  GstElement* pipeline = sender->pipeline.get();
  std::shared_ptr<TestcardSender> held(std::move(sender));
  return lifecycle::stop_pipeline_in_background(pipeline, {"test card", "[TESTCARD]", kStopLimit, {}, held});
}

using TestcardRegistry = lifecycle::SessionTable<TestcardSender>;

TestcardRegistry& registry() {
  static TestcardRegistry reg;
  return reg;
}

// An integer key that fits 32 bits and is at least `min`; absent: `dflt`.
Result<std::int32_t> int_key(const Params& p, const char* key, std::int32_t dflt, std::int64_t min) {
  auto v = params::opt_i64(p, key);
  if (!v) return v.error();
  if (!*v) return dflt;
  // The range is tested on the 64-bit value, before the cast could wrap it into something that
  // looks valid.
  if (**v < min || **v > INT32_MAX) return Error(fmt::format("Invalid {}: must be from {} to {}", key, min, INT32_MAX));
  return static_cast<std::int32_t>(**v);
}

Result<TestcardConfig> read_config(const Params& p) {
  TestcardConfig c;
  // The port first: a sender without a usable destination is refused before
  // anything else. (GStreamer would silently send to 5004 instead of a port
  // above 65535.)
  auto port = params::get_i64(p, "targetPort");
  if (!port || *port < 1 || *port > 65535) return Error("Invalid targetPort for testcard sender");
  c.port = static_cast<std::int32_t>(*port);
  auto host = params::opt_string(p, "targetHost");
  if (!host) return host.error();
  c.host = host->value_or(c.host);
  auto pattern = params::opt_string(p, "pattern");
  if (!pattern) return pattern.error();
  c.pattern = pattern->value_or(c.pattern);
  auto ssrc = params::opt_i64(p, "ssrc");
  if (!ssrc) return ssrc.error();
  if (*ssrc) {
    // Accepts both the signed and the unsigned spelling of a 32-bit number: 4294967295 is stored
    // as -1 and comes out as 4294967295 again in build_sender.
    if (**ssrc < INT32_MIN || **ssrc > UINT32_MAX) return Error("Invalid ssrc: must fit 32 bits");
    c.ssrc = static_cast<std::int32_t>(static_cast<std::uint32_t>(**ssrc));
  }
  struct Int {
    const char* key;
    std::int32_t* out;
  };
  // The minimum of 1 refuses a zero size, rate or bitrate here, before any element is created.
  for (Int i : {Int{"width", &c.width}, Int{"height", &c.height}, Int{"framerate", &c.framerate},
                Int{"bitrate", &c.bitrate_kbps}}) {
    auto v = int_key(p, i.key, *i.out, 1);
    if (!v) return v.error();
    *i.out = *v;
  }
  return c;
}

// Returns a pipeline that is already PLAYING. The host is resolved first, so a bad one fails
// before anything is built.
Result<ElementPtr> build_sender(const std::string& id, const TestcardConfig& c) {
  auto host = output_consumer::resolve_rtp_host(c.host, "targetHost");
  if (!host) return host.error();
  ElementPtr pipeline = encoding::adopt_element(gst_pipeline_new(("testcard_" + id).c_str()));
  std::vector<GstElement*> chain;
  // The pipeline holds the element after the add, so the chain can keep plain pointers. Their
  // order is the order of linking.
  auto add = [&](ElementPtr e) {
    GstElement* raw = e.get();
    gst_bin_add(GST_BIN(pipeline.get()), raw);
    chain.push_back(raw);
  };
  const ElementSpec head[] = {
      ElementSpec::new_("videotestsrc").with_string("pattern", c.pattern).with_bool("is-live", true),
      ElementSpec::new_("capsfilter")
          .with_string("caps", fmt::format("video/x-raw,width={},height={},framerate={}/1", c.width, c.height,
                                           c.framerate)),
      ElementSpec::new_("videoscale"),
  };
  for (const auto& spec : head) {
    auto e = encoding::pipeline::create_element(spec);
    if (!e) return e.error();
    add(std::move(*e));
  }
  // The encoder takes bits per second: 2500 becomes 2500000. Widening comes before the
  // multiplication, since a large bitrate times 1000 would overflow 32 bits.
  auto enc = encoding::create_video_encoder("low-latency-live", "h264",
                                            static_cast<std::uint64_t>(c.bitrate_kbps) * 1000, nullptr);
  if (!enc) return Error(fmt::format("Testcard encoder creation failed: {}", enc.error().full_text()));
  for (auto& e : enc->elements) add(std::move(e));
  // The config interval repeats the H.264 parameter sets every second, so a receiver that joins
  // late can start decoding. The sink does not wait on the clock, since the live source already
  // sets the pace.
  const ElementSpec tail[] = {
      ElementSpec::new_("rtph264pay")
          .with_int("config-interval", 1)
          .with_uint("pt", 96)
          .with_uint("ssrc", static_cast<std::uint32_t>(c.ssrc)),
      ElementSpec::new_("udpsink")
          .with_string("host", *host)
          .with_int("port", c.port)
          .with_bool("async", false)
          .with_bool("sync", false),
  };
  for (const auto& spec : tail) {
    auto e = encoding::pipeline::create_element(spec);
    if (!e) return e.error();
    add(std::move(*e));
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (!gst_element_link(chain[i - 1], chain[i])) {
      return Error(fmt::format("failed to link the test card chain: {} -> {}", GST_ELEMENT_NAME(chain[i - 1]),
                               GST_ELEMENT_NAME(chain[i])));
    }
  }
  if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    // The queued errors are collected before the stop, because a pipeline going to NULL flushes
    // its bus and the reason for the refusal would be lost.
    Error refused(fmt::format("test card {} refused PLAYING (state change failure)", id),
                  lifecycle::queued_errors(pipeline.get()));
    (void)lifecycle::stop_pipeline(pipeline.get(), {"test card", "[TESTCARD]", kStopLimit, {}, nullptr});
    return refused;
  }
  return pipeline;
}

}  // namespace

HandlerResult create_testcard_sender(const Params& p) {
  auto config = read_config(p);
  if (!config) return config.error();
  auto id = params::opt_string(p, "senderId");
  if (!id) return id.error();
  const std::string sender_id = id->value_or("testcard");

  // Claimed under the lock; the replaced sender's stop and the new build run
  // outside it; the new sender is stored under it again.
  auto& reg = registry();
  auto lock = reg.lock_unclaimed(sender_id);
  // An identical request leaves the running sender alone and reports "exists", so repeating a call
  // does not interrupt the picture.
  if (const TestcardSender* s = reg.find_locked(sender_id); s && s->config == *config) {
    return Json{{"status", "exists"}, {"videoPort", config->port}};
  }
  auto claim = reg.building.claim_locked(sender_id);
  lock.unlock();
  // The replacement is built before the sender it replaces stops: a refused
  // change (an unknown pattern, a host that does not resolve) leaves the
  // running card as it was.
  auto pipeline = build_sender(sender_id, *config);
  if (!pipeline) return pipeline.error();
  auto sender = std::make_unique<TestcardSender>();
  sender->bus_watch = lifecycle::log_bus_errors(pipeline->get(), "[TESTCARD]", sender_id);
  sender->pipeline = std::move(*pipeline);
  sender->config = *config;
  // Releasing the claim, taking out the old sender and storing the new one happen in one hold of
  // the lock, so no other holder sees the id missing in between.
  lock.lock();
  claim.release_locked();
  std::unique_ptr<TestcardSender> replaced = reg.take_locked(sender_id);
  if (auto r = reg.commit_locked(sender_id, std::move(sender)); !r) return r.error();
  lock.unlock();
  // The old card stops only after the new one is in the table, so both may send for a short time.
  // The wait is bounded, and the lock is already free.
  if (replaced) stop_sender(std::move(replaced)).wait_until(std::chrono::steady_clock::now() + kStopLimit);
  return Json{{"status", "started"}, {"videoPort", config->port}};
}

HandlerResult stop_testcards(const Params&) {
  TestcardRegistry::Entries taken;
  {
    auto& reg = registry();
    std::unique_lock lock(reg.mu);
    // A sender still being built is stopped with the others.
    taken = reg.take_all(lock);
  }
  // Counted before the stops move the senders out of the entries. An empty table gives a count of
  // 0 and is still a success.
  const std::size_t n = taken.size();
  // The answer comes once each stopped or its bound passed.
  lifecycle::stop_side_by_side(taken, [](std::unique_ptr<TestcardSender>& s) { return stop_sender(std::move(s)); },
                               kStopLimit);
  return Json{{"count", n}, {"status", "stopped"}};
}

// Returns copies made under the lock, so the list is a snapshot that may be out of date once the
// caller reads it.
std::vector<std::string> sender_ids() {
  auto& reg = registry();
  std::lock_guard lock(reg.mu);
  std::vector<std::string> out;
  for (const auto& [id, s] : reg.entries) out.push_back(id);
  return out;
}

}  // namespace zentor::testcard
