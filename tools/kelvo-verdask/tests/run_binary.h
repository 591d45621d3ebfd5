// Runs the real kelvo-verdask binary in a directory and collects its exit
// status and both output streams.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kelvo_verdask::testing {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// `args` is shell text, already quoted by the caller.
inline RunResult run_binary(const std::string& args, const std::filesystem::path& cwd, const std::string& env = "") {
  const auto out = cwd / ".stdout";
  const auto err = cwd / ".stderr";
  const std::string command = "cd '" + cwd.string() + "' && " + env + " '" KELVO_VERDASK_BIN "' " + args + " >'" +
                              out.string() + "' 2>'" + err.string() + "' </dev/null";
  const int raw = std::system(command.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_all(out);
  r.err = read_all(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

}  // namespace kelvo_verdask::testing
