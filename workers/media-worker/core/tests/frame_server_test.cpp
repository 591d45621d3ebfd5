// The preview frame server on its real loopback port: frames from its own
// decode and from a file source's tap reach a WebSocket client (Boost.Beast's
// client) as JPEGs that ffmpeg decodes to the fitted size and to the picture
// ffmpeg decodes from the same file; foreign web origins and clients that
// never finish their handshake are dropped; a failed pipeline is stopped.
#include <arpa/inet.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media_fixtures.h"
#include "preview/listener.h"
#include "zentor/core/bounded_stop.h"
#include "zentor/core/frame_server.h"

namespace {

namespace fsv = zentor::frame_server;
namespace zt = zentor::testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// GStreamer reports every element dropped while not in NULL.
std::atomic<int> g_dispose_criticals{0};
void count_criticals(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message != nullptr && std::string_view(message).find("Trying to dispose element") != std::string_view::npos) {
    g_dispose_criticals++;
  }
  g_log_default_handler(domain, level, message, nullptr);
}

class Env : public ::testing::Environment {
 public:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    g_log_set_handler("GStreamer", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                      count_criticals, nullptr);
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Env);

// A WebSocket client of the frame server: Boost.Beast's, with deadlines.
class Client {
 public:
  bool connect(std::uint16_t port, std::optional<std::string> origin = std::nullopt) {
    boost::system::error_code ec;
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.expires_after(10s);
    tcp.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                      [&](boost::system::error_code e) { ec = e; });
    run();
    if (ec) return false;
    if (origin) {
      ws_.set_option(websocket::stream_base::decorator(
          [o = *origin](websocket::request_type& req) { req.set(beast::http::field::origin, o); }));
    }
    tcp.expires_after(10s);
    ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/", [&](boost::system::error_code e) { ec = e; });
    run();
    return !ec;
  }

  // The next binary message, or nothing within the limit.
  std::optional<std::vector<std::uint8_t>> read(std::chrono::milliseconds limit = 10s) {
    boost::system::error_code ec;
    beast::flat_buffer buf;
    beast::get_lowest_layer(ws_).expires_after(limit);
    ws_.async_read(buf, [&](boost::system::error_code e, std::size_t) { ec = e; });
    run();
    if (ec || !ws_.got_binary()) return std::nullopt;
    const auto* p = static_cast<const std::uint8_t*>(buf.data().data());
    return std::vector<std::uint8_t>(p, p + buf.size());
  }

  void drop() {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }
  // Ends a read blocked on another thread.
  void shutdown_from_other_thread() { ::shutdown(beast::get_lowest_layer(ws_).socket().native_handle(), SHUT_RDWR); }

 private:
  void run() {
    ioc_.restart();
    ioc_.run();
  }
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
};

