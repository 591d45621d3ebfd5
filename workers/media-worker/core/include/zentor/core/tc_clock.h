// The application timecode clock: one SMPTE timecode for the whole process
// that outputs stamp into their streams and the host reads or has ticked to
// it every 40 ms. Seeded from the machine's time of day, from an NTP server
// or free-running from a start timecode.
#pragma once

#include <gst/gst.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zentor/core/command.h"
#include "zentor/core/guarded.h"
#include "zentor/core/result.h"

namespace zentor::tc_clock {

using Instant = std::chrono::steady_clock::time_point;

// How a frame count is written: whole frames per second, and whether the
// real rate is timebase × 1000/1001 (non-drop-frame counting).
struct TimecodeRate {
  std::uint32_t timebase = 25;
  bool ntsc = false;
  bool operator==(const TimecodeRate&) const = default;
};

// The timecode rate of an fps: the NTSC family by proximity, else the
// nearest whole number; 25 when no usable rate results.
TimecodeRate fps_to_timecode_rate(double fps);

// "HH:MM:SS:FF" of a non-negative frame count; nothing when it cannot be
// written (negative, or more than 99 hours).
std::optional<std::string> format_timecode(std::int64_t frames, TimecodeRate rate);
// The frame count of "HH:MM:SS:FF" (";" accepted before the frames); the
// error is the reason it was refused.
Result<std::int64_t> parse_timecode(std::string_view text, TimecodeRate rate);

struct TcComponents {
  bool valid = false;
  std::uint32_t hours = 0;
  std::uint32_t minutes = 0;
  std::uint32_t seconds = 0;
  std::uint32_t frames = 0;
};

// Refuses an fps the clock cannot count with (not finite, below 0.5 or
// above 1000).
Result<void> check_fps(double fps);

class AppTcClock {
 public:
  AppTcClock() : anchor(std::chrono::steady_clock::now()) {}

  std::int64_t start = 0;             // frame count shown at the anchor
  double fps = 25.0;                  // rate at which time advances the count
  std::optional<TimecodeRate> rate;   // absent: never seeded
  Instant anchor;

  bool initialised() const { return rate.has_value(); }

  std::string timecode_at_secs(double t) const;
  std::string timecode_now() const;
  TcComponents components_at_secs(std::uint32_t target_fps, double t) const;
  TcComponents components_now(std::uint32_t target_fps) const;
  TcComponents components_at(std::uint32_t target_fps, Instant instant) const;

  Result<void> seed_from_machine_time(double fps);
  Result<void> seed_from_unix_time(double unix_seconds, double fps);
  Result<void> seed_freerun(std::string_view start_tc, double fps);

 private:
  double elapsed_secs(Instant instant) const;
  void seed_from_time_of_day(const std::tm& local, std::int64_t nanos, double fps);
};

using SharedAppTcClock = Guarded<AppTcClock>;
// The process-wide clock, created on first use. Lock it for one read or
// seed: `auto c = tc_clock::app_clock().lock(); c->timecode_now();`
SharedAppTcClock& app_clock();

// Pairs one clock time with one monotonic instant, stored on first use.
class AnchorCell {
 public:
  // The stored pair, storing (clock_time, instant) when empty.
  std::pair<GstClockTime, Instant> get_or_store(GstClockTime clock_time, Instant instant);
  bool empty() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<GstClockTime, Instant>> pair_;
};

// The monotonic instant at which a buffer time on `pad` is presented,
// through the pad's sticky time segment, the parent's base time and clock.
std::optional<Instant> pts_to_instant(GstPad* pad, std::optional<GstClockTime> buffer_time, AnchorCell& cell);
// The same with one process-wide anchor cell.
std::optional<Instant> pts_to_instant(GstPad* pad, std::optional<GstClockTime> buffer_time);

// ---------------------------------------------------------------- SNTP

inline constexpr std::uint16_t kNtpPort = 123;
inline constexpr const char* kDefaultNtpServer = "pool.ntp.org";
// Seconds between 1900-01-01 (NTP era 0) and 1970-01-01.
inline constexpr std::uint64_t kNtpUnixOffset = 2208988800ULL;

// A 64-bit NTP timestamp: seconds since 1900 in the high half, binary
// fraction in the low half.
std::uint64_t unix_to_ntp(double unix_seconds);

// A client request (version 4, mode 3) whose transmit timestamp is
// `transmit`; the server echoes it as the reply's originate timestamp.
std::array<std::uint8_t, 48> sntp_request(std::uint64_t transmit);

// The server's transmit time in seconds since 1970 (whole seconds plus
// nanoseconds / 10^9). Error: why the reply is refused. Nothing: the time
// lies before 1970.
Result<std::optional<double>> sntp_decode_reply(std::span<const std::uint8_t> reply, std::uint64_t sent_transmit);

// Queries `server` (name or address) on UDP port 123, waiting at most 3 s.
std::optional<double> sntp_query(const std::string& server);
std::optional<double> sntp_query(const std::string& server, std::uint16_t port, std::chrono::milliseconds timeout);

// ---------------------------------------------------------------- tasks

using EmitFn = std::function<void(std::string)>;
// Emits {"type":"app-tc-tick","tc":...} every 40 ms (first at once) through
// `emit` (the output queue by default); replaces a running tick task.
void start_tick_task(EmitFn emit = {});
// Waits for the tick thread to end: never call it with the clock locked.
void stop_tick_task();
bool tick_task_running();

// Re-seeds the clock from `server` every `period_secs` (first at once);
// replaces a running refresh task.
// Neither may be called with the clock locked.
void start_ntp_refresh(std::string server, std::uint64_t period_secs, double fps);
void stop_ntp_refresh();
bool ntp_refresh_running();

// ---------------------------------------------------------------- commands

Result<Json> handle_set_app_tc(const Params& p);
Result<Json> handle_get_app_tc(const Params& p);
Result<Json> handle_start_app_tc_tick(const Params& p);
Result<Json> handle_stop_app_tc_tick(const Params& p);

}  // namespace zentor::tc_clock
