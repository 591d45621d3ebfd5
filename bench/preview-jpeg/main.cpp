// Preview JPEG figures at 1920x1080.
//
// 1. Encoding: the same videotestsrc frames (RGB, 1080p) are JPEG-encoded at
//    quality 60 by the frame server's publishing path (in this process) and by
//    gst-launch-1.0's jpegenc (a child process); both count the source too.
//    Reported: frames per second and CPU milliseconds per frame.
// 2. Serving: the frame server decodes a 1080p 25 fps file (made by ffmpeg)
//    at full size and pushes every frame to a WebSocket client on loopback.
//    Reported: frames the client received per second of playback, and the
//    CPU the process used per second.
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "zentor/core/frame_server.h"

namespace fsv = zentor::frame_server;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kFrames = 300;
const char* kSource = "videotestsrc pattern=smpte num-buffers=300 ! video/x-raw,format=RGB,width=1920,height=1080";

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figure {
  double fps = 0;
  double cpu_ms_per_frame = 0;
};

Figure encode_ours() {
  const std::string launch = std::string(kSource) + " ! appsink name=out sync=false";
  GstElement* pipe = gst_parse_launch(launch.c_str(), nullptr);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
  auto server = fsv::FrameServer::create();
  if (!server) return {};
  server.value()->attach_shared_decode("bench");
  const fsv::PreviewSender sender = server.value()->sender_handles();
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  int n = 0;
  while (GstSample* s = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
    fsv::publish_preview_sample(sender, s);
    sender.cells->mailbox.take();
    gst_sample_unref(s);
    ++n;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  return {n / wall, cpu * 1000 / n};
}

Figure encode_gst_launch() {
  const std::string cmd =
      std::string("gst-launch-1.0 -q ") + kSource + " ! jpegenc quality=60 ! fakesink sync=false > /dev/null 2>&1";
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  if (std::system(cmd.c_str()) != 0) return {};
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
  return {kFrames / wall, cpu * 1000 / kFrames};
}

// Frames the client received per second of playback, CPU seconds per second.
std::pair<double, double> serve_file(const std::string& file, double seconds) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  auto server = fsv::FrameServer::create();
  if (!server) return {0, 0};
  asio::io_context ioc;
  beast::websocket::stream<beast::tcp_stream> ws(ioc);
  boost::system::error_code ec;
  beast::get_lowest_layer(ws).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.value()->port()), ec);
  if (ec) return {0, 0};
  ws.handshake("127.0.0.1", "/", ec);
  if (ec) return {0, 0};
  if (!server.value()->start(file, 1920, 1080)) return {0, 0};
  // Timed from the first frame on, so that the pipeline's start-up is not
  // counted as a gap in the stream.
  double cpu0 = 0;
  auto t0 = Clock::now();
  int frames = -1;
  while (frames < 0 || Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    if (frames == 0) {
      cpu0 = cpu_seconds(RUSAGE_SELF);
      t0 = Clock::now();
    }
    beast::flat_buffer buf;
    beast::get_lowest_layer(ws).expires_after(2s);
    ws.async_read(buf, [&](boost::system::error_code e, std::size_t) { ec = e; });
    ioc.restart();
    ioc.run();
    if (ec) break;
    ++frames;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  server.value()->shutdown();
  return {frames / wall, cpu / wall};
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  std::printf("Preview JPEG at 1920x1080, quality 60 (%d frames of videotestsrc)\n", kFrames);
  const Figure ours = encode_ours();
  const Figure ref = encode_gst_launch();
  std::printf("  %-34s %8.1f frames/s  %6.2f CPU ms/frame\n", "frame server (libturbojpeg)", ours.fps,
              ours.cpu_ms_per_frame);
  std::printf("  %-34s %8.1f frames/s  %6.2f CPU ms/frame\n", "gst-launch-1.0 ... ! jpegenc", ref.fps,
              ref.cpu_ms_per_frame);
  if (ref.cpu_ms_per_frame > 0) std::printf("  CPU ratio ours/reference: %.2f\n", ours.cpu_ms_per_frame / ref.cpu_ms_per_frame);

  const auto dir = std::filesystem::temp_directory_path() / ("zentor-bench-preview-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "1080p25.mp4").string();
  const std::string make = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 6 -c:v libx264 "
                           "-preset veryfast -pix_fmt yuv420p '" + file + "'";
  if (std::system(make.c_str()) == 0) {
    const auto [fps, cpu] = serve_file(file, 4.0);
    std::printf("Serving a 1080p 25 fps file over the WebSocket at 1920x1080:\n");
    std::printf("  %-34s %8.1f frames/s  %6.2f CPU s/s (decode + scale + JPEG + send)\n", "client received", fps, cpu);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
