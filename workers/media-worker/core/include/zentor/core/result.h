// Failures are values: every fallible operation of the worker returns a
// Result whose error carries a message and, optionally, its causes.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "zentor/expected.h"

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
using Result = Expected<T, Error>;

inline Result<void> ok() { return {}; }

}  // namespace zentor
