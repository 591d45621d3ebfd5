// How tests see who holds a port: every way a UDP socket can be bound shows
// on its port and nowhere else, and watching a port never takes it from a
// listener (srt-live-transmit, which gives up at once when its bind fails)
// starting at that moment.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "loopback.h"
#include "outside_peers.h"
#include "test_ports.h"

namespace ports = zentor::testing::ports;
using namespace std::chrono_literals;

namespace {

// A socket of `type` bound on `port` of `family`'s `address` ("" for any).
int bound(int family, int type, const char* address, int port, bool v6only = false) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int ok = -1;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (*address) ::inet_pton(AF_INET, address, &a.sin_addr);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    const int only = v6only ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_any;
    if (*address) ::inet_pton(AF_INET6, address, &a.sin6_addr);
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (ok != 0) {
    ::close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) ::listen(fd, 1);
  return fd;
}

TEST(TestPorts, EveryBoundUdpSocketShowsOnItsPortOnly) {
  struct Case {
    const char* name;
    int family;
    const char* address;
    bool v6only;
  };
  const Case cases[] = {
      {"IPv4 any", AF_INET, "", false},
      {"IPv4 loopback", AF_INET, "127.0.0.1", false},
      {"IPv6 any, dual stack", AF_INET6, "", false},
      {"IPv6 loopback only", AF_INET6, "::1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int port = ports::next_free(SOCK_DGRAM, true);
    ASSERT_NE(port, 0);
    EXPECT_FALSE(zentor::testing::udp_port_in_use(port));
    const int fd = bound(c.family, SOCK_DGRAM, c.address, port, c.v6only);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(zentor::testing::udp_port_in_use(port));
    EXPECT_EQ(ports::udp_sockets_on(port).size(), 1u);
    EXPECT_TRUE(ports::udp_port_held_by(::getpid(), port));
    EXPECT_NE(ports::udp_port_holders(port).find("pid " + std::to_string(::getpid()) + " "), std::string::npos)
        << ports::udp_port_holders(port);
    // The next port (never handed out on its own) stays free.
    EXPECT_FALSE(zentor::testing::udp_port_in_use(port + 1));
    ::close(fd);
    EXPECT_FALSE(zentor::testing::udp_port_in_use(port));
    EXPECT_EQ(ports::udp_port_holders(port), "");
  }
  // A TCP listener is not a UDP socket on its port.
  const int port = ports::next_free(SOCK_STREAM);
  const int tcp = bound(AF_INET, SOCK_STREAM, "", port);
  ASSERT_GE(tcp, 0);
  EXPECT_FALSE(zentor::testing::udp_port_in_use(port));
  ::close(tcp);
}

// Polls udp_port_in_use(port) as fast as it can until it goes.
class Watcher {
 public:
  explicit Watcher(int port)
      : thread_([this, port] {
          while (!stop_) (void)zentor::testing::udp_port_in_use(port);
        }) {}
  ~Watcher() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(TestPorts, WatchingAPortNeverKeepsAStartingListenerFromIt) {
  const std::string err =
      (std::filesystem::temp_directory_path() / ("receiver-" + std::to_string(::getpid()) + ".err")).string();
  for (int start = 0; start < 20; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    const int port = ports::next_free();
    ASSERT_NE(port, 0);
    bool listening = false;
    {
      // Watched as hard as a test ever does, from before the listener
      // starts until it holds its port or has given up.
      Watcher watcher(port);
      zentor::testing::Peer rx(
          {"srt-live-transmit", "-q", "srt://:" + std::to_string(port) + "?mode=listener", "file://con"}, "", err);
      zentor::testing::eventually(
          [&] { return (listening = ports::udp_port_held_by(rx.pid(), port)) || rx.wait(0ms).has_value(); }, 10s);
    }
    std::ifstream in(err);
    std::stringstream said;
    said << in.rdbuf();
    EXPECT_TRUE(listening) << "the receiver said: " << said.str();
  }
  std::filesystem::remove(err);
}

}  // namespace
