// A value behind its own mutex, reached only through a lock: the shape of
// the worker's small shared states (the application clock, a consumer's
// frame-rate state).
#pragma once

#include <mutex>
#include <utility>

namespace zentor {

template <typename T>
class Guarded {
 public:
  template <typename... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // The value, locked for as long as this lives.
  class Lock {
   public:
    Lock(std::mutex& mu, T& value) : lock_(mu), value_(&value) {}
    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Lock lock() { return Lock(mu_, value_); }

 private:
  std::mutex mu_;
  T value_;
};

}  // namespace zentor
