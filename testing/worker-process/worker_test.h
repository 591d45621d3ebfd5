// A GoogleTest fixture around one real worker process: it waits for the
// ready line, answers a command's data or error text, shows the end of the
// worker's standard error when a test failed, and expects a clean exit once
// standard input closes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "worker_process.h"

namespace zentor::testing {

class WorkerTest : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  explicit WorkerTest(const std::string& program, WorkerProcess::Options opts = {}) : w(program, std::move(opts)) {}

  void SetUp() override { ASSERT_TRUE(w.wait_first_line(std::chrono::seconds(30))); }
  void TearDown() override {
    if (HasFailure()) {
      std::string err = w.stderr_text();
      std::cerr << "worker stderr (end):\n" << err.substr(err.size() > 6000 ? err.size() - 6000 : 0) << "\n";
    }
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(std::chrono::seconds(30)), 0);
  }

  // The reply's data; a failure naming the command when the reply is an
  // error or does not come.
  Json ok(Json cmd) {
    auto r = w.request(cmd, std::chrono::seconds(30));
    if (!r || !r->contains("data")) {
      ADD_FAILURE() << cmd.dump() << " -> " << (r ? r->dump() : "no reply");
      return Json();
    }
    return (*r)["data"];
  }
  // The reply's error text, or a text saying there was none.
  std::string error(Json cmd) {
    auto r = w.request(std::move(cmd), std::chrono::seconds(30));
    if (!r) return "<no reply>";
    if (!r->contains("error")) return "<no error: " + r->dump() + ">";
    return (*r)["error"].get<std::string>();
  }

  WorkerProcess w;
};

}  // namespace zentor::testing
