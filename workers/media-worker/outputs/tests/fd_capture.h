// Captures what this process writes to one file descriptor (standard output
// for events, standard error for log lines) while the object lives.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "zentor/core/log.h"

namespace zentor::testing {

class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    char path[] = "/tmp/zentor-fd-capture-XXXXXX";
    int tmp = mkstemp(path);
    path_ = path;
    zentor::log::flush(std::chrono::seconds(5));  // earlier lines are not ours
    fflush(nullptr);
    saved_ = dup(fd_);
    dup2(tmp, fd_);
    close(tmp);
  }
  ~FdCapture() {
    restore();
    unlink(path_.c_str());
  }
  // Everything written so far (log lines leave through the log writer's
  // thread: what was logged before the call is waited for).
  std::string text() const {
    zentor::log::flush(std::chrono::seconds(5));
    fflush(nullptr);
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void restore() {
    if (saved_ < 0) return;
    zentor::log::flush(std::chrono::seconds(5));
    fflush(nullptr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
};

}  // namespace zentor::testing
