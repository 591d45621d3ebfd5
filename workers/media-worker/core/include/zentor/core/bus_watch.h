// The worker's one bus reader: a GLib main context on a thread of its own
// that owns the buses of the pipelines it watches (a bus watch source per
// bus), and runs their periodic timers. Handlers run on that thread, one at
// a time; they must not block (log, emit an event, post work elsewhere).
// The thread is joined at shutdown.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zentor::lifecycle {

// An error or warning message, read.
struct BusProblem {
  bool error = true;         // false: a warning
  std::string from;          // name of the posting object ("" when none)
  std::string message;
  std::string debug;
};

// The problem a message carries, when it is an error or a warning.
std::optional<BusProblem> read_problem(GstMessage* msg);

// The error messages waiting on the bus of a pipeline that has no watch
// yet (taken off the bus), each as "<posting object>: <message>", for the
// causes of a failed start.
std::vector<std::string> queued_errors(GstElement* pipeline);

// Ends its watch or timer when destroyed (or on reset()). After that the
// handler is not called again once a call in progress has returned.
class Watch {
 public:
  Watch() = default;
  ~Watch() { reset(); }
  Watch(Watch&& o) noexcept : source_(o.source_) { o.source_ = nullptr; }
  Watch& operator=(Watch&& o) noexcept {
    if (this != &o) {
      reset();
      source_ = o.source_;
      o.source_ = nullptr;
    }
    return *this;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  void reset();
  explicit operator bool() const { return source_ != nullptr; }

 private:
  friend Watch watch_bus(GstElement*, std::function<void(GstMessage*)>);
  friend Watch every(std::chrono::milliseconds, std::function<bool()>);
  explicit Watch(GSource* s) : source_(s) {}
  GSource* source_ = nullptr;
};

// Calls `handler` for every message on the bus of `pipeline`. An empty
// watch when the pipeline has no bus.
Watch watch_bus(GstElement* pipeline, std::function<void(GstMessage*)> handler);

// Calls `problem` for the errors (and warnings) on the bus of `pipeline`,
// the usual shape of a family's bus reader.
Watch watch_problems(GstElement* pipeline, std::function<void(const BusProblem&)> problem);

// A bus reader for a family with no error events of its own: each error
// on the bus of `pipeline` is logged as "<area> <id> bus error from
// <element>: <message> (debug: <debug>)"; warnings are left to the log.
Watch log_bus_errors(GstElement* pipeline, std::string area, std::string id);

// Calls `tick` every `period` on the watch thread until it returns false or
// the watch ends.
Watch every(std::chrono::milliseconds period, std::function<bool()> tick);

// The same with no handle: the timer ends when `tick` returns false (or
// with the watch thread). For work that ends by itself, such as a poller
// that stops once its record is gone, or a single delayed check.
void every_while(std::chrono::milliseconds period, std::function<bool()> tick);

// Quits the watch thread and joins it (at most `limit`); a thread stuck in
// a handler is logged and left to the process's exit. Later watches are
// created but never dispatched.
void shutdown_bus_watch(std::chrono::milliseconds limit);

}  // namespace zentor::lifecycle
