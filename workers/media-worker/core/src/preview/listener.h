// The frame server's loopback WebSocket endpoint and its client thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "zentor/core/frame_server.h"

namespace zentor::frame_server {

// Bounds of the opening handshake: a client must finish its HTTP upgrade
// request within this time and this many bytes, or it is dropped.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{3000};
inline constexpr std::size_t kHandshakeMaxBytes = 8192;
// A send that makes no progress for this long drops the client.
inline constexpr std::chrono::milliseconds kSendTimeout{5000};
// How soon a client that went away is noticed while no frame is sent.
inline constexpr std::chrono::milliseconds kClientCheck{100};

// Whether a handshake with this Origin header is served. The host's own
// client sends none, or the origin of its own pages (file:// or the
// application's own scheme). A page in a web browser sends an http(s),
// extension or "null" origin; those are refused unless listed in
// `allowed` (comma-separated exact origins, from ZENTOR_PREVIEW_ORIGINS).
bool origin_allowed(std::optional<std::string_view> origin, std::string_view allowed);

class FrameServer::Listener {
 public:
  // Binds 127.0.0.1 on an ephemeral port and starts the client thread.
  static Result<std::unique_ptr<Listener>> start(std::shared_ptr<SharedCells> cells);
  // Closes the port, drops a connected client and ends the thread.
  ~Listener();

  std::uint16_t port() const { return port_; }

 private:
  struct Io;
  Listener(std::unique_ptr<Io> io, std::shared_ptr<SharedCells> cells, std::uint16_t port);
  void run();
  void serve_client();

  std::unique_ptr<Io> io_;
  std::shared_ptr<SharedCells> cells_;
  std::uint16_t port_ = 0;
  std::atomic<bool> closing_{false};
  std::thread thread_;
  // The picture the last client got: a client that comes while nothing
  // new is made (the transport paused) gets it first. Client thread only.
  std::optional<Frame> current_;
};

}  // namespace zentor::frame_server
