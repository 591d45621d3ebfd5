/*
 * Keeps one process-wide timecode clock and feeds it from machine time, an NTP server or a typed
 * timecode. The clock does not count: it stores a start frame, a frame rate and a steady-clock
 * anchor, and each reading derives the current frame from the time elapsed since the anchor.
 * Seeding replaces those values, so readers and seeders take the clock's lock. Two background
 * threads use it, one emitting the time every 40 ms and one repeating the NTP query. The command
 * handlers at the end seed the clock and start or stop those threads.
 */
#include "zentor/core/tc_clock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

#include "zentor/core/bounded_stop.h"
#include "zentor/core/log.h"
#include "zentor/core/output.h"

namespace zentor::tc_clock {

using namespace std::chrono_literals;

// ---------------------------------------------------------------- rates

TimecodeRate fps_to_timecode_rate(double fps) {
  // "Near" is a difference below 0.02; the margin keeps 24.0, 0.02 away
  // from 23.98 in decimal but not quite in binary, out of the NTSC row.
  auto near = [&](double v) { return std::fabs(fps - v) < 0.02 - 1e-9; };
  // Order decides where ranges overlap: 23.99 is within 0.02 of both 23.98 and 24, and takes this
  // row because it is tested first.
  if (near(23.976) || near(23.98)) return {24, true};
  if (near(24)) return {24, false};
  if (near(25)) return {25, false};
  if (near(29.97)) return {30, true};
  if (near(30)) return {30, false};
  if (near(47.952)) return {48, true};
  if (near(48)) return {48, false};
  if (near(50)) return {50, false};
  if (near(59.94)) return {60, true};
  if (near(60)) return {60, false};
  if (near(119.88)) return {120, true};
  if (near(120)) return {120, false};
  // Rates outside the table are rounded to a whole timebase, so 12.5 gives 13. NaN and infinity
  // become 0 and end in the fallback of 25.
  const double r = std::isfinite(fps) ? std::round(fps) : 0.0;
  if (r < 1.0 || r > 1000.0) return {25, false};  // no usable rate
  return {static_cast<std::uint32_t>(r), false};
}

std::optional<std::string> format_timecode(std::int64_t frames, TimecodeRate rate) {
  // A zero timebase would divide by zero below.
  if (frames < 0 || rate.timebase == 0) return std::nullopt;
  const std::int64_t tb = rate.timebase;
  // Plain division, with no frame numbers dropped. At timebase 25, frame 90137 is 3605 seconds and
  // 12 frames, written 01:00:05:12. At 29.97 fps a displayed hour holds 108000 frames and so lasts
  // about 3603.6 real seconds.
  const std::int64_t ff = frames % tb;
  const std::int64_t total = frames / tb;
  const std::int64_t hh = total / 3600;
  if (hh > 99) return std::nullopt;
  return fmt::format("{:02}:{:02}:{:02}:{:02}", hh, (total / 60) % 60, total % 60, ff);
}

Result<std::int64_t> parse_timecode(std::string_view text, TimecodeRate rate) {
  std::array<std::int64_t, 4> parts{};
  std::size_t field = 0;
  std::size_t digits = 0;
  std::int64_t value = 0;
  // The loop runs one step past the text, so that the end closes the last field just as a
  // separator closes the others.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char ch = i < text.size() ? text[i] : '\0';
    if (ch >= '0' && ch <= '9') {
      // Nine digits keep the value below 10^9, far from overflow here and in the final product.
      if (++digits > 9) return Error("field too long");
      value = value * 10 + (ch - '0');
      continue;
    }
    const bool end = i == text.size();
    // A semicolon is accepted only between seconds and frames, as in 01:00:00;00. The end is known
    // by index, so a NUL inside the text is an unexpected character.
    const bool sep = ch == ':' || (ch == ';' && field == 2);
    if (!end && !sep) return Error(fmt::format("unexpected character '{}', expected HH:MM:SS:FF", ch));
    if (digits == 0) return Error("expected HH:MM:SS:FF");
    // Guards the write into parts, which has room for four fields.
    if (field >= 4) return Error("too many fields, expected HH:MM:SS:FF");
    parts[field++] = value;
    value = 0;
    digits = 0;
  }
  if (field != 4) return Error("expected HH:MM:SS:FF");
  const auto [h, m, s, f] = parts;
  if (h > 23) return Error(fmt::format("hours {} out of range 0-23", h));
  if (m > 59) return Error(fmt::format("minutes {} out of range 0-59", m));
  if (s > 59) return Error(fmt::format("seconds {} out of range 0-59", s));
  if (f >= rate.timebase) return Error(fmt::format("frames {} out of range for {} fps", f, rate.timebase));
  // The inverse of format_timecode: 01:00:05:12 at timebase 25 is 3605 * 25 + 12 = 90137.
  return ((h * 60 + m) * 60 + s) * static_cast<std::int64_t>(rate.timebase) + f;
}

