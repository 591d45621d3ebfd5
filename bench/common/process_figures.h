// Helpers the benchmarks share for programs they run: the CPU time a
// process has used, and a child with its standard streams on /dev/null.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <iterator>
#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

namespace zentor::bench {

// The fields of /proc/<pid>/stat after the command name: [0] is field 3
// (state), so field n is [n - 3]. Empty when the process is gone.
inline std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(text.substr(close + 1));
  return {std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
}

// utime + stime of a process, in seconds.
inline double cpu_seconds(pid_t pid) {
  auto fields = stat_fields(pid);
  if (fields.size() < 13) return 0;  // utime is field 14, stime 15
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds of each thread of a process so far, by thread name (threads
// of one name added up).
inline std::map<std::string, double> thread_cpu_seconds(pid_t pid) {
  std::map<std::string, double> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream f(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
    if (fields.size() < 13) continue;
    out[text.substr(open + 1, close - open - 1)] +=
        static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return out;
}

// Entries of a /proc/<pid> directory ("fd" for descriptors, "task" for
// threads).
inline std::size_t proc_entries(pid_t pid, const char* what) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/" + what, ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// Resident memory of a process in KiB (VmRSS), 0 when unknown.
inline long resident_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Page faults of a process so far, minor and major (fields 10 and 12).
inline double page_faults(pid_t pid) {
  auto fields = stat_fields(pid);
  if (fields.size() < 10) return 0;
  return static_cast<double>(std::stoull(fields[7]) + std::stoull(fields[9]));
}

// A child process with its standard streams on /dev/null (standard output
// to `out` when given); interrupted, then killed, when it goes out of scope.
struct QuietChild {
  pid_t pid = -1;
  // `env`: variables set for the child only.
  explicit QuietChild(const std::vector<std::string>& argv, const std::string& out = "/dev/null",
                      const std::vector<std::pair<std::string, std::string>>& env = {}) {
    pid = fork();
    if (pid == 0) {
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      int null = open("/dev/null", O_RDWR);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(null, 0);
      dup2(o < 0 ? null : o, 1);
      dup2(null, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~QuietChild() {
    if (pid <= 0) return;
    kill(pid, SIGINT);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  QuietChild(const QuietChild&) = delete;
  QuietChild& operator=(const QuietChild&) = delete;
};

// gst-launch-1.0's argument list for a launch text: gst-launch escapes each
// argument as one word, so it gets the text the way a shell would hand it
// over: split at spaces, quotes removed.
inline std::vector<std::string> launch_argv(const std::string& text) {
  std::vector<std::string> argv{"gst-launch-1.0", "-q"};
  std::istringstream words(text);
  for (std::string w; words >> w;) {
    std::erase(w, '"');
    argv.push_back(w);
  }
  return argv;
}

}  // namespace zentor::bench