// A plain TCP peer for the handshakes the WebSocket client would not send.
class RawPeer {
 public:
  explicit RawPeer(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawPeer() { close(fd_); }
  bool connected() const { return connected_; }
  void send_text(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Everything the server sends until it closes; nothing when it is still
  // open at the limit.
  std::optional<std::string> read_until_closed(std::chrono::milliseconds limit) {
    std::string got;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string upgrade_request(std::uint16_t port, const std::string& extra_headers) {
  return "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         extra_headers + "\r\n";
}

std::unique_ptr<fsv::FrameServer> new_server() {
  auto s = fsv::FrameServer::create();
  if (!s) ADD_FAILURE() << s.error().full_text();
  return s ? std::move(s.value()) : nullptr;
}

// A small frame posted straight into a shared-decode server's mailbox.
void publish_gray(const fsv::PreviewSender& sender, std::optional<std::uint64_t> pts = std::nullopt) {
  std::vector<std::uint8_t> rgb(64 * 48 * 3, 128);
  fsv::publish_preview_jpeg(sender, rgb.data(), rgb.size(), 64, 48, 64 * 3, pts);
}

// Decodes the JPEG with ffmpeg and compares it with ffmpeg's own decode of
// the file's first frame at the expected size.
void expect_frame_matches(const std::vector<std::uint8_t>& jpeg, const std::filesystem::path& file, int w, int h) {
  const auto got = zt::decode_jpeg(jpeg);
  EXPECT_EQ(got.width, w);
  EXPECT_EQ(got.height, h);
  const auto ref = zt::ffmpeg_rgb_frame(file, w, h);
  ASSERT_EQ(ref.size(), static_cast<std::size_t>(w) * h * 3);
  // Quality 60 JPEG and two scalers differ by a few levels; a frame read
  // with the wrong row length is sheared and differs by tens.
  EXPECT_LT(zt::mean_abs_error(got.rgb, ref), 8.0) << w << "x" << h;
}

TEST(FramePreviewSize, FitRule) {
  struct Case {
    std::uint32_t w, h, box_w, box_h;
    fsv::Size want;
  };
  const Case cases[] = {
      {3840, 1600, 1280, 720, {1280, 532}}, {3840, 2160, 1280, 720, {1280, 720}}, {640, 360, 1280, 720, {640, 360}},
      {0, 1080, 1280, 720, {1280, 720}},    {854, 480, 1280, 720, {854, 480}},    {1920, 1081, 1280, 720, {1276, 720}},
      {10000, 3, 1280, 720, {1280, 2}},     {3, 10000, 1280, 720, {4, 720}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsv::fit_preview_size(c.w, c.h, c.box_w, c.box_h), c.want) << c.w << "x" << c.h;
  }
}

TEST(FramePreviewOrigin, WebOriginsAreRefused) {
  struct Case {
    std::optional<std::string_view> origin;
    std::string_view allowed;
    bool accepted;
  };
  const Case cases[] = {
      {std::nullopt, "", true},
      {"file://", "", true},
      {"app://zentor", "", true},
      {"http://localhost:3000", "", false},
      {"https://example.com", "", false},
      {"HTTP://127.0.0.1", "", false},
      {"null", "", false},
      {"chrome-extension://abcdef", "", false},
      {"", "", false},
      {"http://localhost:5173", "http://localhost:3000, http://localhost:5173", true},
      {"http://localhost:5174", "http://localhost:5173", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fsv::origin_allowed(c.origin, c.allowed), c.accepted) << (c.origin ? *c.origin : "(none)");
  }
}

// Own decode of a still picture at the odd source width, at a smaller odd
// width and at the default size: every frame arrives as a JPEG of the fitted
// size showing the same picture as ffmpeg's decode.
TEST(FrameServerOwnDecode, JpegsAtTheFittedSizeMatchFfmpeg) {
  const auto file = zt::fixture("still_854x480.mp4");
  struct Case {
    std::uint32_t w, h;
    int want_w, want_h;
  };
  const Case cases[] = {{854, 480, 854, 480}, {427, 240, 427, 240}, {0, 0, 1280, 720}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto server = new_server();
    ASSERT_TRUE(server);
    auto started = server->start(file.string(), c.w, c.h);
    ASSERT_TRUE(started) << started.error().full_text();
    EXPECT_TRUE(server->is_serving(file.string()));
    Client client;
    ASSERT_TRUE(client.connect(server->port()));
    auto frame = client.read();
    ASSERT_TRUE(frame.has_value());
    expect_frame_matches(*frame, file, c.want_w, c.want_h);
    // Own decode follows the pipeline: the position moves on.
    const auto deadline = Clock::now() + 5s;
    while (!server->reported_position() && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(server->reported_position().has_value());
    server->shutdown();
    EXPECT_FALSE(server->is_serving(file.string()));
  }
  EXPECT_EQ(g_dispose_criticals.load(), 0);
}

// Shared decode: a file source's preview tap hands RGB samples (rows padded
// to 4 bytes at 854 pixels) to the sender; the client gets them as JPEGs,
// and the server's positions follow the frames' PTS.
TEST(FrameServerSharedDecode, TapSamplesReachTheClient) {
  const auto file = zt::fixture("still_854x480.mp4");
  auto server = new_server();
  ASSERT_TRUE(server);
  server->attach_shared_decode(file.string());
  EXPECT_TRUE(server->is_serving(file.string()));
  const fsv::PreviewSender sender = server->sender_handles();

  const std::string launch = "filesrc location=\"" + file.string() + "\"" +
                             " ! decodebin ! videoconvert ! videoscale ! video/x-raw,format=RGB,width=854,height=480"
                             " ! appsink name=tap sync=false";
  GstElement* pipe = gst_parse_launch(launch.c_str(), nullptr);
  ASSERT_NE(pipe, nullptr);
  GstElement* tap = gst_bin_get_by_name(GST_BIN(pipe), "tap");
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  std::vector<GstSample*> samples;
  for (int i = 0; i < 3; ++i) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(tap), 10 * GST_SECOND);
    ASSERT_NE(s, nullptr);
    samples.push_back(s);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(tap);
  gst_object_unref(pipe);

  // A frame waiting when the client connects is sent at once.
  EXPECT_EQ(fsv::publish_preview_sample(sender, samples[0]), GST_FLOW_OK);
  Client client;
  ASSERT_TRUE(client.connect(server->port()));
  auto first = client.read();
  ASSERT_TRUE(first.has_value());
  expect_frame_matches(*first, file, 854, 480);

  EXPECT_EQ(fsv::publish_preview_sample(sender, samples[2]), GST_FLOW_OK);
  ASSERT_TRUE(client.read().has_value());
  const double pts = static_cast<double>(GST_BUFFER_PTS(gst_sample_get_buffer(samples[2]))) / 1e9;
  ASSERT_TRUE(server->reported_position().has_value());
  EXPECT_NEAR(*server->reported_position(), pts, 1e-6);
  const auto deadline = Clock::now() + 2s;
  while (server->last_sent_position() != pts && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server->last_sent_position(), pts);

  // Paused in shared decode: the position stays where the frames left it.
  server->pause();
  EXPECT_EQ(server->reported_position(), pts);
  server->seek_now(1.5);
  EXPECT_EQ(server->reported_position(), 1.5);
  // While a deferred seek is pending the position is not reported.
  server->set_deferred_seek_token(fsv::next_deferred_seek_token());
  EXPECT_FALSE(server->reported_position().has_value());

  EXPECT_EQ(fsv::publish_preview_sample(sender, nullptr), GST_FLOW_ERROR);
  for (GstSample* s : samples) gst_sample_unref(s);
}

// A page reloaded while the transport is paused: the server notices the
// old client leave without a frame to send, and the new client gets the
// current picture at once instead of waiting for the next frame.
TEST(FrameServerClients, AReloadedPageGetsTheCurrentPictureWhilePaused) {
  auto server = new_server();
  ASSERT_TRUE(server);
  server->attach_shared_decode("paused.mp4");
  const fsv::PreviewSender sender = server->sender_handles();
  publish_gray(sender, 2'000'000'000);
  Client first;
  ASSERT_TRUE(first.connect(server->port()));
  auto picture = first.read();
  ASSERT_TRUE(picture.has_value());
  first.drop();
  for (int reload = 0; reload < 2; ++reload) {
    SCOPED_TRACE(reload);
    Client next;
    ASSERT_TRUE(next.connect(server->port())) << "the server still serves the page that went away";
    auto again = next.read(3s);
    ASSERT_TRUE(again.has_value()) << "no picture for the new page until the transport plays";
    EXPECT_EQ(*again, *picture);
    next.drop();
  }
  // New pictures still reach the page that is there.
  Client last;
  ASSERT_TRUE(last.connect(server->port()));
  ASSERT_TRUE(last.read(3s).has_value());
  publish_gray(sender, 3'000'000'000);
  EXPECT_TRUE(last.read(3s).has_value());
}

// Which frames a sender publishes: nothing while inactive; with a pending
// target only the first frame inside [target - 8 ms, target + 60 ms].
TEST(FrameServerSharedDecode, PublishingFollowsActivityAndTarget) {
  auto server = new_server();
  ASSERT_TRUE(server);
  const fsv::PreviewSender sender = server->sender_handles();
  auto& cells = *sender.cells;

  publish_gray(sender, 5'000'000);
  EXPECT_FALSE(cells.mailbox.take().has_value()) << "published while inactive";

  server->attach_shared_decode("/clip.mov");
  publish_gray(sender);  // no PTS: published with 0, the position stays
  auto f = cells.mailbox.take();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->pts_ns, 0u);
  EXPECT_EQ(cells.position_ns.load(), 0u);

  cells.pending_target_ns = 2'000'000'000;
  struct Step {
    std::optional<std::uint64_t> pts;
    bool published;
  };
  const Step steps[] = {
      {std::nullopt, false}, {1'900'000'000, false}, {1'993'000'000, true},
      {2'000'000'000, false},  // already served
  };
  for (const auto& s : steps) {
    publish_gray(sender, s.pts);
    EXPECT_EQ(cells.mailbox.take().has_value(), s.published) << (s.pts ? *s.pts : 0);
  }
  EXPECT_EQ(cells.position_ns.load(), 1'993'000'000u);
  // A seek clears the target: every frame is published again.
  server->seek_now(3.0);
  publish_gray(sender, 3'500'000'000);
  EXPECT_TRUE(cells.mailbox.take().has_value());
  // Of several frames posted while nobody reads, only the newest waits.
  publish_gray(sender, 4'000'000'000);
  publish_gray(sender, 4'040'000'000);
  f = cells.mailbox.take();
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->pts_ns, 4'040'000'000u);
  EXPECT_FALSE(cells.mailbox.take().has_value());
}

// Handshakes the host's own client never sends: a foreign web origin gets
// 403, a request that never ends is dropped after the time limit, an
// oversized one at once; the next client is served each time.
TEST(FrameServerHandshake, ForeignOriginsAndUnfinishedHandshakesAreDropped) {
  auto server = new_server();
  ASSERT_TRUE(server);
  server->attach_shared_decode("/clip.mov");
  const auto sender = server->sender_handles();
  const std::uint16_t port = server->port();
  // Frames keep coming, as from a playing file: a dropped client is noticed
  // on a failed send.
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    for (std::uint64_t pts = 1; !stop; ++pts) {
      publish_gray(sender, pts * 40'000'000);
      std::this_thread::sleep_for(20ms);
    }
  });

  for (const std::string origin : {"http://localhost:8080", "https://evil.example", "null"}) {
    RawPeer peer(port);
    ASSERT_TRUE(peer.connected());
    peer.send_text(upgrade_request(port, "Origin: " + origin + "\r\n"));
    auto reply = peer.read_until_closed(5s);
    ASSERT_TRUE(reply.has_value()) << origin << ": connection left open";
    EXPECT_EQ(reply->rfind("HTTP/1.1 403", 0), 0u) << *reply;
  }
  for (const std::optional<std::string>& origin : {std::optional<std::string>{}, std::optional<std::string>{"file://"}}) {
    Client client;
    ASSERT_TRUE(client.connect(port, origin)) << origin.value_or("(no origin)");
    EXPECT_TRUE(client.read().has_value());
    client.drop();
  }
  {
    RawPeer slow(port);
    ASSERT_TRUE(slow.connected());
    // Let the server drop the previous client and take this one.
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    slow.send_text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    auto closed = slow.read_until_closed(fsv::kHandshakeTimeout + 3s);
    ASSERT_TRUE(closed.has_value()) << "a client that never finished its handshake was kept";
    EXPECT_GE(Clock::now() - start, fsv::kHandshakeTimeout - 500ms);
    Client next;
    ASSERT_TRUE(next.connect(port));
    EXPECT_TRUE(next.read().has_value());
    next.drop();
  }
  {
    RawPeer big(port);
    ASSERT_TRUE(big.connected());
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    big.send_text(upgrade_request(port, "X-Padding: " + std::string(fsv::kHandshakeMaxBytes, 'a') + "\r\n"));
    ASSERT_TRUE(big.read_until_closed(5s).has_value());
    EXPECT_LT(Clock::now() - start, 1s);
  }
  stop = true;
  feeder.join();
}

// Standard error written while this lives, for the server's log lines.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/zentor-stderr-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(2);
    dup2(fd_, 2);
  }
  ~StderrCapture() {
    dup2(saved_, 2);
    close(saved_);
    close(fd_);
    std::filesystem::remove(path_);
  }
  std::size_t count(const std::string& needle) const {
    auto [text, ok] = zt::run_capture("cat " + zt::quote(path_));
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// The transport's controls on an own decode: pause keeps the position, a
// scrub close to the last one within the debounce window is skipped (80 ms
// below half speed, 150 ms otherwise), seek-and-show brings one frame while
// paused, a speed of 0 counts as 1.
TEST(FrameServerOwnDecode, TransportControls) {
  const auto file = zt::fixture("still_854x480.mp4");
  auto server = new_server();
  ASSERT_TRUE(server);
  ASSERT_TRUE(server->start(file.string(), 320, 180));
  Client client;
  ASSERT_TRUE(client.connect(server->port()));
  ASSERT_TRUE(client.read().has_value());

  server->pause();
  EXPECT_TRUE(server->paused());
  ASSERT_TRUE(server->reported_position().has_value());

  StderrCapture log;
  const std::string seek_line = "[frame_server] rate seek ok";
  server->seek_debounced(1.00);
  server->seek_debounced(1.03);
  EXPECT_EQ(log.count(seek_line), 1u) << "a scrub within 150 ms and 0.05 s was not skipped";
  std::this_thread::sleep_for(200ms);
  server->seek_debounced(1.06);
  EXPECT_EQ(log.count(seek_line), 2u);
  server->seek_debounced(1.50);  // far enough away: never skipped
  EXPECT_EQ(log.count(seek_line), 3u);

  server->set_speed(0.25);
  EXPECT_EQ(log.count("[frame_server] set_speed 1x -> 0.25x"), 1u);
  const auto before = log.count(seek_line);
  server->seek_debounced(1.20);
  std::this_thread::sleep_for(100ms);
  server->seek_debounced(1.22);
  EXPECT_EQ(log.count(seek_line), before + 2) << "at quarter speed the window is 80 ms";
  server->set_speed(0);
  EXPECT_EQ(log.count("[frame_server] set_speed 0.25x -> 1x"), 1u);

  // Paused: nothing flows until seek-and-show lets one frame through at the
  // new position; play starts the flow again.
  std::atomic<int> received{0};
  std::thread reader([&] {
    while (client.read(30s).has_value()) received++;
  });
  auto settle = [&] {
    int last = -1;
    while (last != received.load()) {
      last = received.load();
      std::this_thread::sleep_for(400ms);
    }
    return last;
  };
  const int paused_count = settle();
  server->seek_and_show(0.8);
  EXPECT_TRUE(server->paused());
  for (auto deadline = Clock::now() + 3s; received.load() == paused_count && Clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(received.load(), paused_count) << "no frame after seek-and-show while paused";
  ASSERT_TRUE(server->reported_position().has_value());
  EXPECT_NEAR(*server->reported_position(), 0.8, 1e-9);
  const int shown_count = settle();
  EXPECT_LE(shown_count - paused_count, 2) << "frames kept flowing while paused";

  server->play();
  EXPECT_FALSE(server->paused());
  std::this_thread::sleep_for(600ms);
  EXPECT_GE(received.load() - shown_count, 5) << "play did not resume the flow";
  client.shutdown_from_other_thread();
  reader.join();
}

// The deferred seek brings a fresh own decode to where the file transport
// stands once it serves the file (however long its preroll takes on a busy
// machine), and gives up after its 25 attempts, about 2 s, on one that never
// does; a position is not reported while it is pending.
TEST(FrameServerOwnDecode, DeferredSeekFollowsTheTransport) {
  const auto file = zt::fixture("still_854x480.mp4").string();
  const auto dir = std::filesystem::temp_directory_path().string();
  auto paused_at_one = [](const std::string&) {
    zentor::main::TransportView v;
    v.position = 1.0;
    v.speed = 0.0;  // counts as 1
    v.playing = false;
    return std::optional<zentor::main::TransportView>(v);
  };
  struct Case {
    std::string id, path;
    bool serves;
  };
  for (const auto& c : {Case{"deferred-ok", file, true}, Case{"deferred-bad", dir, false}}) {
    SCOPED_TRACE(c.id);
    auto created = new_server();
    ASSERT_TRUE(created);
    std::uint64_t token = 0;
    {
      auto servers = fsv::table().lock();
      (*servers)[c.id] = std::move(created);
      auto& s = *(*servers)[c.id];
      EXPECT_EQ(static_cast<bool>(s.start(c.path, 320, 180)), c.serves);
      token = fsv::next_deferred_seek_token();
      s.set_deferred_seek_token(token);
      EXPECT_FALSE(s.reported_position().has_value());
    }
    const auto start = Clock::now();
    fsv::start_deferred_seek(c.id, c.path, token, paused_at_one);
    // It runs where the worker's shutdown waits for it.
    EXPECT_GE(zentor::lifecycle::reaper_busy(), 1u);
    const fsv::ServerPtr server = fsv::find(c.id);
    ASSERT_TRUE(server);
    auto pending = [&] {
      auto held = server->hold();
      return server->deferred_seek_token() != 0;
    };
    // A bound for a stuck seek: past the preroll limit it gives up.
    while (pending() && Clock::now() - start < fsv::kDeferredPrerollLimit + 10s) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(pending());
    {
      auto held = server->hold();
      if (c.serves) {
        EXPECT_TRUE(server->paused());
        EXPECT_EQ(server->reported_position(), 1.0);
      } else {
        EXPECT_GE(Clock::now() - start, 1900ms) << "gave up before its 25 attempts";
      }
    }
    fsv::table().lock()->erase(c.id);
    const auto gone = Clock::now() + 2s;
    while (zentor::lifecycle::reaper_busy() != 0 && Clock::now() < gone) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(zentor::lifecycle::reaper_busy(), 0u) << "the seek's job did not end";
  }
}

// The preview upgrade after a file source (re)started: a server running its
// own decode, or whose tap a rebuilt source orphaned, moves onto the
// source's tap at the transport's fitted size and position; an idle server,
// or one whose tap is current, is left alone.
TEST(FrameServerSharedDecode, UpgradeMovesThePreviewOntoTheSourceTap) {
  const auto file = zt::fixture("still_854x480.mp4").string();
  zentor::main::TransportView state;
  state.file_path = file;
  state.width = 3840;
  state.height = 1600;
  state.position = 1.25;
  state.speed = 1.0;
  state.playing = false;
  enum class Start { Idle, OwnDecode, SharedCurrent, SharedOrphaned };
  struct Case {
    Start start;
    bool attached;
  };
  for (const auto& c : {Case{Start::Idle, false}, Case{Start::OwnDecode, true}, Case{Start::SharedCurrent, false},
                        Case{Start::SharedOrphaned, true}}) {
    SCOPED_TRACE(static_cast<int>(c.start));
    const std::string id = "upgrade";
    {
      auto servers = fsv::table().lock();
      (*servers)[id] = new_server();
      auto& s = *(*servers)[id];
      if (c.start == Start::OwnDecode) ASSERT_TRUE(s.start(file, 854, 480));
      if (c.start == Start::SharedCurrent || c.start == Start::SharedOrphaned) s.attach_shared_decode(file);
    }
    int attaches = 0;
    fsv::PreviewSender given;
    fsv::FilePreviewTap tap;
    tap.is_current = [&](const std::string&) { return c.start == Start::SharedCurrent; };
    tap.attach = [&](const std::string& tap_id, std::uint32_t w, std::uint32_t h, fsv::PreviewSender sender) {
      ++attaches;
      EXPECT_EQ(tap_id, id);
      EXPECT_EQ(w, 1280u);
      EXPECT_EQ(h, 532u);
      given = sender;
      return true;
    };
    fsv::upgrade_to_shared_decode(id, state, tap);
    EXPECT_EQ(attaches, c.attached ? 1 : 0);
    auto servers = fsv::table().lock();
    auto& s = *(*servers)[id];
    if (c.attached) {
      EXPECT_TRUE(s.shared_decode());
      EXPECT_FALSE(s.has_pipeline());
      EXPECT_TRUE(s.is_serving(file));
      EXPECT_TRUE(s.paused());
      EXPECT_EQ(s.reported_position(), 1.25);
      EXPECT_EQ(given.cells, s.sender_handles().cells);
      EXPECT_EQ(given.width, 1280);
    }
    servers->erase(id);
  }
}

// A decode that fails to start is stopped (set to NULL) before it is
// released.
TEST(FrameServerOwnDecode, FailedStartIsStoppedAndTheServerRecovers) {
  auto server = new_server();
  ASSERT_TRUE(server);
  const auto dir = std::filesystem::temp_directory_path();
  auto r = server->start(dir.string(), 320, 240);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("set_state Playing: ", 0), 0u) << r.error().message;
  EXPECT_FALSE(server->is_serving(dir.string()));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(g_dispose_criticals.load(), 0);

  const auto file = zt::fixture("still_854x480.mp4");
  ASSERT_TRUE(server->start(file.string(), 854, 480));
  Client client;
  ASSERT_TRUE(client.connect(server->port()));
  EXPECT_TRUE(client.read().has_value());

  auto bad = server->start("relative/clip.mov", 320, 240);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid file path");
  // The failed decode's stop ran on the worker's stop threads.
  zentor::lifecycle::shutdown_reaper(std::chrono::seconds(10));
}

}  // namespace
