/*
 * Hands a pipeline to the lifecycle's bounded stop with a two-second limit, moving the caller's
 * texts, callback and hold into the stop request.
 */
#include "pipeline_stop.h"

#include "zentor/core/bounded_stop.h"

namespace zentor::inputs {

Result<void> stop_pipeline_bounded(GstElement* pipeline, BoundedStop how) {
  return lifecycle::stop_pipeline(pipeline, lifecycle::StopSpec{std::move(how.what), std::move(how.tag),
                                                                std::chrono::seconds(2), std::move(how.after_null),
                                                                std::move(how.hold)});
}

}  // namespace zentor::inputs
