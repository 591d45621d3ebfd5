// A UDP gate on 127.0.0.1 between an SRT peer and the worker that loses
// SRT data packets (control packets always pass) the way a bad network
// would: a share of them, or all of them for a while. Datagrams to `front`
// go on to `back`; answers come back to whoever last sent to `front`.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace zentor::testing {

class LossyGate {
 public:
  // Whether the n-th data packet (counted from 0 in the lossy direction),
  // passing `seconds` after the first one, is lost.
  using Rule = std::function<bool(double seconds, std::uint64_t n)>;

  // Whether a retransmitted data packet passing `seconds` after the first
  // data packet is lost.
  using ResentRule = std::function<bool(double seconds)>;

  // Loses data packets travelling towards `back` (or, with
  // `lose_towards_back` false, coming from it) as `rule` says. With
  // `resent`, packets the sender sends again are neither counted nor judged
  // by `rule` but by `resent` alone: the n-th packet is then the n-th the
  // sender sent first, the same packet on every gate that one sender feeds,
  // whatever each receiver asked to have sent again.
  LossyGate(int front, int back, bool lose_towards_back, Rule rule, ResentRule resent = nullptr)
      : lose_towards_back_(lose_towards_back), rule_(std::move(rule)), resent_(std::move(resent)) {
    front_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    back_fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    // Room for a burst of a high-rate stream while this thread is not
    // scheduled on a busy machine.
    const int room = 8 << 20;
    for (int fd : {front_fd_, back_fd_}) {
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    }
    sockaddr_in a = loopback(front);
    bind(front_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    sockaddr_in b = loopback(back);
    connect(back_fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
    thread_ = std::thread([this] { run(); });
  }
  // Every `every`-th data packet is lost.
  static Rule every(int n) {
    return [n](double, std::uint64_t i) { return (i + 1) % static_cast<std::uint64_t>(n) == 0; };
  }
  ~LossyGate() {
    stop_ = true;
    thread_.join();
    close(front_fd_);
    close(back_fd_);
  }
  LossyGate(const LossyGate&) = delete;
  LossyGate& operator=(const LossyGate&) = delete;

  int lost() const { return lost_; }
  // Seconds since the first data packet in the lossy direction (0 before).
  double seconds() const {
    const auto first = first_ns_.load();
    if (first == 0) return 0;
    return static_cast<double>(now_ns() - first) / 1e9;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  bool lose(const char* data, ssize_t n, bool towards_back) {
    const bool is_data = n > 0 && (static_cast<unsigned char>(data[0]) & 0x80) == 0;
    if (!is_data || towards_back != lose_towards_back_) return false;
    if (first_ns_.load() == 0) first_ns_ = now_ns();
    // The retransmitted flag of an SRT data packet (second word, bit 26).
    const bool resent = n > 4 && (static_cast<unsigned char>(data[4]) & 0x04) != 0;
    if (resent && resent_) {
      if (!resent_(seconds())) return false;
    } else if (!rule_(seconds(), data_seen_++)) {
      return false;
    }
    ++lost_;
    return true;
  }
  void run() {
    char buf[2048];
    sockaddr_in client{};
    socklen_t client_len = 0;
    while (!stop_) {
      pollfd fds[2] = {{front_fd_, POLLIN, 0}, {back_fd_, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      // Everything waiting is taken before polling again.
      for (int i = 0; i < 64 && (fds[0].revents & POLLIN); ++i) {
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n = recvfrom(front_fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n <= 0) break;
        client = from;
        client_len = from_len;
        if (!lose(buf, n, true)) send(back_fd_, buf, static_cast<size_t>(n), 0);
      }
      for (int i = 0; i < 64 && (fds[1].revents & POLLIN); ++i) {
        ssize_t n = recv(back_fd_, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        if (client_len > 0 && !lose(buf, n, false)) {
          sendto(front_fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client), client_len);
        }
      }
    }
  }

  int front_fd_ = -1, back_fd_ = -1;
  bool lose_towards_back_;
  Rule rule_;
  ResentRule resent_;
  std::uint64_t data_seen_ = 0;
  std::atomic<std::int64_t> first_ns_{0};
  std::atomic<int> lost_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zentor::testing
