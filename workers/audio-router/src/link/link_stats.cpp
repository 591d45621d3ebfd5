/*
 * Condenses the raw reports of a session's publisher and subscriber connections into one summary
 * with a JSON form, and into a single byte total for the health poller. Reports refer to each
 * other by id, so the network path is found by following the transport to its selected pair and on
 * to the two candidates. Figures that were not reported stay empty and mostly become null in the
 * JSON.
 */
#include "zentor_audio_router/link_stats.h"

#include <algorithm>

namespace zentor_audio_router::link {

namespace {

using Reports = std::vector<rtc::StatsReport>;

// Matches type and id together and returns the first hit. The pointer refers into `reports` and is
// valid as long as that list is unchanged.
template <typename T>
const T* find_by_id(const Reports& reports, const std::string& id) {
  for (const auto& r : reports) {
    if (const auto* t = std::get_if<T>(&r); t && t->id == id) return t;
  }
  return nullptr;
}

// The selected pair's chain within one peer connection's reports.
std::optional<std::pair<StatsPath, std::optional<double>>> selected(const Reports& reports) {
  const rtc::stats::Transport* transport = nullptr;
  for (const auto& r : reports) {
    // Takes the first transport that names a selected pair. If its pair or one of the candidates
    // is missing, the whole chain is given up instead of showing half a path.
    if (const auto* t = std::get_if<rtc::stats::Transport>(&r); t && !t->selected_pair_id.empty()) {
      transport = t;
      break;
    }
  }
  if (!transport) return std::nullopt;
  const auto* pair = find_by_id<rtc::stats::CandidatePair>(reports, transport->selected_pair_id);
  if (!pair) return std::nullopt;
  const auto* local = find_by_id<rtc::stats::LocalCandidate>(reports, pair->local_candidate_id);
  const auto* remote = find_by_id<rtc::stats::RemoteCandidate>(reports, pair->remote_candidate_id);
  if (!local || !remote) return std::nullopt;
  StatsPath path{LocalCand{local->candidate_type.value_or("unknown"), local->protocol, local->relay_protocol},
                 RemoteCand{remote->candidate_type.value_or("unknown"), remote->protocol, remote->address}};
  std::optional<double> rtt;
  // The report is in seconds: 0.045 becomes 45 ms.
  if (pair->current_round_trip_time) rtt = *pair->current_round_trip_time * 1000.0;
  return std::pair{std::move(path), rtt};
}

const char* reconnect_name(ReconnectKind k) { return k == ReconnectKind::Restart ? "restart" : "resume"; }

}  // namespace

// The path and round trip come from one connection, the publisher's if it has a complete chain and
// the subscriber's otherwise, while the counters add up both.
DebugStats debug_stats(const rtc::SessionStats& stats, const Counters& counters) {
  DebugStats s;
  s.pc = counters.single_pc ? "single" : "dual";
  auto chain = selected(stats.publisher);
  if (!chain) chain = selected(stats.subscriber);
  if (chain) {
    s.path = std::move(chain->first);
    s.rtt_ms = chain->second;
  }
  double delay = 0;
  std::uint64_t emitted = 0;
  for (const Reports* list : {&stats.publisher, &stats.subscriber}) {
    for (const auto& r : *list) {
      if (const auto* c = std::get_if<rtc::stats::LocalCandidate>(&r)) {
        if (c->candidate_type == "relay" && c->relay_protocol) s.turn.push_back(*c->relay_protocol);
      } else if (const auto* in = std::get_if<rtc::stats::InboundRtp>(&r); in && in->kind == "audio") {
        delay += in->jitter_buffer_delay;
        emitted += in->jitter_buffer_emitted_count;
        s.concealed_samples += in->concealed_samples;
        s.total_samples_received += in->total_samples_received;
        s.inserted_samples_for_deceleration += in->inserted_samples_for_deceleration;
        s.removed_samples_for_acceleration += in->removed_samples_for_acceleration;
      } else if (const auto* t = std::get_if<rtc::stats::Transport>(&r)) {
        s.bytes_in += t->bytes_received.value_or(0);
        s.bytes_out += t->bytes_sent.value_or(0);
      }
    }
  }
  // unique removes just neighbouring repeats, so the list is sorted first: udp, tls, udp becomes
  // tls, udp.
  std::sort(s.turn.begin(), s.turn.end());
  s.turn.erase(std::unique(s.turn.begin(), s.turn.end()), s.turn.end());
  // The delay is a running total in seconds over the emitted samples, so the quotient is the
  // average per sample: 19.2 s over 960 samples is 0.02 s, or 20 ms. With nothing emitted the
  // field stays empty, which avoids dividing by zero.
  if (emitted > 0) s.jitter_buffer_ms = delay / static_cast<double>(emitted) * 1000.0;
  s.reconnect = counters.last;
  s.reconnects = counters.reconnects;
  return s;
}

// Adds the bytes sent on all candidate pairs, not just the selected one. No pair at all gives an
// empty result, while pairs without traffic give 0; on_tick() leaves its previous value alone for
// the former and stores the latter.
std::optional<std::uint64_t> moved_bytes(const rtc::SessionStats& stats) {
  std::optional<std::uint64_t> sum;
  for (const Reports* list : {&stats.publisher, &stats.subscriber}) {
    for (const auto& r : *list) {
      if (const auto* p = std::get_if<rtc::stats::CandidatePair>(&r)) sum = sum.value_or(0) + p->bytes_sent.value_or(0);
    }
  }
  return sum;
}

namespace {
template <typename T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
}  // namespace

void to_json(nlohmann::json& j, const LocalCand& c) {
  j = {{"type", c.type}, {"protocol", or_null(c.protocol)}};
  // This key is left out when there is no relay protocol, whereas a missing protocol or address is
  // written as null.
  if (c.relay_protocol) j["relayProtocol"] = *c.relay_protocol;
}

void to_json(nlohmann::json& j, const RemoteCand& c) {
  j = {{"type", c.type}, {"protocol", or_null(c.protocol)}, {"address", or_null(c.address)}};
}

void to_json(nlohmann::json& j, const StatsPath& p) { j = {{"local", p.local}, {"remote", p.remote}}; }

// The conditionals wrap both sides in json because the two branches must have one common type.
void to_json(nlohmann::json& j, const DebugStats& s) {
  j = {{"pc", s.pc},
       {"path", s.path ? nlohmann::json(*s.path) : nlohmann::json(nullptr)},
       {"turn", s.turn},
       {"rttMs", or_null(s.rtt_ms)},
       {"jitterBufferMs", or_null(s.jitter_buffer_ms)},
       {"concealedSamples", s.concealed_samples},
       {"totalSamplesReceived", s.total_samples_received},
       {"insertedSamplesForDeceleration", s.inserted_samples_for_deceleration},
       {"removedSamplesForAcceleration", s.removed_samples_for_acceleration},
       {"bytesIn", s.bytes_in},
       {"bytesOut", s.bytes_out},
       {"reconnect", s.reconnect ? nlohmann::json(reconnect_name(*s.reconnect)) : nlohmann::json(nullptr)},
       {"reconnects", s.reconnects}};
}

}  // namespace zentor_audio_router::link
