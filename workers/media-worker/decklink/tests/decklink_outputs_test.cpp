/*
 * Checks that a DeckLink card has one playout output at a time and is given back on each way an
 * output can end. A device is first locked, by a record in the process and a lock file seen by
 * other processes, and then registered together with its pipeline and sink. From there the tests
 * release it by device, by pipeline or in a general shutdown, or drop the pending registration
 * before it is committed. Locks and registrations are shared by the whole process, so each test
 * uses device numbers of its own and releases what it took.
 */
#include "zentor/decklink/decklink_outputs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "loopback.h"
#include "test_media.h"
#include "log_capture.h"

namespace oc = zentor::output_consumer;
using namespace std::chrono_literals;

namespace {

using zentor::testing::eventually;

class DecklinkOutputs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The lock files go to a directory of this test only.
    if (const char* t = std::getenv("TMPDIR")) std::filesystem::create_directories(t);
    zentor::testing::ensure_gst();
  }
};

// Another process holding a device's lock until told to stop.
struct LockHolder {
  pid_t pid = -1;
  // The write end of the release pipe. Nothing is ever written to it: closing it is the signal for
  // the child to exit.
  int release_fd = -1;
  // Forks a child that takes the lock and reports the outcome over one pipe, then waits on the
  // other. The constructor returns only after that report, so locked is settled before the test
  // goes on. If a pipe cannot be made, or the fork fails, locked stays false.
  explicit LockHolder(const std::string& path) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid = fork();
    if (pid == 0) {
      // The child must close its own copy of the write end. Otherwise its read below would never
      // see the end of the pipe, and stop would wait for the child for ever.
      close(release[1]);
      close(ready[0]);
      int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
      // The lock is tried without blocking, so a device already taken is reported as n and does
      // not leave the parent waiting.
      char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
      (void)!write(ready[1], &ok, 1);
      char b;
      (void)!read(release[0], &b, 1);
      // Leaving with _exit skips the exit handlers and buffered output the child inherited from
      // the test program. The end of the process closes the descriptor and with it drops the lock.
      _exit(0);
    }
    // With the parent's copy closed, a child that dies before reporting ends the read below with
    // no data. The answer then stays 0 and counts as not locked.
    close(ready[1]);
    close(release[0]);
    release_fd = release[1];
    char ok = 0;
    (void)!read(ready[0], &ok, 1);
    close(ready[0]);
    locked = ok == 'y';
  }
  // Waiting for the child matters: once waitpid returns the process is gone and its lock is free,
  // so the caller can take the device at once. Both fields are reset, which lets the destructor
  // call this again without effect.
  void stop() {
    if (release_fd >= 0) close(release_fd);
    release_fd = -1;
    if (pid > 0) waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~LockHolder() { stop(); }
  bool locked = false;
};

TEST_F(DecklinkOutputs, OneOutputPerCardInThisProcessAndAcrossProcesses) {
  ASSERT_TRUE(oc::acquire_decklink_output_lock(0).ok());
  // A second request from the same process is refused as well, with a text that speaks of another
  // output. The case with the child process below expects a text that speaks of another stream.
  auto again = oc::acquire_decklink_output_lock(0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().full_text(),
            "DeckLink output device 0 is already in use by another output (a card can only play out one source at a "
            "time)");
  oc::release_decklink_output_device(0);
  EXPECT_FALSE(oc::decklink_output_locked(0));
  EXPECT_TRUE(oc::acquire_decklink_output_lock(0).ok());
  oc::release_decklink_output_device(0);

  LockHolder other(oc::decklink_lock_path(1));
  ASSERT_TRUE(other.locked);
  auto busy = oc::acquire_decklink_output_lock(1);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().full_text(),
            "DeckLink output device 1 is already in use by another Zentor stream (a card can only play out one source "
            "at a time)");
  // A refused request must leave no record in this process, or the device would stay blocked here
  // after the other holder has gone.
  EXPECT_FALSE(oc::decklink_output_locked(1));
  other.stop();
  // The lock file outlives its holder. Its presence says nothing about use; only the lock on it
  // does, as the successful request below shows.
  EXPECT_TRUE(std::filesystem::exists(oc::decklink_lock_path(1)));
  EXPECT_TRUE(oc::acquire_decklink_output_lock(1).ok());
  oc::release_decklink_output_device(1);

  oc::release_decklink_output_device(77);  // never locked: nothing happens
  EXPECT_FALSE(oc::decklink_output_locked(77));

  auto bad_dir = oc::acquire_decklink_output_lock(-5);  // a path that opens fine: negative numbers are plain names
  EXPECT_TRUE(bad_dir.ok());
  oc::release_decklink_output_device(-5);
}

