// Failures are values: every fallible operation of the worker returns a
// Result whose error carries a message and, optionally, its causes.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zentor {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // outermost first, below `message`

  Error() = default;
  Error(std::string msg) : message(std::move(msg)) {}  // NOLINT(implicit)
  Error(const char* msg) : message(msg) {}             // NOLINT(implicit)
  Error(std::string msg, std::vector<std::string> c) : message(std::move(msg)), causes(std::move(c)) {}

  // Message followed by each cause, joined with ": ".
  std::string full_text() const {
    std::string out = message;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }

  // Wraps this error under a new outer message.
  Error context(std::string outer) const {
    std::vector<std::string> c;
    c.reserve(causes.size() + 1);
    c.push_back(message);
    c.insert(c.end(), causes.begin(), causes.end());
    return Error(std::move(outer), std::move(c));
  }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(implicit)
  Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}  // NOLINT(implicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::move(err)), failed_(true) {}  // NOLINT(implicit)

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_;
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace zentor
