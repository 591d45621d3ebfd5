// The bounded queue of standard-output lines and its one writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace zentor::main {

class OutputQueue {
 public:
  enum class Offer { Queued, Full, Closed };

  explicit OutputQueue(std::size_t capacity) : capacity_(capacity) {}

  // Events: never waits.
  Offer try_push(std::string line);
  // Replies: waits for room; false when the queue is closed. A reply that
  // finds nothing before it and nobody writing is written by the calling
  // thread when the stream takes it at once (never waiting for the reader).
  bool push_wait(std::string line);

  // Runs the writer on `fd` until a write fails or the queue is closed and
  // empty. Lines are written whole, in order, each followed by "\n".
  void run_writer(int fd);
  // Ends the writer once everything queued so far has been written.
  void close();
  // Waits until every queued line has been written (or the writer ended).
  bool wait_drained(std::chrono::steady_clock::time_point deadline);

  bool closed() const;
  std::size_t size() const;
  // Lines queued or taken by the writer and not yet written.
  std::size_t unwritten() const;

 private:
  // Wakes the waiters of `cv` when there are any (a wake-up nobody waits
  // for still costs a system call).
  void wake(std::condition_variable& cv, int waiters, bool all);

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable drained_;
  int not_full_waiters_ = 0;
  int drained_waiters_ = 0;
  std::deque<std::string> lines_;
  std::size_t in_flight_ = 0;  // taken by the writer, not yet written
  bool writing_ = false;       // the writer, or a replier, is writing
  int fd_ = -1;                // the writer's stream, once it runs
  std::string tail_;           // a replier's unwritten end, written first
  bool closing_ = false;       // no more lines after these
  bool dead_ = false;          // writer ended: nothing will be written
};

// The process-wide queue once start-up created it (RESP_TX); null before.
OutputQueue* output_queue();
// Publishes the queue. Publishing twice is a programming error.
void publish_output_queue(OutputQueue* q);

}  // namespace zentor::main
