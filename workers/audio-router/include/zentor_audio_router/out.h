// Everything the router says: JSON lines on standard output through one
// writer thread, log lines on standard error. Every text is redacted first.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zentor/core/result.h"

namespace zentor_audio_router::out {

using Json = nlohmann::json;

// The output queue and its writer thread "stdout-writer". Lines are queued
// without limit and never dropped; the meters line has a slot of its own
// that keeps only the newest reading.
class Out {
 public:
  // Starts the writer on `fd`. The writer runs for the life of the process.
  static std::shared_ptr<Out> start(int fd);

  void line(std::string text);
  void meters(std::string text);
  // Waits until everything queued has been written, at most `limit`.
  bool flush(std::chrono::nanoseconds limit);

 private:
  Out() = default;
  void run(int fd);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  std::optional<std::string> meters_;
  bool busy_ = false;
};

// The process-wide writer on standard output, started on first use.
Out& out();

// Serialises, redacts and queues one event line.
void emit(const Json& value);
// As `emit`, through the meters slot.
void emit_meters(const Json& value);
// "[audio-router] " + redacted text as one line on standard error. The line
// is queued for the log writer and never waits for the stream; lines that
// find the queue full are dropped and their count reported later.
void elog(std::string_view text);
// Waits until the queued log lines are written, at most `limit`.
bool flush_log(std::chrono::nanoseconds limit);

template <typename... Args>
void elogf(fmt::format_string<Args...> f, Args&&... args) {
  elog(fmt::format(f, std::forward<Args>(args)...));
}

// The reply to one command: {"type":"response","commandId":..,"ok":..} with
// "error", or with the members of an object result merged in.
void respond(std::uint64_t command_id, const zentor::Result<Json>& result);
// The reply line itself, before redaction (tests and the benchmark use it).
Json response(std::uint64_t command_id, const zentor::Result<Json>& result);

// Compact JSON text of a value; strings that are not UTF-8 are repaired.
std::string render(const Json& value);

}  // namespace zentor_audio_router::out
