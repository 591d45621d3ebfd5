// The real worker as a test fixture for SRT commands: started before each
// test, ended through the end of its standard input after it (exit status 0
// expected), its standard error shown when the test failed.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "worker_process.h"

namespace zentor::testing {

class SrtWorkerFixture : public ::testing::Test {
 protected:
  using Json = nlohmann::json;

  void SetUp() override { ASSERT_TRUE(w.wait_first_line(std::chrono::seconds(30))); }
  void TearDown() override {
    if (HasFailure()) {
      std::string err = w.stderr_text();
      std::cerr << "worker stderr (end):\n" << err.substr(err.size() > 6000 ? err.size() - 6000 : 0) << "\n";
    }
    w.close_stdin();
    EXPECT_EQ(w.wait_exit(std::chrono::seconds(30)), 0);
  }

  // The reply's data, or a failure naming the error.
  Json ok(Json cmd) {
    auto r = w.request(std::move(cmd), std::chrono::seconds(30));
    if (!r) {
      ADD_FAILURE() << "no reply";
      return Json();
    }
    if (!r->contains("data")) ADD_FAILURE() << r->dump();
    return r->value("data", Json());
  }
  std::string error(Json cmd) {
    auto r = w.request(std::move(cmd), std::chrono::seconds(30));
    if (!r) return "<no reply>";
    if (!r->contains("error")) return "<no error: " + r->dump() + ">";
    return (*r)["error"].get<std::string>();
  }
  Json add(const std::string& id, const std::string& src, const std::string& out, Json extra = Json::object()) {
    Json c{{"command", "srt-add-srt-consumer"}, {"consumerId", id}, {"srcUrl", src}, {"srtUrl", out}};
    c.update(extra);
    return ok(c);
  }
  Json remove(const std::string& id) { return ok({{"command", "srt-remove-consumer"}, {"consumerId", id}}); }
  Json stats(const std::string& id) { return ok({{"command", "srt-consumer-stats"}, {"consumerId", id}}); }
  Json rx(const std::string& src, const std::string& passphrase = "") {
    Json c{{"command", "source-rx-stats"}, {"srcUrl", src}};
    if (!passphrase.empty()) c["passphrase"] = passphrase;
    return ok(c);
  }

  WorkerProcess w{ZENTOR_WORKER_BIN};
};

}  // namespace zentor::testing
