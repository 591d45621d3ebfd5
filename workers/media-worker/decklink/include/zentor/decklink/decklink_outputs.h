// DeckLink playout outputs of this process: a card plays out one source at a
// time, enforced inside the process by a table of locked device numbers and
// across processes by an advisory lock on a per-device lock file. Beside the
// locks, a registry of running outputs lets shutdown close the cards first and
// lets a stopping source release its cards.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>

#include "zentor/core/result.h"

namespace zentor::output_consumer {

// The lock file of a device: <temporary directory>/zentor-decklink-out-<n>.lock.
std::string decklink_lock_path(int device_number);

// The lock file of a card named by its persistent id:
// <temporary directory>/zentor-decklink-out-pid-<id>.lock.
std::string decklink_persistent_lock_path(std::int64_t persistent_id);

// Locks the card an output opens: its device number and, when the output
// names one (not negative), its persistent id, which the sink opens the card
// by. Released together by release_decklink_output_device.
Result<void> acquire_decklink_output_lock(int device_number,
                                          std::optional<std::int64_t> persistent_id = std::nullopt);

// A started sink tied to its caller until the caller commits it. Dropping
// it uncommitted tears the sink down on a thread of its own.
class PendingDecklinkRegistration {
 public:
  // Takes new references to `pipeline` and `sink_bin`.
  PendingDecklinkRegistration(GstElement* pipeline, GstElement* sink_bin, std::string tag, int device_number);
  ~PendingDecklinkRegistration();
  PendingDecklinkRegistration(PendingDecklinkRegistration&& other) noexcept;
  PendingDecklinkRegistration& operator=(PendingDecklinkRegistration&&) = delete;
  PendingDecklinkRegistration(const PendingDecklinkRegistration&) = delete;
  PendingDecklinkRegistration& operator=(const PendingDecklinkRegistration&) = delete;

  int device_number() const { return device_number_; }
  // The caller takes the sink down itself (or it goes down with its
  // pipeline): dropping the registration no longer does.
  void take_over() { committed_ = true; }

 private:
  friend void register_decklink_output(PendingDecklinkRegistration pending);
  GstElement* pipeline_ = nullptr;
  GstElement* sink_bin_ = nullptr;
  std::string tag_;
  int device_number_ = 0;
  bool committed_ = false;
};

// Commits a started output: registry entry and a settle thread.
void register_decklink_output(PendingDecklinkRegistration pending);

// Forgets the output and gives up the card. Unknown numbers are ignored.
void release_decklink_output_device(int device_number);

// Closes every registered output (shutdown, before anything else).
void close_all_decklink_outputs();

// Releases the card of every decklinkvideosink inside `pipeline`.
void release_decklink_outputs_in(GstElement* pipeline);

// Sets a failed sink to NULL, removes it and releases its card, on a thread
// of its own. Takes new references.
void spawn_decklink_cleanup(GstElement* pipeline, GstElement* sink_bin, int device_number, const std::string& tag);

// Whether `device_number` is registered / locked in this process (tests and
// status answers).
bool decklink_output_registered(int device_number);
bool decklink_output_locked(int device_number);
bool decklink_persistent_id_locked(std::int64_t persistent_id);

}  // namespace zentor::output_consumer
