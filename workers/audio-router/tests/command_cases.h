// Command lines and what the router answers to each, shared by the
// in-process decoding tests and the tests of the real program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zentor_audio_router::testing {

struct Case {
  enum class Answer {
    Accepted,   // decodes and validates
    Refused,    // the command fails: reply to `id`, or error event without id
    Rejected,   // an "apply" whose routing part is refused with `text`
  };
  std::string line;
  Answer answer;
  std::optional<std::uint64_t> id;
  // Exact error text; "{len}" stands for the line's length in bytes.
  std::string text;

  std::string expected_text() const;
  // The output lines of the program for this case (Refused and Rejected).
  std::vector<std::string> expected_output() const;
};

std::vector<Case> command_cases();

}  // namespace zentor_audio_router::testing
