#include "zentor_audio_router/out.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "zentor/log_writer.h"
#include "zentor_audio_router/redact.h"

namespace zentor_audio_router::out {

using zentor::log::write_all;

std::shared_ptr<Out> Out::start(int fd) {
  std::shared_ptr<Out> o(new Out());
  // The thread keeps its own reference: the queue outlives every producer.
  std::thread([o, fd] {
    pthread_setname_np(pthread_self(), "stdout-writer");
    o->run(fd);
  }).detach();
  return o;
}

void Out::line(std::string text) {
  {
    std::lock_guard lk(mu_);
    lines_.push_back(std::move(text));
  }
  cv_.notify_all();
}

void Out::meters(std::string text) {
  {
    std::lock_guard lk(mu_);
    meters_ = std::move(text);
  }
  cv_.notify_all();
}

bool Out::flush(std::chrono::nanoseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [this] { return !busy_ && lines_.empty() && !meters_; });
}

void Out::run(int fd) {
  std::string batch;
  for (;;) {
    std::deque<std::string> taken;
    std::optional<std::string> meter;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !lines_.empty() || meters_.has_value(); });
      busy_ = true;
      taken.swap(lines_);
      meter.swap(meters_);
    }
    // One write per batch: the lines in order, then the newest meters line.
    batch.clear();
    for (const auto& l : taken) {
      batch += l;
      batch += '\n';
    }
    if (meter) {
      batch += *meter;
      batch += '\n';
    }
    write_all(fd, batch.data(), batch.size());
    {
      std::lock_guard lk(mu_);
      busy_ = false;
    }
    cv_.notify_all();
  }
}

Out& out() {
  // Never destroyed: the writer thread may still be blocked in a write
  // when the process exits.
  static Out* const instance = Out::start(STDOUT_FILENO).get();
  return *instance;
}

std::string render(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

namespace {
// Tokens the host handed over are masked in the value itself, so the line
// stays valid JSON whatever they hold; token-shaped runs on the line.
std::string redacted_line(const Json& value) {
  if (!redact::any_remembered()) return zentor::redact::redact(render(value));
  Json masked = value;
  redact::redact_strings(masked);
  return zentor::redact::redact(render(masked));
}
}  // namespace

void emit(const Json& value) { out().line(redacted_line(value)); }

void emit_meters(const Json& value) { out().meters(redacted_line(value)); }

namespace {
// Standard error through a bounded queue: a host that stops reading it
// never stalls the main loop.
zentor::log::LogWriter& log_writer() {
  static auto* const writer = new zentor::log::LogWriter(STDERR_FILENO, [](std::uint64_t n) {
    return fmt::format("[audio-router] stderr not drained — dropped {} log lines", n);
  });
  return *writer;
}
}  // namespace

void elog(std::string_view text) {
  std::string line = "[audio-router] ";
  line += redact::redact(text);
  log_writer().line(line);
}

bool flush_log(std::chrono::nanoseconds limit) { return log_writer().flush(limit); }

Json response(std::uint64_t command_id, const zentor::Result<Json>& result) {
  Json r = {{"type", "response"}, {"commandId", command_id}, {"ok", result.ok()}};
  if (!result.ok()) {
    r["error"] = result.error().full_text();
  } else if (result->is_object()) {
    for (const auto& [k, v] : result->items()) r[k] = v;
  }
  return r;
}

void respond(std::uint64_t command_id, const zentor::Result<Json>& result) { emit(response(command_id, result)); }

}  // namespace zentor_audio_router::out
