// A small SNTP server on port 123 of a loopback address for the clock's
// tests. It answers every client request with a time the test chooses. Each
// test takes an address of its own (127.0.0.x), so tests run side by side
// never answer each other's queries.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "zentor/core/tc_clock.h"

namespace zentor::testing {

class SntpResponder {
 public:
  // Runs before each reply is sent, on the responder's thread.
  std::function<void()> before_reply;

  SntpResponder(double unix_time, std::string address) : unix_time_(unix_time), address_(std::move(address)) {}
  ~SntpResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  // Binds <address>:123; the error text when that is refused.
  std::string start() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::strerror(errno);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(tc_clock::kNtpPort);
    if (::inet_pton(AF_INET, address_.c_str(), &a.sin_addr) != 1) return "not an IPv4 address: " + address_;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return std::strerror(errno);
    thread_ = std::thread([this] { run(); });
    return {};
  }

  int requests() const { return requests_.load(); }

 private:
  void run() {
    std::uint8_t buf[512];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n != 48 || (buf[0] & 7) != 3) continue;  // only client requests
      ++requests_;
      if (before_reply) before_reply();
      std::uint8_t reply[48] = {};
      reply[0] = (0 << 6) | (4 << 3) | 4;  // server
      reply[1] = 2;                        // stratum
      std::memcpy(reply + 24, buf + 40, 8);  // originate = the client's transmit
      std::uint64_t ts = tc_clock::unix_to_ntp(unix_time_);
      for (int i = 7; i >= 0; --i, ts >>= 8) reply[40 + i] = static_cast<std::uint8_t>(ts & 0xff);
      std::memcpy(reply + 32, reply + 40, 8);  // receive time
      ::sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  double unix_time_;
  std::string address_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace zentor::testing
