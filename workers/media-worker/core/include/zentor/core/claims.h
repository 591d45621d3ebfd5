// Claims on keys of a table whose entries take long to build: a command
// claims the key under the table's lock, builds outside it and commits
// under it again. Another command for the same key waits for the claim to
// end (without holding the lock), then looks again, so commands for one key
// still see each other in arrival order while other keys go on.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "zentor/core/bounded_stop.h"

namespace zentor::lifecycle {

template <typename Key>
class ClaimTable {
 public:
  // The claim of one key; released (and its waiters woken) by release_locked()
  // under the table's lock, or at destruction, which takes the lock.
  class Claim {
   public:
    Claim(Claim&& o) noexcept : table_(std::exchange(o.table_, nullptr)), key_(std::move(o.key_)), done_(o.done_) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    Claim& operator=(Claim&&) = delete;
    ~Claim() {
      if (!table_) return;
      std::lock_guard lock(table_->mu_);
      release_locked();
    }
    // The caller holds the table's lock.
    void release_locked() {
      if (!table_) return;
      auto it = table_->claims_.find(key_);
      if (it != table_->claims_.end() && it->second.same_as(done_)) table_->claims_.erase(it);
      table_ = nullptr;
      done_.set();
    }

   private:
    friend class ClaimTable;
    Claim(ClaimTable* t, Key k, Completion d) : table_(t), key_(std::move(k)), done_(std::move(d)) {}
    ClaimTable* table_;
    Key key_;
    Completion done_;
  };

  // `mu` is the table's lock, which guards the claims too.
  explicit ClaimTable(std::mutex& mu) : mu_(mu) {}

  // With `lock` held on the table's lock: returns once no claim on `key` is
  // pending, unlocking while it waits.
  void wait_unclaimed(std::unique_lock<std::mutex>& lock, const Key& key) {
    for (auto it = claims_.find(key); it != claims_.end(); it = claims_.find(key)) {
      Completion done = it->second;
      lock.unlock();
      while (!done.wait_for(std::chrono::seconds(1))) {
      }
      lock.lock();
    }
  }

  // With `lock` held on the table's lock: returns once no claim at all is
  // pending (the table's clean-up), unlocking while it waits.
  void wait_all_unclaimed(std::unique_lock<std::mutex>& lock) {
    while (!claims_.empty()) {
      Key key = claims_.begin()->first;
      wait_unclaimed(lock, key);
    }
  }

  // With the table's lock held and no claim pending on `key`.
  Claim claim_locked(const Key& key) {
    Completion done;
    claims_.insert_or_assign(key, done);
    return Claim(this, key, done);
  }

  bool claimed_locked(const Key& key) const { return claims_.count(key) != 0; }

 private:
  std::mutex& mu_;
  std::map<Key, Completion> claims_;
};

}  // namespace zentor::lifecycle
