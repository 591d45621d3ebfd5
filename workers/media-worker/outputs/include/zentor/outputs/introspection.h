// Looking into a running pipeline and changing it: a JSON description of
// every element, the check of an override pipeline description against an
// allowlist of element factories, and live property edits.
#pragma once

#include <gst/gst.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zentor/core/command.h"
#include "zentor/core/owners.h"
#include "zentor/core/result.h"
#include "zentor/encoding/gst_owners.h"

namespace zentor::output_consumer {

// A property value as JSON: booleans, numbers and strings as themselves,
// enums and flags by their GStreamer serialisation, anything else as
// "<TypeName>".
Json value_to_json(const GValue* value);

// {"dot", "elements", "pipeline"}. Passphrases in property values and in
// the dot text are masked.
Json describe_pipeline(GstElement* pipeline);

// Where a consumer sits: the pipeline that carries it, its own bins and the
// bins of the other consumers of the same source, each a new reference.
struct ConsumerScope {
  encoding::ElementPtr pipeline;
  std::vector<encoding::ElementPtr> own;
  std::vector<encoding::ElementPtr> others;
};

// The "describe-pipeline" and "apply-pipeline-override" steps of a source
// owner. `find` gives the consumer's scope, or nothing when the owner does
// not know it; the owner takes its own lock only inside `find`, so the
// pipeline is read without it. An override reaches the consumer's own
// elements and the source's, never another consumer's.
using ScopeFinder = std::function<std::optional<ConsumerScope>(const std::string& consumer_id)>;
std::optional<Json> describe_consumer(const ScopeFinder& find, const std::string& consumer_id);
std::optional<std::vector<Json>> override_consumer(const ScopeFinder& find, const std::string& consumer_id,
                                                   const std::vector<main::PropertyEdit>& edits);

// Parses `description` as a bin and checks every element's factory against
// the allowlist.
Result<void> validate_override_pipeline(const std::string& description);

// The override allowlist, in its order.
const std::vector<std::string>& override_allowlist();

// Applies each edit in order; one result object per edit.
std::vector<Json> set_element_property(GstElement* pipeline, const std::vector<main::PropertyEdit>& edits);

// The same for the edits of one consumer of a source pipeline: a name is
// looked up inside the consumer's own bins first, then among the source's
// elements, never inside the bins of the source's other consumers.
// Consumers of one source build alike elements under alike names
// ("x264enc"), so an edit for one must never land on another.
std::vector<Json> set_consumer_element_property(const ConsumerScope& scope,
                                                const std::vector<main::PropertyEdit>& edits);

// A state as replies and logs name it: "VoidPending", "Null", "Ready",
// "Paused" or "Playing".
const char* state_name(GstState s);

// `text` with the value of every "passphrase=" (URL query parameter or
// property text, the name in any case or percent-encoding) replaced by
// "***", and every other secret `redact::mask_secrets` knows masked.
std::string mask_passphrases(std::string_view text);

}  // namespace zentor::output_consumer
