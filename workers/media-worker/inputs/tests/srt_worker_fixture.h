// The real worker as a test fixture for SRT commands (started before each
// test, ended through the end of its standard input after it), with the
// SRT commands the tests send.
#pragma once

#include "worker_test.h"

namespace zentor::testing {

class SrtWorkerFixture : public WorkerTest {
 protected:
  SrtWorkerFixture() : WorkerTest(ZENTOR_WORKER_BIN) {}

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
};

}  // namespace zentor::testing
