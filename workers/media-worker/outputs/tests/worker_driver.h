// The real zentor-worker as the output tests drive it: the ready line, one
// call at a time, and standard error once the worker has ended.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "worker_process.h"

namespace zentor::testing {

using Json = nlohmann::json;

class Worker {
 public:
  explicit Worker(const std::string& /*tag*/ = "outputs") : proc_(ZENTOR_WORKER_PATH) {}

  // The first line of standard output (the ready event); empty on time-out.
  std::string read_line(std::chrono::seconds limit = std::chrono::seconds(60)) {
    return proc_.wait_first_line(limit).value_or(std::string());
  }

  // Sends a command and waits for its reply; null when none came.
  Json call(Json cmd) { return proc_.request(std::move(cmd), std::chrono::seconds(60)).value_or(Json()); }

  // Ends the worker (end of standard input) and returns all it logged.
  std::string stderr_text() {
    proc_.close_stdin();
    proc_.wait_exit(std::chrono::seconds(20));
    return proc_.stderr_text();
  }

 private:
  WorkerProcess proc_;
};

}  // namespace zentor::testing
