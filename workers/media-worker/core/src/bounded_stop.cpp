/*
 * Runs blocking teardown work on background threads, so that a caller waits a bounded time for it
 * or not at all. reap() queues a job for threads started on demand and returns a Completion that
 * is set once the job has ended. A pipeline stop is such a job: it waits for the noted branch
 * teardowns, takes the pipeline to NULL, then releases it or, on failure, keeps it in the
 * quarantine. The result travels in an outcome shared with the StopHandle, so the job can outlive
 * a caller that gave up. shutdown_reaper() drains the queue up to a limit.
 */
#include "zentor/core/bounded_stop.h"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <thread>

#include "zentor/core/log.h"
#include "zentor/frame_heap.h"
#include "zentor/gst_owners.h"

namespace zentor::lifecycle {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Completion -----------------------------------------------------------------------

void Completion::set() const {
  {
    // The flag changes under the lock, so a waiter cannot test it, miss the notification and then
    // sleep on.
    std::lock_guard lock(state_->mu);
    state_->done = true;
  }
  state_->cv.notify_all();
}

bool Completion::is_set() const {
  std::lock_guard lock(state_->mu);
  return state_->done;
}

// False means the deadline passed first; with a deadline already past, a completion that is set
// still gives true.
bool Completion::wait_until(Clock::time_point deadline) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->done; });
}

bool Completion::wait_for(std::chrono::milliseconds limit) const { return wait_until(Clock::now() + limit); }

// ---- The reaper -----------------------------------------------------------------------

