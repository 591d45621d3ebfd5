#include "pipeline_stop.h"

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "zentor/core/log.h"
#include "zentor/gst_owners.h"

namespace zentor::inputs {

namespace {

using namespace std::chrono_literals;

// Pipelines (and what came with them) of stops that never finished.
void quarantine(gst::ElementPtr pipeline, std::shared_ptr<void> hold) {
  static std::mutex mu;
  static std::vector<std::pair<gst::ElementPtr, std::shared_ptr<void>>> kept;
  std::lock_guard lock(mu);
  kept.emplace_back(std::move(pipeline), std::move(hold));
}

}  // namespace

Result<void> stop_pipeline_bounded(GstElement* pipeline, BoundedStop how) {
  if (!pipeline) return ok();
  auto answer = std::make_shared<std::promise<Result<void>>>();
  auto fut = answer->get_future();
  std::thread worker([owned = gst::ElementPtr(GST_ELEMENT(gst_object_ref(pipeline))), how = std::move(how),
                      answer]() mutable {
    GstElement* p = owned.get();
    Result<void> result;
    if (gst_element_set_state(p, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
      result = Error(fmt::format("{} pipeline rejected NULL: state change failure", how.what));
    } else {
      GstState cur = GST_STATE_VOID_PENDING, pend = GST_STATE_VOID_PENDING;
      gst_element_get_state(p, &cur, &pend, 1500 * GST_MSECOND);
      if (cur != GST_STATE_NULL) {
        result = Error(fmt::format("{} pipeline did not reach NULL: current={} pending={}", how.what,
                                   gst_element_state_get_name(cur), gst_element_state_get_name(pend)));
      }
    }
    if (result) {
      if (how.after_null) how.after_null(p);
      how.hold.reset();
      owned.reset();
    } else {
      log::linef("[native-worker] \u274c {} teardown failed; quarantining source pipeline until worker exit", how.tag);
      quarantine(std::move(owned), std::move(how.hold));
    }
    answer->set_value(std::move(result));
  });
  if (fut.wait_for(2s) != std::future_status::ready) {
    worker.detach();
    return Error(fmt::format("{} pipeline NULL transition exceeded 2 seconds", how.what));
  }
  worker.join();
  return fut.get();
}

}  // namespace zentor::inputs
