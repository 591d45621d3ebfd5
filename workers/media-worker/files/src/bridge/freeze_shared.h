// What a freeze bridge shares with its appsink callbacks, its freeze push
// thread and the file source's mode switches.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "zentor/core/bounded_stop.h"
#include "zentor/files/file_freeze_bridge.h"
#include "zentor/gst_owners.h"

namespace zentor::file_freeze_bridge {

struct FreezeShared {
  std::string consumer_id;
  std::shared_ptr<GstElement> video_src;  // the video appsrc
  std::shared_ptr<GstElement> audio_src;  // null without bridged audio

  // Last frame: a buffer sharing the decoded memory, and its caps. Taken
  // alone, never together with the timing lock.
  std::mutex frame_mu;
  GstBuffer* last_frame = nullptr;
  GstCaps* last_caps = nullptr;
  std::uint64_t last_serial = 0;  // counts the different pictures stored
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;
  // A seek is under way and its flush has not passed the bridge yet: what
  // arrives now is from before the seek (a picture still on its way when the
  // decode paused) and is not stored; the held picture stays.
  bool hold_for_flush = false;

  // Timing, in nanoseconds of the bridge pipeline's running time.
  std::mutex timing_mu;
  std::uint64_t video_cursor = 0;
  std::uint64_t audio_cursor = 0;  // 0: no audio pushed yet
  std::uint64_t frame_duration = 1;
  std::uint64_t nominal_duration = 0;
  bool silence_to_now = false;
  bool discont_pending = true;
  bool audio_continuity = false;
  // A keyframe is owed to the next new picture that goes out (after a
  // seek, a loop or a return to Live), and the picture that went out last.
  // Only a picture stored after the request (numbered above
  // keyframe_after) takes it.
  bool keyframe_pending = false;
  std::uint64_t keyframe_after = 0;
  // The number of the keyframe the pictures pushed now belong to (each
  // carries it; the first with a new number is made a keyframe).
  std::uint64_t key_number = 0;

  // Audio format, taken after the timing lock.
  std::mutex format_mu;
  GstCaps* audio_caps = nullptr;
  std::uint32_t bytes_per_frame = 8;
  std::uint32_t rate = 48000;

  std::shared_ptr<std::atomic<bool>> keep_pitch;
  std::atomic<bool> frozen{false};
  std::atomic<bool> stop{false};
  bool has_tempo = false;

  // The freeze push thread runs only while the bridge is Paused: started by
  // the switch to Paused, ended and joined by the switch to Live and by the
  // teardown, all under this lock.
  std::mutex push_mu;
  std::thread push_thread;
  std::atomic<bool> push_quit{false};
  std::atomic<bool> push_running{false};  // the loop has not ended

  ~FreezeShared() {
    if (push_thread.joinable()) {
      if (push_thread.get_id() == std::this_thread::get_id()) {
        // The last reference went on the push thread itself.
        lifecycle::join_on_reaper("freeze push thread of " + consumer_id, std::move(push_thread));
      } else {
        stop = true;
        push_thread.join();
      }
    }
    if (last_frame) gst_buffer_unref(last_frame);
    if (last_caps) gst_caps_unref(last_caps);
    if (audio_caps) gst_caps_unref(audio_caps);
  }
};

// The bridge pipeline's running time now, nothing before it runs.
std::optional<std::uint64_t> running_time(GstElement* src);

// Flow diagnostics of a bridge (under ZENTOR_FLOW_DEBUG=1).
struct FlowTargets {
  std::string consumer_id;
  std::shared_ptr<GstElement> pipeline, bin, srt_sink, video_src, audio_src;
  std::shared_ptr<FreezeShared> shared;
};
void install_flow_diagnostics(const FlowTargets& t);

std::shared_ptr<GstElement> share_element(GstElement* e);

}  // namespace zentor::file_freeze_bridge
