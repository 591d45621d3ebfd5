// The table of a family's running things (streams, sessions, sources) by
// key, with what every such table needs around it:
//
// - one lock, held only for lookups and commits, never for a state change;
// - the claims of keys whose entry is being built, or worked on, outside
//   the lock (`building`): claim under the lock, build outside it, commit
//   under it again; a command for a claimed key waits for the claim first;
// - the index of the output consumers the entries carry, each consumer id
//   claimed in the process-wide consumer-id table under the table's kind;
// - an instance number per committed entry, so that work finished outside
//   the lock commits only into the entry it began with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "zentor/core/claims.h"
#include "zentor/core/consumer_ids.h"
#include "zentor/core/result.h"

namespace zentor::lifecycle {

template <typename T, typename Key = std::string>
class SessionTable {
 public:
  using Ptr = std::unique_ptr<T>;
  using Entries = std::map<Key, Ptr>;

  // `claim_kind` names the family in the consumer-id table ("generator");
  // that table shows an entry as `source_prefix` followed by its key.
  explicit SessionTable(std::string claim_kind = {}, std::string source_prefix = {})
      : claim_kind_(std::move(claim_kind)), source_prefix_(std::move(source_prefix)) {}
  SessionTable(const SessionTable&) = delete;
  SessionTable& operator=(const SessionTable&) = delete;

  std::mutex mu;
  Entries entries;
  // consumer id -> key of the entry that carries it; each id claimed.
  std::map<std::string, Key> consumer_index;
  ClaimTable<Key> building{mu};

  // The lock, taken once no claim on `key` is pending: a command for a key
  // being built or worked on sees what that work left.
  std::unique_lock<std::mutex> lock_unclaimed(const Key& key) {
    std::unique_lock<std::mutex> lock(mu);
    building.wait_unclaimed(lock, key);
    return lock;
  }

  // ---- With the lock held ----

  T* find_locked(const Key& key) {
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : it->second.get();
  }
  // The entry under `key` when it is still the one committed as `instance`.
  T* find_locked(const Key& key, std::uint64_t instance) {
    auto it = instances_.find(key);
    return it == instances_.end() || it->second != instance ? nullptr : find_locked(key);
  }
  // The instance number of the entry under `key`; 0 when there is none.
  std::uint64_t instance_locked(const Key& key) const {
    auto it = instances_.find(key);
    return it == instances_.end() ? 0 : it->second;
  }

  // Stores `entry` under `key` as a new instance; an error when the key is
  // taken (the caller holds a claim on it, so that does not happen).
  Result<T*> commit_locked(const Key& key, Ptr entry) {
    auto [it, inserted] = entries.emplace(key, std::move(entry));
    if (!inserted) return Error("entry exists");
    instances_[key] = ++last_instance_;
    return it->second.get();
  }

  // With `lock` held, `key` unclaimed and absent: claims the key, runs
  // `build()` (a Result<Ptr>) with the lock released, and commits what it
  // built under the lock again. The lock is held on return.
  template <typename Build>
  Result<T*> build_locked(std::unique_lock<std::mutex>& lock, const Key& key, Build&& build) {
    auto claim = building.claim_locked(key);
    lock.unlock();
    Result<Ptr> built = build();
    lock.lock();
    claim.release_locked();
    if (!built) return built.error();
    return commit_locked(key, std::move(*built));
  }

  // Takes the entry out, with the consumer ids it carries (their claims
  // given back); null when absent.
  Ptr take_locked(const Key& key) {
    std::erase_if(consumer_index, [&](const auto& e) {
      if (e.second != key) return false;
      main::release_consumer_id(e.first, holder(key));
      return true;
    });
    instances_.erase(key);
    auto it = entries.find(key);
    if (it == entries.end()) return nullptr;
    Ptr out = std::move(it->second);
    entries.erase(it);
    return out;
  }

  // With `lock` held: waits for every claim to end, then takes out all
  // entries and consumer ids (the clean-up: nothing built meanwhile is left
  // behind).
  Entries take_all(std::unique_lock<std::mutex>& lock) {
    building.wait_all_unclaimed(lock);
    for (const auto& [id, key] : consumer_index) main::release_consumer_id(id, holder(key));
    consumer_index.clear();
    instances_.clear();
    return std::exchange(entries, {});
  }

  // ---- Consumer index, with the lock held ----

  T* of_consumer_locked(const std::string& consumer_id) {
    auto it = consumer_index.find(consumer_id);
    return it == consumer_index.end() ? nullptr : find_locked(it->second);
  }
  // Records the consumer on `key`, claiming its id; false when the id is
  // held anywhere.
  bool index_consumer_locked(const std::string& consumer_id, const Key& key) {
    if (consumer_index.count(consumer_id) || !main::claim_consumer_id(consumer_id, holder(key))) return false;
    consumer_index.emplace(consumer_id, key);
    return true;
  }
  // Forgets the consumer and gives its id back; the key it was on.
  std::optional<Key> forget_consumer_locked(const std::string& consumer_id) {
    auto it = consumer_index.find(consumer_id);
    if (it == consumer_index.end()) return std::nullopt;
    Key key = it->second;
    consumer_index.erase(it);
    main::release_consumer_id(consumer_id, holder(key));
    return key;
  }

 private:
  main::ConsumerIdHolder holder(const Key& key) const {
    if constexpr (std::is_convertible_v<const Key&, std::string>) {
      return {claim_kind_, source_prefix_ + std::string(key)};
    } else {
      return {claim_kind_, source_prefix_ + std::to_string(key)};
    }
  }

  std::string claim_kind_;
  std::string source_prefix_;
  std::map<Key, std::uint64_t> instances_;
  std::uint64_t last_instance_ = 0;
};

}  // namespace zentor::lifecycle