// The limits match fps_to_timecode_rate: 0.5 is the lowest rate that rounds up to 1, and 1000 is
// the highest it accepts. A rate that passes here therefore does not end in the fallback of 25.
Result<void> check_fps(double fps) {
  if (!std::isfinite(fps) || fps < 0.5 || fps > 1000.0) {
    return Error(fmt::format("Invalid fps {}: expected a frame rate from 0.5 to 1000", fps));
  }
  return {};
}

// ---------------------------------------------------------------- reading

namespace {
constexpr const char* kZero = "00:00:00:00";

// The frame count the clock shows t seconds after its anchor, taken into
// one day; nothing when the clock has no rate or no usable day.
std::optional<std::int64_t> count_at_secs(const AppTcClock& c, double t) {
  if (!c.rate) return std::nullopt;
  // The day is measured in real frames, not in displayed seconds. At 29.97 fps it has 2589408
  // frames, so the display goes from 23:58:33:17 back to zero after 24 real hours.
  const double day_d = std::round(c.fps * 86400.0);
  // Written as a negation so that NaN is refused too.
  if (!(day_d >= 1.0)) return std::nullopt;
  const auto day = static_cast<std::int64_t>(day_d);
  double x = t * c.fps;
  if (!std::isfinite(x)) x = 0.0;
  // (floor(x) + start) modulo day, reduced first so nothing overflows.
  const auto fx = static_cast<std::int64_t>(std::fmod(std::floor(x), day_d));
  std::int64_t n = (fx + c.start % day) % day;
  // The remainder keeps the sign of its operand, and t is negative for instants before the anchor.
  // With 25 fps and start 10, t = -1 gives -15, which becomes 2159985 and reads 23:59:59:10.
  if (n < 0) n += day;
  return n;
}
}  // namespace

std::string AppTcClock::timecode_at_secs(double t) const {
  auto n = count_at_secs(*this, t);
  if (!n) return kZero;
  // The rate can be dereferenced here because count_at_secs returns nothing without one.
  return format_timecode(*n, *rate).value_or(kZero);
}

double AppTcClock::elapsed_secs(Instant instant) const {
  return std::chrono::duration<double>(instant - anchor).count();
}

std::string AppTcClock::timecode_now() const { return timecode_at_secs(elapsed_secs(std::chrono::steady_clock::now())); }

