#include "zentor/core/socket_files.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace zentor::main {

bool socket_listened_on(const std::string& path) {
  // One line per socket: "Num RefCount Protocol Flags Type St Inode Path";
  // the flag 0x10000 marks a listening socket.
  std::ifstream in("/proc/net/unix");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, st, inode, bound;
    if (!(fields >> num >> refs >> protocol >> flags >> type >> st >> inode)) continue;
    fields >> std::ws;
    std::getline(fields, bound);
    if (bound != path) continue;
    unsigned long f = 0;
    std::istringstream(flags) >> std::hex >> f;
    if ((f & 0x10000UL) != 0) return true;
  }
  return false;
}

bool remove_stale_socket(const std::string& path) {
  if (socket_listened_on(path)) return false;
  ::unlink(path.c_str());
  return true;
}

}  // namespace zentor::main
