// One client at a time: accept, read the HTTP upgrade request within bounds,
// check its Origin, answer the WebSocket handshake, then send each frame the
// mailbox hands over as one binary message until a send fails. Every socket
// operation runs asynchronously on this thread's own I/O context with a
// deadline, so no client can hold the thread.
#include "listener.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cstdlib>
#include <functional>

#include "zentor/core/log.h"

namespace zentor::frame_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The lambda takes unsigned char because tolower is undefined for the negative values a plain char
// can hold.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool origin_allowed(std::optional<std::string_view> origin, std::string_view allowed) {
  if (!origin) return true;
  const std::string_view o = trim(*origin);
  while (!allowed.empty()) {
    const auto comma = allowed.find(',');
    const std::string_view item = trim(allowed.substr(0, comma));
    if (!item.empty() && item == o) return true;
    if (comma == std::string_view::npos) break;
    allowed.remove_prefix(comma + 1);
  }
  const auto sep = o.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;  // "null" and anything malformed
  const std::string scheme = lower(o.substr(0, sep));
  static constexpr std::string_view kWebSchemes[] = {"http", "https", "ws", "wss", "chrome-extension",
                                                     "moz-extension", "safari-web-extension"};
  return std::find(std::begin(kWebSchemes), std::end(kWebSchemes), scheme) == std::end(kWebSchemes);
}

// What the client thread and the destructor share. `accepted` carries the socket from run() to
// serve_client(), and `client` points at the stream in use so that the destructor's handler can
// close it.
struct FrameServer::Listener::Io {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<tcp::socket> accepted;
  beast::tcp_stream* client = nullptr;  // touched on the client thread only
};