// The fields of the text timecode_at_secs writes, taken from the count
// itself: a count the text cannot show reads as zero, like the text.
TcComponents AppTcClock::components_at_secs(std::uint32_t target_fps, double t) const {
  TcComponents out{true, 0, 0, 0, 0};
  const auto n = count_at_secs(*this, t);
  const std::int64_t tb = rate ? rate->timebase : 0;
  // The same limits as format_timecode, so the fields and the text turn to zero together.
  if (n && tb > 0 && *n / tb / 3600 <= 99) {
    const std::int64_t total = *n / tb;
    out.hours = static_cast<std::uint32_t>(total / 3600);
    out.minutes = static_cast<std::uint32_t>((total / 60) % 60);
    out.seconds = static_cast<std::uint32_t>(total % 60);
    out.frames = static_cast<std::uint32_t>(*n % tb);
  }

  // Compared with the rounded rate, so a target of 30 on a 29.97 clock keeps its frame number
  // unchanged.
  const auto c = static_cast<std::int64_t>(std::llround(fps));
  if (static_cast<std::int64_t>(target_fps) != c && rate) {
    const double x = t * fps;
    const double target = std::max<std::uint32_t>(target_fps, 1);
    // The fraction of the current frame is included, so a faster target gets its in-between
    // frames. With a 25 fps clock started at 0, t = 0.5 is frame 12.5, and a target of 50 gives
    // frame 25. The small addition stops a product just under a whole number from losing a frame.
    const double scaled = std::floor((x - std::floor(x) + out.frames) * target / std::max<double>(c, 1) + 1e-9);
    // Keeps the result between 0 and target - 1; a target of 0 counts as 1 and gives frame 0.
    out.frames = static_cast<std::uint32_t>(std::min(target - 1.0, std::max(scaled, 0.0)));
  }
  return out;
}

TcComponents AppTcClock::components_now(std::uint32_t target_fps) const {
  return components_at_secs(target_fps, elapsed_secs(std::chrono::steady_clock::now()));
}

TcComponents AppTcClock::components_at(std::uint32_t target_fps, Instant instant) const {
  return components_at_secs(target_fps, elapsed_secs(instant));
}

// ---------------------------------------------------------------- seeding

void AppTcClock::seed_from_time_of_day(const std::tm& local, std::int64_t nanos, double new_fps) {
  // Callers check new_fps first, as nothing here can refuse it.
  const double secs = 3600.0 * local.tm_hour + 60.0 * local.tm_min + local.tm_sec + static_cast<double>(nanos) / 1e9;
  // The frames since local midnight, rounded down: 10:00:00.5 at 25 fps is 900012.5, stored as
  // 900012.
  start = static_cast<std::int64_t>(std::floor(new_fps * secs));
  rate = fps_to_timecode_rate(new_fps);
  // The anchor is the moment at which the clock shows start, so the two must be replaced together.
  // Changing just one would make the time jump.
  anchor = std::chrono::steady_clock::now();
  fps = new_fps;
}

Result<void> AppTcClock::seed_from_machine_time(double new_fps) {
  // Checked before any field is written, so a refused rate leaves the previous seed running.
  if (auto ok = check_fps(new_fps); !ok) return ok.error();
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - whole).count();
  std::time_t tt = static_cast<std::time_t>(whole.count());
  std::tm local{};
  if (!localtime_r(&tt, &local)) return Error("local time unavailable");
  seed_from_time_of_day(local, nanos, new_fps);
  return {};
}

Result<void> AppTcClock::seed_from_unix_time(double unix_seconds, double new_fps) {
  if (auto ok = check_fps(new_fps); !ok) return ok.error();
  // The bound keeps the casts below within range. An unusable time falls back to the machine's
  // clock instead of failing.
  if (!std::isfinite(unix_seconds) || std::fabs(unix_seconds) > 1e15) return seed_from_machine_time(new_fps);
  double whole = std::floor(unix_seconds);
  auto nanos = static_cast<std::int64_t>(std::llround((unix_seconds - whole) * 1e9));
  // Rounding can reach a full second: a fraction of 0.9999999999 becomes 1000000000 ns, which is
  // carried into the whole seconds.
  if (nanos >= 1000000000) {
    whole += 1.0;
    nanos -= 1000000000;
  }
  std::time_t tt = static_cast<std::time_t>(whole);
  std::tm local{};
  if (!localtime_r(&tt, &local)) return seed_from_machine_time(new_fps);
  seed_from_time_of_day(local, nanos, new_fps);
  return {};
}

