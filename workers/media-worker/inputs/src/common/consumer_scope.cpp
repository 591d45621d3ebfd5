/*
 * Describes, edits and reads SRT statistics from a consumer's scope; an empty result means that
 * there was no scope to act on.
 */
#include "zentor/inputs/consumer_scope.h"

#include "zentor/outputs/introspection.h"

namespace zentor::inputs {

std::optional<Json> describe_scope(const std::optional<ConsumerScope>& scope) {
  if (!scope) return std::nullopt;
  return output_consumer::describe_pipeline(scope->pipeline.get());
}

std::optional<std::vector<Json>> override_scope(const std::optional<ConsumerScope>& scope,
                                                const std::vector<main::PropertyEdit>& edits) {
  if (!scope) return std::nullopt;
  return output_consumer::set_consumer_element_property(*scope, edits);
}

// A scope without an SRT sink also gives an empty result, so callers cannot tell the two cases
// apart.
std::optional<ndi::SrtSinkStats> srt_stats_of(const std::optional<ConsumerScope>& scope) {
  if (!scope || !scope->srt_sink) return std::nullopt;
  return ndi::read_srt_sink_stats(scope->srt_sink.get(), scope->added, scope->bitrate);
}

}  // namespace zentor::inputs
