// Stopping a source pipeline without letting a stuck element hold up the
// command that asked: the lifecycle's bounded stop (the NULL transition on
// the reaper, after the consumer teardowns still running in the pipeline,
// waited for a bounded time; a pipeline that does not get there is kept,
// never freed nor set to NULL again, until the worker exits).
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>

#include "zentor/core/result.h"

namespace zentor::inputs {

struct BoundedStop {
  std::string what;  // "SRT source", "NDI source", ... : the first words of the error texts
  std::string tag;   // area tag of the quarantine log line
  // Runs on the stopping thread once the pipeline reached NULL (for example
  // releasing the DeckLink outputs inside it).
  std::function<void(GstElement*)> after_null;
  // Held until the pipeline reached NULL, or kept with a quarantined
  // pipeline (for example a lifecycle permit).
  std::shared_ptr<void> hold;
};

// Sets `pipeline` to NULL within 2 s. Errors: "<what> pipeline rejected NULL: ...", "<what> pipeline did not
// reach NULL: current=... pending=...", "<what> pipeline NULL transition
// exceeded 2 seconds".
Result<void> stop_pipeline_bounded(GstElement* pipeline, BoundedStop how);

}  // namespace zentor::inputs
