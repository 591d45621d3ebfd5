// Helpers the benchmarks share for programs they run: the CPU time a
// process has used, and a child with its standard streams on /dev/null.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zentor::bench {

// utime + stime of a process, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
  if (fields.size() < 13) return 0;  // fields[0] is field 3 (state); utime is 14, stime 15
  return static_cast<double>(std::stoull(fields[11]) + std::stoull(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A child process with its standard streams on /dev/null (standard output
// to `out` when given); interrupted, then killed, when it goes out of scope.
struct QuietChild {
  pid_t pid = -1;
  explicit QuietChild(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
    pid = fork();
    if (pid == 0) {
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