Result<void> AppTcClock::seed_freerun(std::string_view start_tc, double new_fps) {
  if (auto ok = check_fps(new_fps); !ok) return ok.error();
  const TimecodeRate r = fps_to_timecode_rate(new_fps);
  auto parsed = parse_timecode(start_tc, r);
  // Parsing comes before the assignments, so bad text leaves the clock as it was. The frame field
  // is checked against the new rate, not the clock's current one.
  if (!parsed) return Error(fmt::format("Invalid timecode string '{}': {}", start_tc, parsed.error().message));
  rate = r;
  start = *parsed;
  anchor = std::chrono::steady_clock::now();
  fps = new_fps;
  return {};
}

SharedAppTcClock& app_clock() {
  static auto* clock = new SharedAppTcClock();  // lives until the process ends
  return *clock;
}

// ---------------------------------------------------------------- pts

std::pair<GstClockTime, Instant> AnchorCell::get_or_store(GstClockTime clock_time, Instant instant) {
  std::lock_guard lock(mu_);
  // The first pair wins and later arguments are ignored, so callers share one reference point even
  // when two of them race to set it.
  if (!pair_) pair_.emplace(clock_time, instant);
  return *pair_;
}

bool AnchorCell::empty() const {
  std::lock_guard lock(mu_);
  return !pair_;
}

std::optional<Instant> pts_to_instant(GstPad* pad, std::optional<GstClockTime> buffer_time, AnchorCell& cell) {
  // The conversion goes from buffer timestamp to running time, then to pipeline clock time by
  // adding the base time, and last to a steady-clock instant through the anchor pair. If any step
  // has no valid value, there is no result.
  if (!pad || !buffer_time || !GST_CLOCK_TIME_IS_VALID(*buffer_time)) return std::nullopt;
  GstEvent* ev = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0);
  if (!ev) return std::nullopt;
  const GstSegment* seg = nullptr;
  gst_event_parse_segment(ev, &seg);
  guint64 running = GST_CLOCK_TIME_NONE;
  // A timestamp outside the segment yields an invalid running time. The segment belongs to the
  // event, so the event is released only after this use.
  if (seg && seg->format == GST_FORMAT_TIME) running = gst_segment_to_running_time(seg, GST_FORMAT_TIME, *buffer_time);
  gst_event_unref(ev);
  if (!GST_CLOCK_TIME_IS_VALID(running)) return std::nullopt;

  GstObject* parent_obj = gst_pad_get_parent(pad);
  if (!parent_obj) return std::nullopt;
  // gst_pad_get_parent returns a new reference; the holder drops it on each return below.
  std::unique_ptr<GstObject, void (*)(gpointer)> parent(parent_obj, gst_object_unref);
  if (!GST_IS_ELEMENT(parent_obj)) return std::nullopt;
  GstElement* element = GST_ELEMENT(parent_obj);
  const GstClockTime base = gst_element_get_base_time(element);
  if (!GST_CLOCK_TIME_IS_VALID(base)) return std::nullopt;
  // The sum must not wrap. It can still equal the largest value, which GStreamer uses for "none",
  // hence the second check.
  if (running > std::numeric_limits<guint64>::max() - base) return std::nullopt;
  const GstClockTime b = running + base;
  if (!GST_CLOCK_TIME_IS_VALID(b)) return std::nullopt;

  GstClock* clock = gst_element_get_clock(element);
  if (!clock) return std::nullopt;
  std::optional<std::pair<GstClockTime, Instant>> pair;
  if (cell.empty()) {
    // The two clocks are read one right after the other, as any gap between the readings becomes a
    // constant offset in later conversions.
    const GstClockTime now = gst_clock_get_time(clock);
    if (GST_CLOCK_TIME_IS_VALID(now)) pair = cell.get_or_store(now, std::chrono::steady_clock::now());
  } else {
    // The arguments are placeholders: the cell is already filled, so the stored pair is returned.
    pair = cell.get_or_store(0, Instant{});
  }
  gst_object_unref(clock);
  if (!pair) return std::nullopt;

  const auto [ta, ia] = *pair;
  constexpr auto kMax = static_cast<guint64>(std::numeric_limits<std::int64_t>::max());
  // The values are unsigned, so the smaller is subtracted from the larger and the direction is
  // handled separately. With ta at 10 s, a running time of 2 s and a base of 9 s, b is 11 s and
  // the result is ia + 1 s.
  if (b < ta) {
    if (ta - b > kMax) return std::nullopt;
    return ia - std::chrono::nanoseconds(static_cast<std::int64_t>(ta - b));
  }
  if (b - ta > kMax) return std::nullopt;
  return ia + std::chrono::nanoseconds(static_cast<std::int64_t>(b - ta));
}

