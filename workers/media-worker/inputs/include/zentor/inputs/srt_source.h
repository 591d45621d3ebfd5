// SRT inputs: one GStreamer pipeline per distinct input that receives an MPEG
// transport stream over SRT, decodes it once and fans the decoded video and
// audio (and, for pass-through outputs, the coded stream) out to any number
// of output consumers. The first consumer command for an input creates it,
// later ones share it, and the last removal stops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/core/owners.h"
#include "zentor/core/result.h"

namespace zentor::srt_source {

// The identity of an input: "srcUrl" without its passphrase and empty query
// parameters, then "#", then "0" without a passphrase or a keyed one-way
// digest of the passphrase. It is the "sourceId" of replies and events, so
// it never holds the passphrase itself.
struct SrtSourceKey {
  std::string url;
  std::optional<std::string> passphrase;
  std::string key;
};
SrtSourceKey source_key(std::string_view src_url, const std::optional<std::string>& src_passphrase);

// The digest that stands for a passphrase in source keys: HMAC-SHA-256 under a
// random key of this process, 16 hex digits. Equal passphrases give equal
// digests within one worker; nothing can be learnt of the passphrase from it.
std::string passphrase_digest(std::string_view passphrase);

// Serialises the adds and removes of one input.
class PermitGuard {
 public:
  struct Permit;
  explicit PermitGuard(std::shared_ptr<Permit> p) : permit_(std::move(p)) {}
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  ~PermitGuard();

 private:
  std::shared_ptr<Permit> permit_;
};
using PermitPtr = std::unique_ptr<PermitGuard>;
// Waits at most 2 s for the key's permit.
Result<PermitPtr> acquire_lifecycle_permit(const std::string& key);

// Command handlers.
HandlerResult add_srt_consumer(const Params& p);
HandlerResult add_ndi_consumer(const Params& p);
HandlerResult add_decklink_sink_consumer(const Params& p);
HandlerResult add_vexor_rtp_consumer(const Params& p);
HandlerResult remove_consumer(const Params& p);
HandlerResult start_metadata_tap(const Params& p);
HandlerResult stop_metadata_tap(const Params& p);
HandlerResult source_rx_stats(const Params& p);
// "srt-consumer-stats": asks `lookups` in order (the SRT inputs' own first);
// {"consumerId", "notFound": true} when nobody knows the consumer.
HandlerResult srt_consumer_stats(const Params& p, const std::vector<main::StatsLookup>& lookups);

// The SRT inputs' own answer to "srt-consumer-stats", nothing when the
// consumer is not theirs.
std::optional<Json> consumer_stats(const std::string& consumer_id);

// The SRT step of "describe-pipeline" and "apply-pipeline-override".
std::optional<Json> describe_consumer_pipeline(const std::string& consumer_id);
std::optional<std::vector<Json>> apply_consumer_override(const std::string& consumer_id,
                                                         const std::vector<main::PropertyEdit>& edits);

// Stops every input (the worker's shutdown).
void cleanup_all_sources();

// What the registry holds, for tests and diagnostics.
struct SourceView {
  std::string id;
  std::uint64_t instance = 0;
  std::vector<std::string> consumers;
};
std::vector<SourceView> list_sources();

}  // namespace zentor::srt_source
