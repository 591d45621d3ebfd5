// Runs one benchmark case in a forked child process of its own, so that the
// CPU time of the case (user + system, from wait4) is the child's alone.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace zentor::bench {

struct ChildRun {
  double cpu = 0;   // seconds, user + system
  long result = 0;  // what the case returned (a frame count)
};

// `run` is called in the child and returns a number passed back.
template <typename Run>
ChildRun run_in_child(Run&& run) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    long result = run();
    (void)!write(fds[1], &result, sizeof result);
    _exit(0);
  }
  close(fds[1]);
  ChildRun out;
  (void)!read(fds[0], &out.result, sizeof out.result);
  close(fds[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  out.cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return out;
}

}  // namespace zentor::bench