std::optional<Instant> pts_to_instant(GstPad* pad, std::optional<GstClockTime> buffer_time) {
  // One cell serves every call of this overload, so their results share a single anchor.
  static auto* cell = new AnchorCell();
  return pts_to_instant(pad, buffer_time, *cell);
}

// ---------------------------------------------------------------- SNTP

std::uint64_t unix_to_ntp(double unix_seconds) {
  const double whole = std::floor(unix_seconds);
  const auto secs = static_cast<std::uint64_t>(whole) + kNtpUnixOffset;
  // The fraction is counted in units of 2^-32 s, so half a second becomes 0x80000000. The seconds
  // go into the upper 32 bits, and anything above those is shifted out.
  const auto frac = static_cast<std::uint64_t>((unix_seconds - whole) * 4294967296.0);
  return (secs << 32) | (frac & 0xffffffffULL);
}

namespace {
void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
}
std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

std::array<std::uint8_t, 48> sntp_request(std::uint64_t transmit) {
  std::array<std::uint8_t, 48> pkt{};
  pkt[0] = (0 << 6) | (4 << 3) | 3;  // no leap warning, version 4, client
  // A server copies this value into the originate field of its reply, at byte 24, where
  // sntp_decode_reply looks for it.
  put_be64(pkt.data() + 40, transmit);
  return pkt;
}

Result<std::optional<double>> sntp_decode_reply(std::span<const std::uint8_t> reply, std::uint64_t sent_transmit) {
  if (reply.size() < 48) return Error(fmt::format("short reply ({} bytes)", reply.size()));
  // The first byte packs three fields: 0x24 is leap 0, version 4, mode 4, a normal server reply.
  const unsigned leap = reply[0] >> 6;
  const unsigned version = (reply[0] >> 3) & 7;
  const unsigned mode = reply[0] & 7;
  const unsigned stratum = reply[1];
  if (mode != 4) return Error(fmt::format("unexpected mode {} in reply", mode));
  if (version < 1 || version > 4) return Error(fmt::format("unsupported NTP version {}", version));
  // Stratum 0 is a refusal, with a four-letter reason in bytes 12 to 15. Unprintable bytes are
  // left out of the message.
  if (stratum == 0) {
    std::string code;
    for (int i = 12; i < 16; ++i) {
      if (reply[i] >= 0x20 && reply[i] < 0x7f) code.push_back(static_cast<char>(reply[i]));
    }
    return Error(fmt::format("kiss-o'-death from server ({})", code));
  }
  if (stratum > 15) return Error(fmt::format("invalid stratum {}", stratum));
  if (leap == 3) return Error("server clock not synchronised");
  // Ties the reply to this request, so a late answer to an earlier one is not used.
  if (get_be64(reply.data() + 24) != sent_transmit) return Error("reply does not answer our request");
  const std::uint64_t transmit = get_be64(reply.data() + 40);
  if (transmit == 0) return Error("reply carries no transmit time");
  const std::uint64_t secs = transmit >> 32;
  const std::uint64_t frac = transmit & 0xffffffffULL;
  // A time before 1970 gives an empty value rather than an error, so sntp_query returns nothing
  // without logging a failure.
  if (secs < kNtpUnixOffset) return std::optional<double>{};
  // The product stays below 2^32 * 10^9, about 4.3 * 10^18, which fits 64 bits. A fraction of
  // 0x80000000 gives 500000000 ns.
  const std::uint64_t nanos = (frac * 1000000000ULL) >> 32;
  return std::optional<double>(static_cast<double>(secs - kNtpUnixOffset) + static_cast<double>(nanos) / 1e9);
}