namespace {

// A thread without work for this long leaves its loop; its list entry stays until the next reap()
// or the shutdown joins it.
constexpr auto kIdleKeep = 5s;

struct Job {
  std::string label;
  std::function<void()> body;
  Completion done;
};

// Guarded by the reaper's lock. The thread keeps a pointer to its own entry, which is why the
// entries live in a list: adding or erasing others does not move it.
struct Worker {
  std::thread thread;
  std::string label;  // of the job it runs; empty when idle
  Clock::time_point since;
  bool exited = false;
};

struct Reaper {
  std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable idle_cv;
  std::deque<Job> jobs;
  std::list<Worker> workers;
  std::size_t idle = 0;
  std::size_t running = 0;
  bool stopping = false;
};

// Never destroyed: threads that outlive the shutdown may still touch it.
Reaper& reaper() {
  static Reaper* r = new Reaper;
  return *r;
}

void run_job(Job& job) {
  try {
    job.body();
  } catch (const std::exception& e) {
    log::linef("[native-worker] \u26a0\ufe0f stop job {} failed: {}", job.label, e.what());
  } catch (...) {
    log::linef("[native-worker] \u26a0\ufe0f stop job {} failed", job.label);
  }
  // The body goes before the completion is set, so whatever it captured is released by the time a
  // waiter wakes.
  job.body = nullptr;
  job.done.set();
}

void worker_loop(Reaper* r, Worker* self) {
  pthread_setname_np(pthread_self(), "reaper");
  std::unique_lock lock(r->mu);
  for (;;) {
    if (r->jobs.empty()) {
      // The flag counts only once the queue is empty: jobs queued before the shutdown are still
      // taken by a thread that comes free.
      if (r->stopping) break;
      ++r->idle;
      const bool got = r->work_cv.wait_for(lock, kIdleKeep, [&] { return !r->jobs.empty() || r->stopping; });
      --r->idle;
      // Leaves after the idle time ran out, or when woken by the shutdown with nothing queued.
      if (!got || r->jobs.empty()) break;
    }
    Job job = std::move(r->jobs.front());
    r->jobs.pop_front();
    ++r->running;
    self->label = job.label;
    self->since = Clock::now();
    lock.unlock();
    run_job(job);
    // Restores the name in case the job renamed its thread.
    pthread_setname_np(pthread_self(), "reaper");
    lock.lock();
    self->label.clear();
    --r->running;
    r->idle_cv.notify_all();
  }
  // Last use of the entry: once the lock is released, another thread may erase it.
  self->exited = true;
  r->idle_cv.notify_all();
}

// Threads that left their loop, taken out of the list (under the lock) to
// be joined outside it.
std::vector<std::thread> take_exited(Reaper& r) {
  std::vector<std::thread> out;
  for (auto it = r.workers.begin(); it != r.workers.end();) {
    if (it->exited) {
      out.push_back(std::move(it->thread));
      it = r.workers.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

// Jobs started after the shutdown, each on a thread of its own.
std::atomic<std::size_t>& late_jobs() {
  static std::atomic<std::size_t> n{0};
  return n;
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

}  // namespace

Completion reap(std::string label, std::function<void()> body) {
  Reaper& r = reaper();
  Job job{std::move(label), std::move(body), Completion()};
  // Copied before the job is moved away; both copies share one state, so the caller sees what
  // run_job() sets.
  Completion done = job.done;
  std::vector<std::thread> finished;
  bool queued = false;
  {
    std::unique_lock lock(r.mu);
    finished = take_exited(r);
    if (!r.stopping) {
      r.jobs.push_back(std::move(job));
      queued = true;
      // An idle thread stays counted until it has woken and retaken the lock, so the queue length
      // is compared, not just whether someone is idle. With one idle thread, the first job gives 1
      // > 1, false, and wakes it; a second job arriving before it wakes gives 2 > 1 and starts a
      // new thread.
      if (r.jobs.size() > r.idle) {
        Worker& w = r.workers.emplace_back();
        try {
          // The new thread blocks on the lock held here, so its handle is stored in the entry
          // before the loop begins.
          w.thread = std::thread(worker_loop, &r, &w);
        } catch (const std::system_error&) {
          r.workers.pop_back();
          // The queued job waits for a running thread; with none at all it
          // runs here.
          if (r.workers.empty()) {
            // The lock was never released since the push, so the last job in the queue is still
            // this one.
            job = std::move(r.jobs.back());
            r.jobs.pop_back();
            queued = false;
          }
        }
      } else {
        r.work_cv.notify_one();
      }
    }
  }
  join_all(finished);
  if (!queued) {
    // After the shutdown (or with no thread to be had) the job runs on a
    // thread of its own, or here. Such a thread is counted as busy until
    // its job returned; the process's exit ends it.
    auto shared = std::make_shared<Job>(std::move(job));
    // Counted before the thread starts, so reaper_busy() has no gap in which the job is missed.
    late_jobs().fetch_add(1);
    try {
      std::thread([shared] {
        run_job(*shared);
        late_jobs().fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      run_job(*shared);
      late_jobs().fetch_sub(1);
    }
  }
  return done;
}

void join_on_reaper(std::string label, std::thread thread) {
  if (!thread.joinable()) return;
  // std::function needs a copyable callable and std::thread can only be moved, hence the shared
  // holder.
  auto held = std::make_shared<std::thread>(std::move(thread));
  reap(std::move(label), [held] { held->join(); });
}

// One deadline covers both waits: first for queued and running jobs to finish, then for the idle
// threads to leave. Time spent in the first is not available to the second.
void shutdown_reaper(std::chrono::milliseconds limit) {
  Reaper& r = reaper();
  const auto deadline = Clock::now() + limit;
  std::vector<std::thread> joinable;
  {
    std::unique_lock lock(r.mu);
    r.idle_cv.wait_until(lock, deadline, [&] { return r.jobs.empty() && r.running == 0; });
    r.stopping = true;
    r.work_cv.notify_all();
    for (auto& w : r.workers) {
      if (!w.label.empty()) {
        log::linef("[native-worker] \u26a0\ufe0f stop job {} still running after {} ms; left to the process exit", w.label,
                   std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - w.since).count());
      }
    }
    // Idle threads see the flag and leave at once; busy ones are stuck.
    r.idle_cv.wait_until(lock, deadline, [&] {
      for (const auto& w : r.workers) {
        if (!w.exited && w.label.empty()) return false;
      }
      return true;
    });
    joinable = take_exited(r);
    for (auto& w : r.workers) {
      // The entry stays in the list, and a later reap() may collect it once the thread exits;
      // join_all() skips it then, as it is no longer joinable.
      if (w.thread.joinable()) w.thread.detach();
    }
  }
  join_all(joinable);
}

std::size_t reaper_busy() {
  Reaper& r = reaper();
  std::lock_guard lock(r.mu);
  return r.jobs.size() + r.running + late_jobs().load();
}

// Merges requests: while one give-back is queued, further calls return at once.
void give_back_heap() {
  static std::atomic<bool> pending{false};
  if (pending.exchange(true)) return;
  reap("heap give-back", [] {
    // Cleared before the work, so memory freed while the give-back runs can still ask for another
    // one.
    pending.store(false);
    frame_heap::give_back();
  });
}

// ---- Quarantine and branch notes ----------------------------------------------------------

namespace {

// Holds a reference to each element plus the caller's hold, and nothing takes entries out again.
// The table is never destroyed, so static destruction at exit does not drop those references
// either.
struct Quarantine {
  std::mutex mu;
  std::vector<std::pair<gst::ElementPtr, std::shared_ptr<void>>> kept;
};
Quarantine& quarantine_table() {
  static Quarantine* q = new Quarantine;
  return *q;
}

// The pipeline pointer serves only as a lookup key: it is not dereferenced through this map and no
// reference is held for it.
struct BranchNotes {
  std::mutex mu;
  std::map<GstElement*, std::vector<Completion>> by_pipeline;
};
BranchNotes& branch_notes() {
  static BranchNotes* b = new BranchNotes;
  return *b;
}

std::vector<Completion> branches_of(GstElement* pipeline) {
  auto& b = branch_notes();
  std::lock_guard lock(b.mu);
  auto it = b.by_pipeline.find(pipeline);
  if (it == b.by_pipeline.end()) return {};
  std::erase_if(it->second, [](const Completion& c) { return c.is_set(); });
  // Returned as a copy, so the stop job waits on the branches without holding the notes' lock.
  std::vector<Completion> out = it->second;
  if (it->second.empty()) b.by_pipeline.erase(it);
  return out;
}

}  // namespace

struct StopHandle::Outcome {
  std::mutex mu;
  Result<void> result;
};

namespace {

using StopOutcome = StopHandle::Outcome;

std::string exceeded(const std::string& what, std::chrono::milliseconds limit) {
  // 5000 ms reads "5 seconds", while 1500 ms stays "1500 ms".
  const std::string span = limit.count() % 1000 == 0 ? fmt::format("{} seconds", limit.count() / 1000)
                                                     : fmt::format("{} ms", limit.count());
  return fmt::format("{} pipeline NULL transition exceeded {}", what, span);
}

Completion start_stop(GstElement* pipeline, StopSpec spec, std::shared_ptr<StopOutcome> outcome) {
  // The job's own reference keeps the pipeline alive after the caller has timed out and dropped
  // its own.
  auto owned = std::make_shared<gst::ElementPtr>(gst::ref_element(pipeline));
  auto spec_ptr = std::make_shared<StopSpec>(std::move(spec));
  const std::string label = fmt::format("{} {}", spec_ptr->what, GST_OBJECT_NAME(pipeline));
  return reap(label, [owned, spec_ptr, outcome] {
    StopSpec& how = *spec_ptr;
    GstElement* p = owned->get();
    // The limit runs from the start of the job, not from when it was queued.
    const auto deadline = Clock::now() + how.limit;
    // Branches still being torn down inside this pipeline go first: their
    // bins leave the pipeline before it changes state.
    for (const Completion& branch : branches_of(p)) {
      // The last quarter of the limit is kept for the state change: with 8 s, all branches
      // together get at most 6 s, leaving 2 s.
      if (!branch.wait_until(deadline - how.limit / 4)) {
        log::linef("[native-worker] \u26a0\ufe0f {} {} branch teardown still running; stopping the source anyway",
                   how.tag, GST_OBJECT_NAME(p));
      }
    }
    Result<void> result;
    if (gst_element_set_state(p, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
      result = Error(fmt::format("{} pipeline rejected NULL: state change failure", how.what));
    } else {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
      const GstClockTime wait = left.count() > 0 ? static_cast<GstClockTime>(left.count()) : 0;
      GstState cur = GST_STATE_VOID_PENDING, pend = GST_STATE_VOID_PENDING;
      // Waits at least 100 ms even when the deadline has passed, so a pipeline that is nearly down
      // is not reported as failed.
      gst_element_get_state(p, &cur, &pend, std::max<GstClockTime>(wait, 100 * GST_MSECOND));
      if (cur != GST_STATE_NULL) {
        result = Error(fmt::format("{} pipeline did not reach NULL: current={} pending={}", how.what,
                                   gst_element_state_get_name(cur), gst_element_state_get_name(pend)));
      }
    }
    if (result) {
      // Order matters: the callback runs on a pipeline in NULL while the hold is still alive, then
      // the hold and the job's reference go, and only then is the freed heap given back.
      if (how.after_null) how.after_null(p);
      how.hold.reset();
      owned->reset();
      give_back_heap();
    } else {
      log::linef("[native-worker] \u274c {} teardown failed; quarantining source pipeline until worker exit", how.tag);
      // The quarantine takes its own reference before the job drops this one, since GStreamer
      // elements must not be disposed of outside the NULL state.
      quarantine(p, std::move(how.hold));
      owned->reset();
    }
    if (outcome) {
      // Written inside the job body, thus before run_job() sets the completion; result() reads it
      // only after seeing that set.
      std::lock_guard lock(outcome->mu);
      outcome->result = std::move(result);
    }
  });
}

}  // namespace

void quarantine(GstElement* element, std::shared_ptr<void> hold) {
  if (!element) return;
  auto& q = quarantine_table();
  std::lock_guard lock(q.mu);
  q.kept.emplace_back(gst::ref_element(element), std::move(hold));
}

std::size_t quarantined() {
  auto& q = quarantine_table();
  std::lock_guard lock(q.mu);
  return q.kept.size();
}

// Call this before the pipeline's stop is requested: the stop job reads the notes once, at its
// start, and does not wait for later ones. Finished notes are dropped here too, so the list does
// not grow with each branch.
void note_branch_teardown(GstElement* pipeline, const Completion& done) {
  if (!pipeline || done.is_set()) return;
  auto& b = branch_notes();
  std::lock_guard lock(b.mu);
  auto& list = b.by_pipeline[pipeline];
  std::erase_if(list, [](const Completion& c) { return c.is_set(); });
  list.push_back(done);
}

Result<void> StopHandle::result() const {
  // A job still queued or running is reported as having exceeded the limit, even if asked early; a
  // later call can give the real result.
  if (!outcome_ || !done_.is_set()) return Error(exceeded(what_, limit_));
  std::lock_guard lock(outcome_->mu);
  return outcome_->result;
}

StopHandle stop_pipeline_in_background(GstElement* pipeline, StopSpec spec) {
  StopHandle h;
  h.what_ = spec.what;
  h.limit_ = spec.limit;
  h.outcome_ = std::make_shared<StopOutcome>();
  if (!pipeline) {
    // With no pipeline the handle is complete at once, and its untouched outcome reads as success.
    h.done_.set();
    return h;
  }
  h.done_ = start_stop(pipeline, std::move(spec), h.outcome_);
  return h;
}

Result<void> stop_pipeline(GstElement* pipeline, StopSpec spec) {
  if (!pipeline) return ok();
  const auto limit = spec.limit;
  StopHandle h = stop_pipeline_in_background(pipeline, std::move(spec));
  // The extra 100 ms leaves room for the minimum state wait in the job. On a timeout the caller
  // gets an error while the stop carries on in the background.
  h.wait_until(Clock::now() + limit + 100ms);
  return h.result();
}

}  // namespace zentor::lifecycle
