// ffmpeg as an RTP sender on loopback (an outside peer): H.264 test picture
// with payload type 96, or Opus with 111, until the object goes away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace zentor::testing {

class FfmpegRtp {
 public:
  FfmpegRtp(int port, bool audio) {
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string url = "rtp://127.0.0.1:" + std::to_string(port);
      if (audio) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
               "-c:a", "libopus", "-payload_type", "111", "-f", "rtp", url.c_str(), static_cast<char*>(nullptr));
      } else {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-re", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-c:v",
               "libx264", "-tune", "zerolatency", "-preset", "ultrafast", "-g", "25", "-payload_type", "96", "-f",
               "rtp", url.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
  }
  ~FfmpegRtp() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  FfmpegRtp(const FfmpegRtp&) = delete;
  FfmpegRtp& operator=(const FfmpegRtp&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace zentor::testing
