// Loopback helpers of the SRT input tests: per-process ports, SRT URLs,
// launched test pipelines and a polling wait.
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "test_ports.h"

namespace zentor::testing::srt_loopback {

using namespace std::chrono_literals;

class GstEnv : public ::testing::Environment {
 public:
  void SetUp() override { gst_init(nullptr, nullptr); }
};
inline const auto* const kGstEnv = ::testing::AddGlobalTestEnvironment(new GstEnv);

// Ports of this test process, apart from other test processes running now
// and from sockets bound to port 0 (see test_ports.h).
inline int port(int n) { return ports::fixed(n); }

inline std::string url(int p, const std::string& mode, const std::string& extra = "") {
  return "srt://127.0.0.1:" + std::to_string(p) + "?mode=" + mode + extra;
}

// A launched test pipeline, stopped with the object.
class Pipeline {
 public:
  explicit Pipeline(const std::string& description) {
    GError* err = nullptr;
    pipeline_ = gst_parse_launch(description.c_str(), &err);
    if (err) {
      ADD_FAILURE() << description << ": " << err->message;
      g_error_free(err);
    }
  }
  ~Pipeline() { stop(); }
  void play() {
    if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  void stop() {
    if (!pipeline_) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
  }
  // Counts the buffers reaching the sink pad of the element called "out".
  std::atomic<int>& counter() {
    if (!probed_) probe("out", count_);
    probed_ = true;
    return count_;
  }
  // The same for another element, counted from its first use.
  int count_of(const std::string& name) {
    auto& c = extra_[name];
    if (!c) {
      c = std::make_unique<std::atomic<int>>(0);
      probe(name, *c);
    }
    return c->load();
  }

 private:
  void probe(const std::string& name, std::atomic<int>& target) {
    if (pipeline_) {
      GstElement* out = gst_bin_get_by_name(GST_BIN(pipeline_), name.c_str());
      GstPad* pad = gst_element_get_static_pad(out, "sink");
      gst_pad_add_probe(
          pad, GST_PAD_PROBE_TYPE_BUFFER,
          [](GstPad*, GstPadProbeInfo*, gpointer d) {
            ++*static_cast<std::atomic<int>*>(d);
            return GST_PAD_PROBE_OK;
          },
          &target, nullptr);
      gst_object_unref(pad);
      gst_object_unref(out);
    }
  }

  GstElement* pipeline_ = nullptr;
  std::atomic<int> count_{0};
  bool probed_ = false;
  std::map<std::string, std::unique_ptr<std::atomic<int>>> extra_;
};

// H.264 (4:2:0) + AAC in MPEG-TS, sent by an SRT listener in whole SRT
// packets of seven transport-stream packets.
inline std::unique_ptr<Pipeline> sender(int p, const std::string& passphrase = "") {
  std::string pass = passphrase.empty() ? "" : " passphrase=" + passphrase;
  auto s = std::make_unique<Pipeline>(
      "videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240,framerate=25/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=400 ! mux. "
      "audiotestsrc is-live=true ! audioconvert ! avenc_aac ! aacparse ! mux. "
      "mpegtsmux name=mux alignment=7 ! srtsink wait-for-connection=false latency=120 uri=\"" +
      url(p, "listener") + "\"" + pass);
  s->play();
  return s;
}

// An SRT listener that decodes the H.264 video it receives; "out" counts
// decoded frames, "audio" the audio stream's buffers.
inline std::unique_ptr<Pipeline> receiver(int p) {
  auto r = std::make_unique<Pipeline>("srtsrc latency=120 uri=\"" + url(p, "listener") +
                                      "\" ! queue ! tsdemux name=d d. ! queue ! h264parse ! avdec_h264 ! "
                                      "fakesink name=out sync=false async=false "
                                      "d. ! queue ! aacparse ! fakesink name=audio sync=false async=false");
  r->counter();
  r->count_of("audio");
  r->play();
  return r;
}

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return pred();
}

}  // namespace zentor::testing::srt_loopback