Result<std::unique_ptr<FrameServer::Listener>> FrameServer::Listener::start(std::shared_ptr<SharedCells> cells) {
  auto io = std::make_unique<Io>();
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which is read back below. Each step runs only while
  // `ec` is clear, so the first failure is the one reported.
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
  io->acceptor.open(ep.protocol(), ec);
  if (!ec) io->acceptor.bind(ep, ec);
  if (!ec) io->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  std::uint16_t port = 0;
  if (!ec) port = io->acceptor.local_endpoint(ec).port();
  if (ec) return Error(fmt::format("bind ephemeral port: {}", ec.message()));
  std::unique_ptr<Listener> l(new Listener(std::move(io), std::move(cells), port));
  try {
    // The raw pointer stays valid because the destructor joins the thread before the members go.
    l->thread_ = std::thread([raw = l.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return Error(fmt::format("frame server thread: {}", e.what()));
  }
  return l;
}

FrameServer::Listener::Listener(std::unique_ptr<Io> io, std::shared_ptr<SharedCells> cells, std::uint16_t port)
    : io_(std::move(io)), cells_(std::move(cells)), port_(port) {}

FrameServer::Listener::~Listener() {
  // Set before the two wake-ups below, so that whichever wait they end, the thread finds the flag
  // already raised.
  closing_ = true;
  // Runs on the client thread inside its I/O context (or never, when the
  // thread is waiting on the mailbox, which close() wakes).
  asio::post(io_->ioc, [io = io_.get()] {
    // Closing the sockets makes their pending operations complete with an error, which lets the
    // thread's run() return.
    boost::system::error_code ignored;
    io->acceptor.close(ignored);
    if (io->client != nullptr) io->client->socket().close(ignored);
  });
  cells_->mailbox.close();
  if (thread_.joinable()) thread_.join();
}

void FrameServer::Listener::run() {
  pthread_setname_np(pthread_self(), "frame-server");
  log::linef("[frame_server] WebSocket listening on 127.0.0.1:{}", port_);
  while (!closing_) {
    tcp::socket socket(io_->ioc);
    boost::system::error_code ec;
    // A context that ran out of work stays stopped, and without restart() the next run() would
    // return at once.
    io_->ioc.restart();
    io_->acceptor.async_accept(socket, [&ec](boost::system::error_code e) { ec = e; });
    io_->ioc.run();
    if (closing_) break;
    if (ec) {
      log::linef("[frame_server] accept error: {}", ec.message());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // e.g. out of descriptors: do not spin
      continue;
    }
    log::line("[frame_server] client connected");
    io_->accepted.emplace(std::move(socket));
    serve_client();
    // The stream this pointed to ended with serve_client(), so it is cleared before the context
    // runs again and the destructor's handler could use it.
    io_->client = nullptr;
    io_->accepted.reset();
  }
}

// Runs the I/O context until the one pending operation has completed.
namespace {
void run_once(asio::io_context& ioc) {
  ioc.restart();
  ioc.run();
}
}  // namespace

// Takes one client from upgrade request to disconnect. The stream first lives in `stream` and then
// moves into `ws`, so each stage has its own way of closing the socket.
void FrameServer::Listener::serve_client() {
  boost::system::error_code ec;
  beast::tcp_stream stream(std::move(*io_->accepted));
  io_->client = &stream;
  // The size limit applies to the buffer as well as to the parser's header, so a request that
  // never ends fails instead of growing.
  beast::flat_buffer buffer(kHandshakeMaxBytes);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kHandshakeMaxBytes));
  parser.body_limit(0);
  stream.expires_after(kHandshakeTimeout);
  http::async_read(stream, buffer, parser, [&ec](boost::system::error_code e, std::size_t) { ec = e; });
  run_once(io_->ioc);
  auto drop = [&](std::string_view why) {
    log::linef("[frame_server] handshake error: {}", why);
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
  };
  // Checked before `ec`: on shutdown the error comes from the destructor closing the socket and is
  // no handshake failure to log.
  if (closing_) return;
  if (ec) return drop(ec == beast::error::timeout ? "no upgrade request within the time limit" : ec.message());
  const auto& req = parser.get();

  std::optional<std::string_view> origin;
  if (auto it = req.find(http::field::origin); it != req.end()) origin = it->value();
  const char* allowed = std::getenv("ZENTOR_PREVIEW_ORIGINS");
  if (!origin_allowed(origin, allowed != nullptr ? allowed : "")) {
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = "origin not allowed\n";
    res.keep_alive(false);
    res.prepare_payload();
    stream.expires_after(kHandshakeTimeout);
    http::async_write(stream, res, [](boost::system::error_code, std::size_t) {});
    run_once(io_->ioc);
    // `origin` holds a value here, since origin_allowed accepts a request without one.
    return drop(fmt::format("origin {} refused", *origin));
  }

  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  // The move left `stream` empty, so the pointer must follow the socket into `ws` before the
  // context runs again.
  io_->client = &beast::get_lowest_layer(ws);
  // The WebSocket layer's own timers are off because the deadlines are set on the TCP stream
  // beneath it.
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  beast::get_lowest_layer(ws).expires_after(kHandshakeTimeout);
  ws.async_accept(req, [&ec](boost::system::error_code e) { ec = e; });
  run_once(io_->ioc);
  if (closing_) return;
  if (ec) {
    log::linef("[frame_server] handshake error: {}", ec.message());
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    return;
  }
  ws.binary(true);
  ws.auto_fragment(false);

  // The client never sends frames of its own, but reading shows at once
  // that it went away (a reloaded page), instead of at the next send.
  beast::get_lowest_layer(ws).expires_never();
  bool gone = false;
  beast::flat_buffer inbox;
  // Starts the next read from the handler of the last, so one read stays pending until an error
  // sets `gone`. What arrives is thrown away.
  std::function<void()> read_next = [&] {
    ws.async_read(inbox, [&](boost::system::error_code e, std::size_t) {
      if (e) {
        gone = true;
        return;
      }
      inbox.consume(inbox.size());
      read_next();
    });
  };
  read_next();
  auto disconnected = [&](bool after_send_error) {
    if (after_send_error) log::line("[frame_server] send error, client disconnected");
    cells_->mailbox.clear();
    cells_->last_sent_ns = 0;
    log::line("[frame_server] client disconnected");
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    // The pending read ends with the socket.
    io_->ioc.restart();
    // Run to the end while `ws`, `inbox` and `gone` still exist, because the read's handler refers
    // to them.
    io_->ioc.run();
  };
  // run_once() would not return here, as the pending read keeps the context busy. Handlers are run
  // one at a time instead, until the write's own handler sets `done`.
  auto send = [&](const Frame& frame) {
    bool done = false;
    beast::get_lowest_layer(ws).expires_after(kSendTimeout);
    ws.async_write(asio::buffer(frame.jpeg), [&](boost::system::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    io_->ioc.restart();
    while (!done && io_->ioc.run_one() > 0) {
    }
    beast::get_lowest_layer(ws).expires_never();
    return !ec && done;
  };

  std::optional<Frame> frame;
  bool closed = false;
  // A frame already waiting goes first; else the current picture.
  frame = cells_->mailbox.take();
  if (!frame) frame = current_;
  while (!closing_) {
    // Skipped when a frame is already in hand. Otherwise the wait ends after kClientCheck even
    // without a frame, so that the socket is looked at regularly.
    if (!frame) frame = cells_->mailbox.wait_take_for(kClientCheck, closed);
    if (closed || closing_) return;
    io_->ioc.restart();
    // Runs the handlers that are ready without blocking; between sends this is where a finished
    // read sets `gone`.
    io_->ioc.poll();
    if (gone) return disconnected(false);
    if (!frame) continue;
    if (!send(*frame)) return disconnected(true);
    if (frame->pts_ns != 0) cells_->last_sent_ns = frame->pts_ns;
    // Kept only after a successful send. A moved-from optional still holds a value, so the reset
    // below is what makes the next pass wait for a new frame.
    current_ = std::move(frame);
    frame.reset();
  }
}

}  // namespace zentor::frame_server