namespace {

// One name lookup on a thread of its own. The thread and the waiter share
// it, so a lookup the waiter gave up on ends and frees itself later.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* res = nullptr;
  // Runs when the last of the waiter and the lookup thread lets go, so the address list is freed
  // on the abandoned path as well.
  ~Lookup() {
    if (res) freeaddrinfo(res);
  }
};

// Resolves `server` within `budget`: a stalled resolver costs the query its
// budget, never more.
Result<std::shared_ptr<Lookup>> resolve(const std::string& server, std::uint16_t port,
                                        std::chrono::milliseconds budget) {
  auto lookup = std::make_shared<Lookup>();
  // Everything is captured by value, because the lookup may outlive this call and its arguments.
  lifecycle::reap("timecode NTP lookup", [lookup, server, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    const int rc = getaddrinfo(server.c_str(), service.c_str(), &hints, &res);
    {
      std::lock_guard lock(lookup->mu);
      lookup->rc = rc;
      lookup->res = res;
      lookup->done = true;
    }
    lookup->cv.notify_all();
  });
  std::unique_lock lock(lookup->mu);
  // The predicate covers an answer that arrives before the wait begins.
  if (!lookup->cv.wait_for(lock, budget, [&] { return lookup->done; })) {
    return Error(fmt::format("cannot resolve: no answer within {} ms", budget.count()));
  }
  if (lookup->rc != 0 || !lookup->res) return Error(fmt::format("cannot resolve: {}", gai_strerror(lookup->rc)));
  return lookup;
}

// One request and its reply; the error is the reason of a failure.
Result<std::optional<double>> query_once(const std::string& server, std::uint16_t port,
                                         std::chrono::milliseconds timeout) {
  auto lookup = resolve(server, port, timeout);
  if (!lookup) return lookup.error();
  // The list belongs to the lookup, which must stay alive while res is in use. Just the first
  // address is tried.
  const addrinfo* res = lookup.value()->res;
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(fmt::format("socket: {}", std::strerror(errno)));
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
  // Connected: replies from any other address are not delivered.
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) return Error(fmt::format("connect: {}", std::strerror(errno)));

  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t transmit = unix_to_ntp(std::chrono::duration<double>(now).count());
  const auto request = sntp_request(transmit);
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    return Error(fmt::format("send: {}", std::strerror(errno)));
  }
  // The lookup had a budget of the same length, so a query can take about twice the timeout in
  // all.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<std::uint8_t, 512> buf{};
  for (;;) {
    // Recomputed on each pass, so interrupted calls do not extend the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error("timed out waiting for the reply");
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) return Error(fmt::format("poll: {}", std::strerror(errno)));
    if (pr == 0) return Error("timed out waiting for the reply");
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("recv: {}", std::strerror(errno)));
    // The first datagram decides the outcome: one that fails to decode ends the query.
    return sntp_decode_reply(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n)), transmit);
  }
}

}  // namespace

std::optional<double> sntp_query(const std::string& server, std::uint16_t port, std::chrono::milliseconds timeout) {
  auto r = query_once(server, port, timeout);
  if (!r) {
    log::linef("[tc_clock] NTP query failed (server={}): {}", server, r.error().message);
    return std::nullopt;
  }
  return *r;
}

std::optional<double> sntp_query(const std::string& server) { return sntp_query(server, kNtpPort, 3000ms); }

// ---------------------------------------------------------------- tasks

namespace {

// A background loop that can be told to stop while it waits.
struct Task {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  std::thread thread;

  // Waits until `tp`; true when told to stop.
  bool wait_until(std::chrono::steady_clock::time_point tp) {
    std::unique_lock lock(mu);
    return cv.wait_until(lock, tp, [&] { return stop; });
  }
  bool stopped() {
    std::lock_guard lock(mu);
    return stop;
  }
  void request_stop() {
    {
      std::lock_guard lock(mu);
      // Set under the mutex so that a waiter cannot test the flag, miss the change and then sleep
      // through the notification.
      stop = true;
    }
    cv.notify_all();
  }
};

struct TaskSlot {
  std::mutex mu;
  std::shared_ptr<Task> task;

