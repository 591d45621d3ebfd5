// Stopping pipelines and consumer branches without letting a stuck element
// hold up the command that asked, and without two threads ever bringing the
// same bin to NULL.
//
// - `Completion`: the one completion flag of every background stop: set
//   once, waited for with a bound by any number of threads.
// - The reaper: the process's threads that run stop jobs. A job that does
//   not finish within its limit keeps its thread; everything else is joined
//   at shutdown (`shutdown_reaper`).
// - `stop_pipeline`: a pipeline to NULL on the reaper, within a time limit.
//   It first waits for the branch teardowns still running inside that
//   pipeline (`note_branch_teardown`), so a consumer's teardown and its
//   source's stop never work on the same bin at once. A pipeline that does
//   not reach NULL is quarantined (kept, never touched again) until exit.
// - After a stop the heap's free memory goes back to the system.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zentor/core/result.h"

namespace zentor::lifecycle {

class Completion {
 public:
  Completion() : state_(std::make_shared<State>()) {}

  void set() const;
  bool is_set() const;
  // True when set, at once or within `limit`.
  bool wait_for(std::chrono::milliseconds limit) const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  bool same_as(const Completion& other) const { return state_ == other.state_; }

 private:
  struct State {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> state_;
};

// Runs `job` on a reaper thread; the completion is set when it returned.
// `label` names the job in the shutdown report of stuck jobs. The job may
// name its thread; the name goes back to "reaper" when it returns. Any
// background work that shutdown must account for runs here: a job that
// loops must end when its owner goes.
Completion reap(std::string label, std::function<void()> job);

// Hands the join of `thread` to the reaper (nothing when it is not
// joinable): for a thread the caller must not wait for, because the caller
// is that thread itself or the thread may be held up for a while. It stays
// accounted for until it has ended.
void join_on_reaper(std::string label, std::thread thread);

// Joins the reaper's threads, waiting at most `limit` for running jobs;
// logs the jobs that are still stuck (their threads are left to the
// process's exit). Later jobs run on a thread of their own, counted by
// reaper_busy() until they return, and ended by the process's exit.
void shutdown_reaper(std::chrono::milliseconds limit);

// Number of reaper jobs queued or running (for tests and the shutdown log).
std::size_t reaper_busy();

// Gives the heap's free memory back to the system, at most once per burst
// of stops (coalesced on the reaper).
void give_back_heap();

struct StopSpec {
  std::string what;  // first words of the error texts ("SRT source", ...)
  std::string tag;   // area tag of the quarantine log line ("[GEN]", ...)
  std::chrono::milliseconds limit{2000};
  // Runs on the reaper once the pipeline reached NULL (for example releasing
  // the DeckLink outputs inside it).
  std::function<void(GstElement*)> after_null;
  // Held until the pipeline reached NULL, or kept with a quarantined
  // pipeline (for example a lifecycle permit).
  std::shared_ptr<void> hold;
};

// Sets `pipeline` to NULL on the reaper, after the branch teardowns noted
// for it, and waits at most spec.limit for the whole. Errors: "<what>
// pipeline rejected NULL: state change failure", "<what> pipeline did not
// reach NULL: current=... pending=...", "<what> pipeline NULL transition
// exceeded <n> seconds" (or "<n> ms"). A pipeline that did not reach NULL
// is quarantined; one that takes longer than the limit is left to finish
// on the reaper, untouched by anyone else.
Result<void> stop_pipeline(GstElement* pipeline, StopSpec spec);

// A stop started without waiting: its completion, and its outcome once
// complete (the "exceeded" error while it runs).
class StopHandle {
 public:
  const Completion& done() const { return done_; }
  bool wait_until(std::chrono::steady_clock::time_point deadline) const { return done_.wait_until(deadline); }
  Result<void> result() const;
  struct Outcome;

 private:
  friend StopHandle stop_pipeline_in_background(GstElement*, StopSpec);
  Completion done_;
  std::shared_ptr<Outcome> outcome_;
  std::string what_;
  std::chrono::milliseconds limit_{0};
};
StopHandle stop_pipeline_in_background(GstElement* pipeline, StopSpec spec);

// Stops every entry of `taken` side by side: `start(entry)` starts one
// entry's stop and returns its handle; then all are awaited together, with
// one deadline `limit` from now. Each key beside its stop's outcome, in
// the table's order.
template <typename Table, typename Start>
std::vector<std::pair<typename Table::key_type, Result<void>>> stop_side_by_side(Table& taken, Start start,
                                                                               std::chrono::milliseconds limit) {
  std::vector<std::pair<typename Table::key_type, StopHandle>> stops;
  for (auto& [key, entry] : taken) stops.emplace_back(key, start(entry));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::pair<typename Table::key_type, Result<void>>> out;
  for (auto& [key, stop] : stops) {
    stop.wait_until(deadline);
    out.emplace_back(key, stop.result());
  }
  return out;
}

// A branch of `pipeline` being torn down: a later stop of the pipeline
// waits for `done` (within its limit) before it changes the pipeline's
// state. The note goes away once `done` is set.
void note_branch_teardown(GstElement* pipeline, const Completion& done);

// Keeps `element` (and `hold`) referenced until the process exits: an
// element that did not reach NULL is never freed or touched again.
void quarantine(GstElement* element, std::shared_ptr<void> hold);

// Number of quarantined elements.
std::size_t quarantined();

}  // namespace zentor::lifecycle
