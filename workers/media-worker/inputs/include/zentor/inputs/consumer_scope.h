// What the introspection and statistics commands reach of one consumer of an
// NDI, AJA or DeckLink input: its source pipeline, its own bins and those of its
// neighbours, and its SRT sink with the figures its statistics need. Taken
// under the owner's table lock, used after it.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zentor/inputs/consumer_bins.h"
#include "zentor/core/owners.h"
#include "zentor/inputs/srt_stats.h"
#include "zentor/outputs/introspection.h"

namespace zentor::inputs {

// One consumer's parts as its owner records them.
struct ConsumerParts {
  std::vector<GstElement*> bins;
  GstElement* srt_sink = nullptr;
  std::chrono::steady_clock::time_point added;
  std::uint64_t bitrate = 0;
};

struct ConsumerScope : output_consumer::ConsumerScope {
  ElementPtr srt_sink;
  std::chrono::steady_clock::time_point added;
  std::uint64_t bitrate = 0;
};

// The scope of consumer `id` of `source` (with its pipeline and consumers),
// taken with the owner's lock held; `parts_of` reads a consumer record.
template <typename Source, typename PartsOf>
std::optional<ConsumerScope> consumer_scope_in(const Source* source, const std::string& id, PartsOf parts_of) {
  if (!source || !source->consumers.count(id)) return std::nullopt;
  ConsumerScope scope;
  scope.pipeline = ref_element(source->pipeline.get());
  for (const auto& [other_id, consumer] : source->consumers) {
    ConsumerParts parts = parts_of(consumer);
    auto& into = other_id == id ? scope.own : scope.others;
    for (GstElement* b : parts.bins) {
      if (b) into.push_back(ref_element(b));
    }
    if (other_id == id) {
      scope.srt_sink = ref_element(parts.srt_sink);
      scope.added = parts.added;
      scope.bitrate = parts.bitrate;
    }
  }
  return scope;
}

// Finds `id` in a table of sources (consumer index -> source key -> source).
template <typename Registry, typename PartsOf>
std::optional<ConsumerScope> find_consumer_scope(Registry& reg, const std::string& id, PartsOf parts_of) {
  std::lock_guard lock(reg.mu);
  auto idx = reg.consumer_index.find(id);
  if (idx == reg.consumer_index.end()) return std::nullopt;
  auto sit = reg.sources.find(idx->second);
  return consumer_scope_in(sit == reg.sources.end() ? nullptr : &*sit->second, id, parts_of);
}

// "describe-pipeline": the source pipeline of the consumer.
std::optional<Json> describe_scope(const std::optional<ConsumerScope>& scope);
// "apply-pipeline-override": the edits applied to the consumer's own
// elements and the source's, never to another consumer's.
std::optional<std::vector<Json>> override_scope(const std::optional<ConsumerScope>& scope,
                                                const std::vector<main::PropertyEdit>& edits);
// The figures of the consumer's SRT sink; nothing without one.
std::optional<ndi::SrtSinkStats> srt_stats_of(const std::optional<ConsumerScope>& scope);

}  // namespace zentor::inputs
