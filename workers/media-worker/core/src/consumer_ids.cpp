/*
 * Records which holder owns each consumer id, in one process-wide map under a mutex. The first
 * claim wins, and a later one fails until the id is released, even when it comes from the same
 * holder.
 */
#include "zentor/core/consumer_ids.h"

#include <map>
#include <mutex>

namespace zentor::main {

namespace {
struct Claims {
  std::mutex mu;
  std::map<std::string, ConsumerIdHolder> held;
};
Claims& claims() {
  static Claims c;
  return c;
}
}  // namespace

bool claim_consumer_id(const std::string& id, const ConsumerIdHolder& holder) {
  auto& c = claims();
  std::lock_guard lock(c.mu);
  return c.held.emplace(id, holder).second;
}

void release_consumer_id(const std::string& id, const ConsumerIdHolder& holder) {
  auto& c = claims();
  std::lock_guard lock(c.mu);
  auto it = c.held.find(id);
  // A release from anyone but the recorded holder does nothing, so a late cleanup cannot free an
  // id that another holder has claimed meanwhile.
  if (it != c.held.end() && it->second == holder) c.held.erase(it);
}

std::optional<ConsumerIdHolder> consumer_id_holder(const std::string& id) {
  auto& c = claims();
  std::lock_guard lock(c.mu);
  auto it = c.held.find(id);
  if (it == c.held.end()) return std::nullopt;
  return it->second;
}

}  // namespace zentor::main
