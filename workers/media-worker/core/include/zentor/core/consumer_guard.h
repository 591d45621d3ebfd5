// Per-consumer serialisation and the guards that refuse commands of an
// older generation of a consumer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zentor/core/command.h"

namespace zentor::main {

using ConsumerLock = std::shared_ptr<std::mutex>;

// The lock of a consumer id, created on first use and never removed. The
// caller holds it for the whole command.
ConsumerLock consumer_lock(const std::string& consumer_id);

// Highest generation at which each consumer id was retired.
class RetiredGenerations {
 public:
  std::optional<std::uint64_t> get(const std::string& id) const;
  // Stores max(stored, generation).
  void retire(const std::string& id, std::uint64_t generation);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t> table_;
};

// The retired generations of the Row Providers and of the file transports.
RetiredGenerations& row_provider_retired();
RetiredGenerations& file_transport_retired();

// Refuses a command whose "generation" is at or below the retired one, or
// below the running one.
Result<void> check_command_generation(const std::string& consumer_id, const Params& params,
                                      const RetiredGenerations& retired, std::optional<std::uint64_t> current);

// The guard of "add-consumer", against the Row Providers' table.
Result<void> check_add_superseded(const std::string& consumer_id, std::optional<std::uint64_t> generation);

// Completion flag of a background teardown.
struct TeardownDone {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;

  // Waits until done; with a limit, returns whether it became done in time.
  void wait();
  bool wait_for(std::chrono::milliseconds limit);
};
void signal_teardown_done(TeardownDone& t);

// The file transport's state of that id as the file glue reads it.
std::optional<std::pair<bool, double>> transport_sync_state(const std::string& consumer_id);
// Copies the transport's in/out points, loop, keep-pitch and speed to the
// file source of the same id.
void mirror_transport_state(const std::string& consumer_id);

}  // namespace zentor::main
