/*
 * Keeps late or reordered consumer commands from acting on a consumer that has since been removed
 * or rebuilt. Removals record a generation per id in a retired table, and the check functions
 * compare a command's own generation with it and return an error for one that is too old. The rest
 * hands out one mutex per consumer id, lets a thread wait for a teardown to finish, and copies a
 * file transport's state through the file glue service.
 */
#include "zentor/core/consumer_guard.h"

#include <fmt/format.h>

#include "zentor/core/log.h"
#include "zentor/core/owners.h"

namespace zentor::main {

ConsumerLock consumer_lock(const std::string& consumer_id) {
  static std::mutex registry_mu;
  static std::map<std::string, ConsumerLock> registry;
  // Guards only the lookup. The consumer's own mutex is returned unlocked, so a long hold on one
  // id does not block callers asking for another.
  std::lock_guard lock(registry_mu);
  auto& slot = registry[consumer_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::optional<std::uint64_t> RetiredGenerations::get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(id);
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

void RetiredGenerations::retire(const std::string& id, std::uint64_t generation) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = table_.emplace(id, generation);
  // The stored generation only grows: retiring 4 after 7 leaves 7, so removals may arrive out of
  // order.
  if (!inserted && generation > it->second) it->second = generation;
}

RetiredGenerations& row_provider_retired() {
  static RetiredGenerations t;
  return t;
}

RetiredGenerations& file_transport_retired() {
  static RetiredGenerations t;
  return t;
}

Result<void> check_command_generation(const std::string& consumer_id, const Params& params,
                                      const RetiredGenerations& retired, std::optional<std::uint64_t> current) {
  auto g = params::get_u64(params, "generation");
  if (!g) return {};
  auto r = retired.get(consumer_id);
  // Equal to the retired generation is refused, equal to the current one passes. With retired 5
  // and current 7, commands 5 and 6 fail and 7 runs.
  if ((r && *g <= *r) || (current && *g < *current)) {
    return Error(fmt::format("command superseded: {} retired at generation {}, rebuilt at {} (command was {})",
                             consumer_id, log::debug_opt(r), log::debug_opt(current), *g));
  }
  return {};
}

Result<void> check_add_superseded(const std::string& consumer_id, std::optional<std::uint64_t> generation) {
  auto r = row_provider_retired().get(consumer_id);
  if (!r || !generation || *r < *generation) return {};
  return Error(fmt::format("add-consumer superseded: {} was removed at generation {} (add was {})", consumer_id, *r,
                           *generation));
}

void TeardownDone::wait() {
  // The predicate makes a signal sent before the wait count, and spurious wakeups harmless.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

bool TeardownDone::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, limit, [&] { return done; });
}

void signal_teardown_done(TeardownDone& t) {
  {
    std::lock_guard lock(t.mu);
    t.done = true;
  }
  t.cv.notify_all();
}

std::optional<std::pair<bool, double>> transport_sync_state(const std::string& consumer_id) {
  FileGlueServices* glue = owners().file_glue();
  if (glue == nullptr) return std::nullopt;
  auto s = glue->transport_state(consumer_id);
  if (!s) return std::nullopt;
  return std::make_pair(s->playing, s->position);
}

void mirror_transport_state(const std::string& consumer_id) {
  FileGlueServices* glue = owners().file_glue();
  if (glue == nullptr) return;
  auto s = glue->transport_state(consumer_id);
  if (!s) return;
  glue->mirror_set_in_out(consumer_id, s->in_point, s->out_point);
  glue->mirror_set_loop(consumer_id, s->loop_enabled);
  glue->mirror_set_keep_pitch(consumer_id, s->keep_pitch);
  if (std::abs(s->speed - 1.0) > 0.001) glue->mirror_set_speed(consumer_id, s->speed);
}

}  // namespace zentor::main
