/*
 * Passes outgoing lines to one writer loop that batches them onto a file descriptor. emit_line
 * does not wait for room and drops its line when the queue is full; push_wait blocks for room and
 * may write the line itself when nothing is ahead of it. The flags under mu_ tie the two together:
 * writing_ admits one writing thread at a time, tail_ keeps the unwritten rest of a line, and
 * closing_ or dead_ ends intake. Until publish_output_queue has run, emit_line writes straight to
 * descriptor 1.
 */
#include <chrono>
#include <stdexcept>

#include "zentor/core/log.h"
#include "zentor/core/output.h"
#include "zentor/core/output_queue.h"
#include "zentor/log_writer.h"

namespace zentor::main {

namespace {
std::atomic<OutputQueue*> g_queue{nullptr};
std::atomic<std::uint64_t> g_dropped{0};
std::atomic<std::uint64_t> g_last_report_ms{0};

std::uint64_t now_unix_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The first drop logs at once because the last report time starts at 0. After a report at 5000 ms,
// a drop at 5400 is just counted and one at 6000 logs the total; the compare-exchange lets one of
// several racing threads do so.
void count_drop() {
  std::uint64_t now = now_unix_ms();
  std::uint64_t count = g_dropped.fetch_add(1) + 1;
  std::uint64_t last = g_last_report_ms.load();
  // The system clock can step back; an unsigned subtraction would then wrap to a huge interval and
  // log at once.
  std::uint64_t since = now > last ? now - last : 0;
  if (since >= 1000 && g_last_report_ms.compare_exchange_strong(last, now)) {
    log::linef("[worker] resp channel full — dropped {} events in last interval", count);
    g_dropped.store(0);
  }
}
}  // namespace

// Called with mu_ held, so the waiter count cannot change between the test and the notify.
void OutputQueue::wake(std::condition_variable& cv, int waiters, bool all) {
  if (waiters == 0) return;
  if (all) {
    cv.notify_all();
  } else {
    cv.notify_one();
  }
}

OutputQueue::Offer OutputQueue::try_push(std::string line) {
  bool wake_writer;
  {
    std::lock_guard lock(mu_);
    if (closing_ || dead_) return Offer::Closed;
    if (lines_.size() >= capacity_) return Offer::Full;
    lines_.push_back(std::move(line));
    // A thread that is writing looks at the queue again when it finishes, so a wake-up is needed
    // only when nobody writes.
    wake_writer = !writing_;
  }
  if (wake_writer) not_empty_.notify_one();
  return Offer::Queued;
}

bool OutputQueue::push_wait(std::string line) {
  std::unique_lock lock(mu_);
  ++not_full_waiters_;
  not_full_.wait(lock, [&] { return closing_ || dead_ || lines_.size() < capacity_; });
  --not_full_waiters_;
  if (closing_ || dead_) return false;
  if (writing_ || !lines_.empty() || !tail_.empty() || fd_ < 0) {
    lines_.push_back(std::move(line));
    const bool wake_writer = !writing_;
    lock.unlock();
    if (wake_writer) not_empty_.notify_one();
    return true;
  }
  // Nothing waits before this reply and nobody writes: the reply goes out
  // from this thread when the stream takes it at once, which spares waking
  // the writer. What the stream does not take now is left to the writer,
  // first in line.
  writing_ = true;
  in_flight_ = 1;
  const int fd = fd_;
  lock.unlock();
  line.push_back('\n');
  const log::WriteNow w = log::write_if_room(fd, line.data(), line.size());
  lock.lock();
  in_flight_ = 0;
  writing_ = false;
  if (w.failed) {
    dead_ = true;  // as when the writer's own write fails
    lines_.clear();
  } else if (w.written < line.size()) {
    // If 10 of 25 bytes went out, the other 15, newline included, wait here; run_writer puts them
    // before the queued lines so the stream stays in order.
    tail_ = line.substr(w.written);
  }
  // Lines queued during the direct write sent no notification because writing_ was set, so the
  // writer has to be woken for them here.
  const bool wake_writer = dead_ || closing_ || !lines_.empty() || !tail_.empty();
  const bool broken = dead_;
  wake(drained_, drained_waiters_, true);
  lock.unlock();
  if (wake_writer) not_empty_.notify_one();
  if (broken) not_full_.notify_all();
  return true;
}

void OutputQueue::run_writer(int fd) {
  {
    std::lock_guard lock(mu_);
    fd_ = fd;
  }
  std::string batch;
  for (;;) {
    std::deque<std::string> taken;
    batch.clear();
    {
      std::unique_lock lock(mu_);
      // While push_wait is writing, the writer stays asleep even when closing, or two threads
      // would interleave bytes on the descriptor.
      not_empty_.wait(lock, [&] { return dead_ || (!writing_ && (!lines_.empty() || !tail_.empty() || closing_)); });
      if (dead_ || (lines_.empty() && tail_.empty())) break;  // broken, or closing and nothing left
      batch.swap(tail_);
      taken.swap(lines_);
      in_flight_ = taken.size() + (batch.empty() ? 0 : 1);
      writing_ = true;
      wake(not_full_, not_full_waiters_, true);
    }
    for (auto& l : taken) {
      batch.append(l);
      batch.push_back('\n');
    }
    bool ok = log::write_all(fd, batch.data(), batch.size());
    {
      std::lock_guard lock(mu_);
      in_flight_ = 0;
      writing_ = false;
      if (!ok) {
        dead_ = true;
        lines_.clear();
      }
      wake(drained_, drained_waiters_, true);
    }
    if (!ok) break;
  }
  {
    std::lock_guard lock(mu_);
    // Also set after an orderly close, so that later waits return instead of blocking on a writer
    // that has ended.
    dead_ = true;
  }
  not_full_.notify_all();
  drained_.notify_all();
}

void OutputQueue::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
}

// Also returns true when the queue is dead, so true means that nothing more will be written, not
// that every line went out.
bool OutputQueue::wait_drained(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  ++drained_waiters_;
  const bool done =
      drained_.wait_until(lock, deadline, [&] { return dead_ || (lines_.empty() && tail_.empty() && in_flight_ == 0 && !writing_); });
  --drained_waiters_;
  return done;
}

bool OutputQueue::closed() const {
  std::lock_guard lock(mu_);
  return closing_ || dead_;
}

std::size_t OutputQueue::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

// Counts lines, not bytes: 2 queued, 3 in flight and a partial tail give 6.
std::size_t OutputQueue::unwritten() const {
  std::lock_guard lock(mu_);
  return lines_.size() + in_flight_ + (tail_.empty() ? 0 : 1);
}

OutputQueue* output_queue() { return g_queue.load(std::memory_order_acquire); }

void publish_output_queue(OutputQueue* q) {
  OutputQueue* expected = nullptr;
  if (!g_queue.compare_exchange_strong(expected, q)) throw std::logic_error("RESP_TX must only be initialized once");
}

void emit_line(std::string line) {
  OutputQueue* q = output_queue();
  if (q == nullptr) {
    line.push_back('\n');
    log::write_all(1, line.data(), line.size());
    return;
  }
  switch (q->try_push(std::move(line))) {
    case OutputQueue::Offer::Queued:
      break;
    case OutputQueue::Offer::Full:
      count_drop();
      break;
    case OutputQueue::Offer::Closed:
      log::line("[worker] resp channel closed — parent gone");
      break;
  }
}

}  // namespace zentor::main