  // Puts in the new task and hands back the old one, which the caller stops after the slot's lock
  // is released. Joining a thread therefore does not block others using the slot.
  std::shared_ptr<Task> swap(std::shared_ptr<Task> next) {
    std::lock_guard lock(mu);
    std::swap(task, next);
    return next;
  }
  bool running() {
    std::lock_guard lock(mu);
    // Tells whether a task is installed, not whether its thread is busy.
    return task != nullptr;
  }
};

TaskSlot& tick_slot() {
  // Allocated and not destroyed, so background threads can still be running when static objects
  // are torn down.
  static auto* slot = new TaskSlot();
  return *slot;
}
TaskSlot& ntp_slot() {
  static auto* slot = new TaskSlot();
  return *slot;
}

// Stops a tick task and waits for it: it never blocks for long.
void end_tick(const std::shared_ptr<Task>& task) {
  if (!task) return;
  task->request_stop();
  if (task->thread.joinable()) {
    // The emit callback may itself stop or restart the ticks. A thread cannot join itself, so in
    // that case the reaper does it.
    if (task->thread.get_id() == std::this_thread::get_id()) {
      lifecycle::join_on_reaper("timecode tick", std::move(task->thread));
    } else {
      task->thread.join();
    }
  }
}

// Stops a refresh task without waiting for a query in flight; once this
// returns the task seeds the clock no more.
void end_refresh(const std::shared_ptr<Task>& task) {
  if (!task) return;
  task->request_stop();
  // A query may still need seconds to time out, so the join is left to the reaper.
  lifecycle::join_on_reaper("timecode NTP refresh", std::move(task->thread));
  (void)app_clock().lock();  // a seed already under way finishes first
}

}  // namespace

void start_tick_task(EmitFn emit) {
  if (!emit) emit = [](std::string line) { main::emit_line(std::move(line)); };
  auto task = std::make_shared<Task>();
  task->thread = std::thread([task, emit = std::move(emit)] {
    pthread_setname_np(pthread_self(), "app-tc-tick");
    // Deadlines are advanced from this start rather than from each wake-up, so the time spent
    // emitting does not add up as drift.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // The clock's lock is released at the end of this statement, before emit runs, so slow
      // output does not hold up other readers.
      std::string tc = app_clock().lock()->timecode_now();
      emit(fmt::format(R"({{"type":"app-tc-tick","tc":"{}"}})", tc));
      // Ticks missed while this thread was held up follow without delay.
      next += 40ms;
      if (task->wait_until(next)) return;
    }
  });
  // The new thread is already running when the old one is stopped, so ticks from both can briefly
  // overlap.
  end_tick(tick_slot().swap(task));
}

void stop_tick_task() { end_tick(tick_slot().swap(nullptr)); }
bool tick_task_running() { return tick_slot().running(); }

void start_ntp_refresh(std::string server, std::uint64_t period_secs, double fps) {
  // Stops the old refresh before the new one starts, so it cannot seed the clock with the old rate
  // meanwhile. The swap at the end also retires a task installed by another caller in between.
  stop_ntp_refresh();
  // A period beyond ten years is as good as never.
  const auto period = std::chrono::seconds(std::min<std::uint64_t>(period_secs, 10ULL * 365 * 86400));
  auto task = std::make_shared<Task>();
  task->thread = std::thread([task, server = std::move(server), period, fps] {
    pthread_setname_np(pthread_self(), "app-tc-ntp");
    for (;;) {
      // The period runs from the start of the query: with 10 s and a query of 3 s, the wait is 7
      // s. A period of 0 would query without pause, and handle_set_app_tc does not pass one.
      const auto began = std::chrono::steady_clock::now();
      auto t = sntp_query(server);
      if (task->stopped()) return;
      if (t) {
        auto clock = app_clock().lock();
        // Tested again under the clock's lock. end_refresh sets the flag and then takes the same
        // lock, so a seed either finishes before it returns or is skipped here.
        if (task->stopped()) return;
        (void)clock->seed_from_unix_time(*t, fps);
      } else {
        log::linef("[tc_clock] NTP refresh failed (server={}) \u2014 keeping previous seed", server);
      }
      if (task->wait_until(began + period)) return;
    }
  });
  end_refresh(ntp_slot().swap(task));
}

