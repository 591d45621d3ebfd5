// Ports that tests name before anything binds them.
//
// Every test process claims a block of 64 ports between 16384 and 32767,
// below the kernel's range for sockets bound to port 0 (32768 and up), by
// holding a lock on /tmp/zentor-test-ports/<block> that the kernel drops
// when the process ends. Two test processes running at once never share a
// block, and no SRT caller, ffmpeg or worker socket bound to port 0 is ever
// handed one of its ports: a port picked here stays free until the test
// binds it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace zentor::testing::ports {

inline constexpr int kFirst = 16384;
inline constexpr int kBlock = 64;
inline constexpr int kFixed = 32;  // ports 0..31 of a block are fixed(n); the rest next_free()
inline constexpr int kBlocks = (32768 - kFirst) / kBlock;

// The first port of this process's block, claimed on the first call.
inline int block_base() {
  static const int base = [] {
    const std::string dir = "/tmp/zentor-test-ports";
    ::mkdir(dir.c_str(), 0777);
    const int start = static_cast<int>(::getpid() % kBlocks);
    for (int i = 0; i < kBlocks; ++i) {
      const int b = (start + i) % kBlocks;
      const std::string path = dir + "/" + std::to_string(b);
      // Not closed on exec: the programs a test starts (the worker, ffmpeg,
      // srt-live-transmit) inherit the descriptor, so the claim lasts until
      // the last of them has gone. A peer outliving its test still holds its
      // ports, and the next test process must not be handed them.
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return kFirst + b * kBlock;
      ::close(fd);
    }
    return kFirst + start * kBlock;  // no lock to be had: the process id's block
  }();
  return base;
}

// Port `n` (0 to 31) of this process's block, the same on every call.
inline int fixed(int n) { return block_base() + n % kFixed; }

// True when nothing holds `port` (of socket `type`) on any local address.
inline bool bindable(int port, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The inodes of the UDP sockets bound on `port`, on any local address, IPv4
// or IPv6, as the kernel lists them for this network namespace. Reading the
// lists takes nothing: a probe that binds the port itself holds it for that
// instant, and a listener binding it at the same moment fails ("Address
// already in use"; srt-live-transmit then gives up with "srt_bind:
// Connection setup failure").
inline std::set<unsigned long> udp_sockets_on(int port) {
  std::set<unsigned long> inodes;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// The socket inodes among the open descriptors of process `pid`.
inline std::set<unsigned long> socket_inodes_of(int pid) {
  std::set<unsigned long> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return inodes;
  while (const dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string link = dir + "/" + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    unsigned long inode = 0;
    if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(d);
  return inodes;
}

// True when process `pid` itself holds a UDP socket bound on `port`.
inline bool udp_port_held_by(int pid, int port) {
  const auto bound = udp_sockets_on(port);
  if (bound.empty()) return false;
  for (unsigned long inode : socket_inodes_of(pid)) {
    if (bound.count(inode)) return true;
  }
  return false;
}

// Who holds UDP `port` ("pid 123 srt-live-transmit ...", one per line),
// for a failure message; empty when nobody does.
inline std::string udp_port_holders(int port) {
  const auto bound = udp_sockets_on(port);
  std::string out;
  if (bound.empty()) return out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    bool holds = false;
    for (unsigned long inode : socket_inodes_of(pid)) holds = holds || bound.count(inode) > 0;
    if (!holds) continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline");
    std::string argv((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    for (char& c : argv) c = c == '\0' ? ' ' : c;
    out += "pid " + std::to_string(pid) + " " + argv + "\n";
  }
  ::closedir(d);
  return out.empty() ? "a socket no process here shows\n" : out;
}

// An even port of the block's upper half that binds now (UDP, or TCP with
// SOCK_STREAM), another one on each of 16 calls. With `pair`, its successor
// binds too (RTP and RTCP, as ffmpeg takes them from an SDP description);
// the successor is never handed out on its own. 0 when none binds.
inline int next_free(int type = SOCK_DGRAM, bool pair = false) {
  static std::atomic<int> next{0};
  constexpr int kPairs = (kBlock - kFixed) / 2;
  for (int tries = 0; tries < kPairs; ++tries) {
    const int port = block_base() + kFixed + 2 * (next.fetch_add(1) % kPairs);
    if (bindable(port, type) && (!pair || bindable(port + 1, type))) return port;
  }
  return 0;
}

}  // namespace zentor::testing::ports