TEST_F(DecklinkOutputs, CommitRegistersAndDropTearsDown) {
  GstElement* pipeline = gst_pipeline_new("dl-pipe");
  GstElement* sink = gst_bin_new("dl-sink-2");
  gst_bin_add(GST_BIN(pipeline), sink);

  ASSERT_TRUE(oc::acquire_decklink_output_lock(2).ok());
  oc::register_decklink_output(oc::PendingDecklinkRegistration(pipeline, sink, "[T]", 2));
  EXPECT_TRUE(oc::decklink_output_registered(2));
  oc::release_decklink_output_device(2);
  EXPECT_FALSE(oc::decklink_output_registered(2));
  EXPECT_FALSE(oc::decklink_output_locked(2));

  // Registering a device again replaces the entry: the registry lets go of
  // the older sink, and closing the outputs closes the newer one only.
  GstElement* newer = gst_bin_new("dl-sink-2-newer");
  gst_bin_add(GST_BIN(pipeline), newer);
  // Both sinks are raised to READY so that closing one shows as a change to NULL. In their first
  // state a closed sink and an untouched one would look the same.
  for (GstElement* e : {sink, newer}) ASSERT_NE(gst_element_set_state(e, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  const auto refs = [](GstElement* e) { return GST_OBJECT_REFCOUNT_VALUE(e); };
  // The count before registering is the baseline: the registry's entry adds one reference, and
  // replacing the entry has to bring the count back. Both are polled, as another thread may hold a
  // reference for a moment.
  const int sink_refs = refs(sink);
  ASSERT_TRUE(oc::acquire_decklink_output_lock(2).ok());
  oc::register_decklink_output(oc::PendingDecklinkRegistration(pipeline, sink, "[T]", 2));
  EXPECT_TRUE(eventually([&] { return refs(sink) == sink_refs + 1; }));
  // The device is not locked again for the replacement; the lock taken for the first registration
  // carries over to the new entry.
  oc::register_decklink_output(oc::PendingDecklinkRegistration(pipeline, newer, "[T]", 2));
  EXPECT_TRUE(eventually([&] { return refs(sink) == sink_refs; })) << "the replaced sink is still held";
  oc::close_all_decklink_outputs();
  EXPECT_EQ(GST_STATE(newer), GST_STATE_NULL);
  EXPECT_EQ(GST_STATE(sink), GST_STATE_READY) << "the replaced sink was closed as if registered";
  EXPECT_FALSE(oc::decklink_output_registered(2));
  EXPECT_FALSE(oc::decklink_output_locked(2));
  // The registry no longer looks after this sink, so the test has to bring it back to NULL itself.
  // GStreamer elements must be in that state before they are disposed of with the pipeline.
  gst_element_set_state(sink, GST_STATE_NULL);

  // Dropped without a commit: torn down on a thread of its own.
  ASSERT_TRUE(oc::acquire_decklink_output_lock(3).ok());
  GstElement* failed = gst_bin_new("dl-sink-3");
  gst_bin_add(GST_BIN(pipeline), failed);
  testing::internal::CaptureStderr();
  { oc::PendingDecklinkRegistration dropped(pipeline, failed, "[T]", 3); }
  EXPECT_TRUE(eventually([] { return !oc::decklink_output_locked(3); }));
  // The lock can be free slightly before the teardown thread has written its last line, so the log
  // is read after a short pause.
  std::this_thread::sleep_for(50ms);
  std::string log = captured_log();
  EXPECT_NE(log.find("[T] DeckLink sink not committed (post-start wiring failed) — tearing down device 3"),
            std::string::npos)
      << log;
  EXPECT_TRUE(eventually([&] { return GST_OBJECT_PARENT(failed) == nullptr; }));
  EXPECT_TRUE(oc::acquire_decklink_output_lock(3).ok());  // can be built again
  oc::release_decklink_output_device(3);
  gst_object_unref(pipeline);
}

TEST_F(DecklinkOutputs, ShutdownAndPipelineStopReleaseTheCards) {
  GstElement* pipeline = gst_pipeline_new("dl-stop");
  // Two devices in one pipeline show that a single call for the pipeline releases every card
  // registered with it, without naming the device numbers.
  for (int n : {4, 5}) {
    GstElement* s = gst_element_factory_make("decklinkvideosink", nullptr);
    // The plugin may be absent on a machine. The check comes before the lock is taken, so a skip
    // here does not leave this device locked.
    if (!s) GTEST_SKIP() << "decklinkvideosink not installed";
    g_object_set(s, "device-number", n, nullptr);
    gst_bin_add(GST_BIN(pipeline), s);
    ASSERT_TRUE(oc::acquire_decklink_output_lock(n).ok());
    oc::register_decklink_output(oc::PendingDecklinkRegistration(pipeline, s, "[T]", n));
  }
  testing::internal::CaptureStderr();
  oc::release_decklink_outputs_in(pipeline);
  std::string log = captured_log();
  for (int n : {4, 5}) {
    EXPECT_FALSE(oc::decklink_output_locked(n));
    EXPECT_FALSE(oc::decklink_output_registered(n));
    EXPECT_NE(log.find("Released DeckLink output device " + std::to_string(n) + " (pipeline stop: dl-stop)"),
              std::string::npos)
        << log;
  }

  // A plain bin is enough here, because closing goes by the registration and not by the type of
  // the sink.
  GstElement* sink = gst_bin_new("dl-sink-6");
  gst_bin_add(GST_BIN(pipeline), sink);
  ASSERT_TRUE(oc::acquire_decklink_output_lock(6).ok());
  oc::register_decklink_output(oc::PendingDecklinkRegistration(pipeline, sink, "[T]", 6));
  testing::internal::CaptureStderr();
  oc::close_all_decklink_outputs();
  log = captured_log();
  EXPECT_NE(log.find("Shutdown: closing DeckLink output device 6 (priority card-output close)"), std::string::npos);
  EXPECT_FALSE(oc::decklink_output_locked(6));
  EXPECT_FALSE(oc::decklink_output_registered(6));
  gst_object_unref(pipeline);
}

}  // namespace