void stop_ntp_refresh() { end_refresh(ntp_slot().swap(nullptr)); }
bool ntp_refresh_running() { return ntp_slot().running(); }

// ---------------------------------------------------------------- commands

Result<Json> handle_set_app_tc(const Params& p) {
  // Any mode other than "ntp" and "freerun" is handled as machine time.
  const std::string mode = params::get_string(p, "mode").value_or("machine");
  const double fps = params::get_number(p, "fps").value_or(25.0);
  // Done before any query or seeding, so the seeds below whose results are ignored cannot fail on
  // the rate.
  if (auto ok = check_fps(fps); !ok) return ok.error();
  const std::uint64_t refresh = params::get_u64(p, "ntpRefreshSeconds").value_or(10);
  const std::string server = params::get_string(p, "ntpServer").value_or(kDefaultNtpServer);

  // The NTP query runs before the clock is locked, so outputs stamping the
  // clock never wait on the network.
  std::optional<double> ntp_time;
  if (mode == "ntp") {
    log::linef("[tc_clock] NTP sync from {}", server);
    ntp_time = sntp_query(server);
  }

  std::string source;
  std::string tc;
  {
    // The guard's scope ends before the refresh is started or stopped, because end_refresh takes
    // this lock too.
    auto clock = app_clock().lock();
    if (mode == "ntp") {
      if (ntp_time) {
        (void)clock->seed_from_unix_time(*ntp_time, fps);
        source = "ntp";
        log::linef("[tc_clock] Clock seeded via NTP: {}", clock->timecode_now());
      } else {
        log::line("[tc_clock] NTP failed, falling back to machine time");
        (void)clock->seed_from_machine_time(fps);
        source = "machine";
      }
    } else if (mode == "freerun") {
      std::string start_text;
      if (auto s = params::get_string(p, "startTc")) {
        start_text = *s;
      } else {
        // Without a start time, a seeded clock carries on from what it shows now; otherwise it
        // starts at zero.
        start_text = clock->initialised() ? clock->timecode_now() : std::string(kZero);
      }
      // Returning here leaves the old seed, the refresh and the ticks as they were.
      if (auto r = clock->seed_freerun(start_text, fps); !r) return r.error();
      source = "freerun";
      log::linef("[tc_clock] Clock seeded freerun from: {}", start_text);
    } else {
      (void)clock->seed_from_machine_time(fps);
      source = "machine";
      log::linef("[tc_clock] Clock seeded from machine time: {}", clock->timecode_now());
    }
    tc = clock->timecode_now();
  }

  // A refresh interval of 0 means a single sync. The other modes also stop the refresh, as it
  // would later overwrite their seed.
  if (mode == "ntp" && refresh != 0) {
    start_ntp_refresh(server, refresh, fps);
  } else {
    stop_ntp_refresh();
  }
  // Ticks run after each successful seed, whatever the mode; a running tick task is replaced.
  start_tick_task();
  Json out = Json::object();
  out["ok"] = true;
  out["source"] = source;
  out["tc"] = tc;
  return out;
}

Result<Json> handle_get_app_tc(const Params&) {
  // Held for both reads, so the flag and the time describe the same seed.
  auto clock = app_clock().lock();
  Json out = Json::object();
  out["initialised"] = clock->initialised();
  out["tc"] = clock->timecode_now();
  return out;
}

Result<Json> handle_start_app_tc_tick(const Params&) {
  start_tick_task();
  return Json{{"ok", true}};
}

Result<Json> handle_stop_app_tc_tick(const Params&) {
  // This ends the events only. The clock keeps its time, since readings are computed from the
  // anchor, and with no task running the call does nothing.
  stop_tick_task();
  return Json{{"ok", true}};
}

}  // namespace zentor::tc_clock
