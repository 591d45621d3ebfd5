/*
 * Checks run_cooldown and the fan boost around it by the text they print, the snapshots they take
 * and the fan files they leave behind. The in-process tests pass a scripted environment and a
 * ScriptedMonitor whose reading function picks values by snapshot count, so a wait ends after a
 * known number of readings and not when a real machine cools. The fan tests build a small hwmon
 * tree in the temporary directory and compare its files during and after the boost. The last test
 * starts a separate helper process, because the signal it sends has to end the process that
 * receives it.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fan_fixture.h"
#include "kelvo_verdask/cooldown.h"
#include "scripted.h"
#include "temp_dir.h"

namespace kv = kelvo_verdask::config;
namespace cd = kelvo_verdask::cooldown;
namespace fs = std::filesystem;
using kelvo_verdask::testing::add_fan;
using kelvo_verdask::testing::calm_reading;
using kelvo_verdask::testing::fake_nvidia_settings;
using kelvo_verdask::testing::read_file;
using kelvo_verdask::testing::Scripted;
using kelvo_verdask::testing::ScriptedMonitor;

// POSIX leaves the declaration of this variable to the program. It is passed to posix_spawn so
// that the helper inherits the environment of the test process.
extern char** environ;

namespace {

// Both temperature targets are 55 and the load target is 15; the marks expected in the output
// below follow from these numbers. fan_boost is not set here, so a test that wants boosted fans
// turns it on in the returned config.
kv::CooldownConfig targets(std::uint64_t settle, std::uint64_t timeout) {
  kv::CooldownConfig c;
  c.settle_secs = settle;
  c.timeout_secs = timeout;
  c.cpu_temp_target = 55.0f;
  c.gpu_temp_target = 55.0f;
  c.cpu_load_target = 15.0f;
  c.enabled = true;
  return c;
}

// Readings whose CPU load follows `loads`, one value per snapshot; the last
// one stays.
std::function<kelvo::inspector::SystemSnapshot()> loads(ScriptedMonitor& m, std::vector<float> values) {
  // The monitor is captured by reference because its count is read at each call, so it must
  // outlive the function. The index relies on the count already including the current snapshot:
  // with three values, snapshot 1 reads index 0 and snapshot 5 reads min(5, 3) - 1 = 2. A count of
  // 0 or an empty list would wrap the unsigned subtraction.
  return [&m, values] {
    auto r = calm_reading();
    r.cpu.total_percent = values[std::min<std::size_t>(static_cast<std::size_t>(m.snapshots), values.size()) - 1];
    return r;
  };
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class VerdaskCooldown : public kelvo_verdask::testing::TempDirTest {
 protected:
  // The default program path does not exist, so a test exercises the NVIDIA branch only when it
  // passes a program of its own. The hwmon directory is not created here; a test may leave it
  // absent on purpose.
  kelvo_verdask::FanControl fans(const std::string& program = "/nonexistent/nvidia-settings") {
    return {(dir_ / "hwmon").string(), program};
  }
};

}  // namespace

TEST_F(VerdaskCooldown, AlreadyCoolSkipsTheWait) {
  Scripted s;
  ScriptedMonitor m;
  const auto outcome = cd::run_cooldown(targets(3, 120), m, s.env());
  EXPECT_TRUE(outcome.targets_reached);
  // The 3.0s is the settling time alone: a first reading within the targets ends the cool-down
  // without a further wait.
  EXPECT_EQ(s.out.str(),
            "\n--- Post-session cooldown ---\n"
            "  Settling (3s for driver cleanup)...\n"
            "  System already cool and idle \u2014 skipping thermal wait.\n"
            "  Cooldown completed in 3.0s\n"
            "--- End cooldown ---\n\n");
}

TEST_F(VerdaskCooldown, WaitsUntilTheLoadReachesItsTarget) {
  Scripted s;
  ScriptedMonitor m;
  // Three readings have two waits between them, and the expected total of 4.0s makes each wait 2
  // seconds. The last value equals the target of 15 and still counts as reached, so the comparison
  // is inclusive. With a settling time of 0 the settling line is left out.
  m.reading = loads(m, {40.0f, 30.0f, 15.0f});
  const auto outcome = cd::run_cooldown(targets(0, 120), m, s.env());
  EXPECT_TRUE(outcome.targets_reached);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_EQ(s.out.str(),
            "\n--- Post-session cooldown ---\n"
            "  Waiting for cooldown: Load 40%\u2026\n"
            "  Load 30%\u2026\n"
            "  Load 15%\u2713\n"
            "  Targets reached.\n"
            "  Cooldown completed in 4.0s\n"
            "--- End cooldown ---\n\n");
}

TEST_F(VerdaskCooldown, TimeoutShorterThanTheSettlingTakesOneSnapshot) {
  Scripted s;
  ScriptedMonitor m;
  m.reading = loads(m, {40.0f});
  // Settling for 5 seconds already exceeds the 2 second limit, yet one reading is still taken and
  // printed before the timeout is reported. At 40% against a target of 15% that reading cannot end
  // the wait by itself.
  const auto outcome = cd::run_cooldown(targets(5, 2), m, s.env());
  EXPECT_TRUE(outcome.timed_out);
  EXPECT_EQ(m.snapshots, 1);
  EXPECT_TRUE(contains(s.out.str(), "  Waiting for cooldown: Load 40%\u2026\n"
                                    "  Cooldown timeout (2s) reached \u2014 proceeding.\n"))
      << s.out.str();
}

TEST_F(VerdaskCooldown, StateLineMarksEachReading) {
  const auto cfg = targets(0, 0);
  std::ostringstream out;
  // Marks follow the unrounded value while the text is rounded: 15.5 prints as 16% and misses the
  // target of 15. A value equal to its target, such as 55.0, gets the check mark, and a
  // temperature without a value drops out of the line together with its separator.
  cd::print_current_state(61.4f, 48.0f, 10.0f, cfg, out);
  cd::print_current_state(std::nullopt, std::nullopt, 15.0f, cfg, out);
  cd::print_current_state(55.0f, std::nullopt, 15.5f, cfg, out);
  EXPECT_EQ(out.str(),
            "CPU 61\u00b0C\u2026 | GPU 48\u00b0C\u2713 | Load 10%\u2713\n"
            "Load 15%\u2713\n"
            "CPU 55\u00b0C\u2713 | Load 16%\u2026\n");

  // A hot GPU holds the wait even with the CPU idle.
  Scripted s;
  ScriptedMonitor m;
  m.reading = [&m] {
    auto r = calm_reading();
    r.cpu.total_percent = 5.0f;
    kelvo::inspector::GpuUsage g;
    // Snapshots 1 and 2 see 70 degrees and the third sees 50, below the target of 55. The load of
    // 5% is within its target from the start, so the GPU alone accounts for the three snapshots.
    g.temperature_celsius = m.snapshots < 3 ? 70.0f : 50.0f;
    r.gpus = {g};
    return r;
  };
  EXPECT_TRUE(cd::run_cooldown(targets(0, 60), m, s.env()).targets_reached);
  EXPECT_TRUE(contains(s.out.str(), "  Waiting for cooldown: GPU 70\u00b0C\u2026 | Load 5%\u2713\n")) << s.out.str();
  EXPECT_EQ(m.snapshots, 3);
}

TEST_F(VerdaskCooldown, FanBoostSavesEveryChannelInOrderAndRestoresIt) {
  const auto root = dir_ / "hwmon";
  // The trailing newlines imitate what reading a sysfs attribute returns; the saved values are
  // expected without them. The mode of 5 on hwmon1/pwm1 shows that the restore writes back what
  // was saved and not one fixed automatic mode.
  add_fan(root, "hwmon0", 1, "2\n", "128\n");
  add_fan(root, "hwmon0", 2, "2", "90");
  add_fan(root, "hwmon1", 1, "5", "60");
  add_fan(root, "hwmon1", 2, "2", "70");
  kelvo_verdask::testing::write_file(root / "hwmon10" / "pwm1", "40");  // no mode file: not controllable
  kelvo_verdask::testing::write_file(root / "hwmon1" / "pwm9", "1");    // beyond channel 8
  kelvo_verdask::testing::write_file(root / "hwmon1" / "pwm9_enable", "1");

  std::ostringstream out, err;
  {
    // The guard lives only inside this block. Its destructor puts the fans back, so boosted values
    // have to be checked before the closing brace and restored ones after it.
    auto guard = cd::FanBoostGuard::engage(fans(), out, err);
    std::vector<std::string> order;
    for (const auto& ch : guard.channels()) order.push_back(fs::relative(ch.pwm_path, root).string());
    EXPECT_EQ(order, (std::vector<std::string>{"hwmon0/pwm1", "hwmon0/pwm2", "hwmon1/pwm1", "hwmon1/pwm2"}));
    EXPECT_EQ(guard.channels()[0].saved_mode, "2");
    EXPECT_EQ(guard.channels()[0].saved_pwm, "128");
    EXPECT_EQ(read_file(root / "hwmon0" / "pwm1"), "255");
    EXPECT_EQ(read_file(root / "hwmon0" / "pwm1_enable"), "1");
    EXPECT_EQ(read_file(root / "hwmon1" / "pwm9"), "1");
    EXPECT_FALSE(guard.nvidia_boosted());
  }
  EXPECT_EQ(read_file(root / "hwmon0" / "pwm1"), "128");
  EXPECT_EQ(read_file(root / "hwmon0" / "pwm1_enable"), "2");
  EXPECT_EQ(read_file(root / "hwmon1" / "pwm1"), "60");
  EXPECT_EQ(read_file(root / "hwmon1" / "pwm1_enable"), "5");
  EXPECT_EQ(read_file(root / "hwmon10" / "pwm1"), "40");
  EXPECT_EQ(out.str(), "  Restoring fan control to automatic...\n");
  EXPECT_TRUE(err.str().empty()) << err.str();

  // Inside a cool-down the fans run at full speed during the wait and are
  // back before the closing lines.
  Scripted s;
  auto env = s.env();
  env.fans = fans();
  ScriptedMonitor m;
  std::string during;
  m.reading = [&] {
    // Each snapshot overwrites this value, so the check below sees the last one, taken when the
    // load has dropped to 10%. The fans must therefore still be at 255 at the reading that ends
    // the wait.
    during = read_file(root / "hwmon1" / "pwm2");
    auto r = calm_reading();
    r.cpu.total_percent = m.snapshots < 2 ? 50.0f : 10.0f;
    return r;
  };
  auto cfg = targets(0, 60);
  cfg.fan_boost = true;
  const auto outcome = cd::run_cooldown(cfg, m, env);
  EXPECT_FALSE(outcome.restore_failed);
  EXPECT_EQ(during, "255");
  EXPECT_EQ(read_file(root / "hwmon1" / "pwm2"), "70");
  const std::string text = s.out.str();
  EXPECT_TRUE(contains(text, "  Fan boost: 4 fan channel(s) set to 100%\n")) << text;
  EXPECT_TRUE(contains(text, "  Targets reached.\n  Restoring fan control to automatic...\n  Cooldown completed in"))
      << text;
}

TEST_F(VerdaskCooldown, NoControllableFans) {
  struct Case {
    const char* name;
    bool hwmon_exists;
    int nvidia_on;  // -1: no program
    bool restore_line;
  };
  // The last row separates two messages: the text about missing fans depends on hwmon channels
  // alone, while the restore line also appears when only the NVIDIA boost was switched on.
  const Case cases[] = {{"no hwmon tree, no NVIDIA tool", false, -1, false},
                        {"empty hwmon tree, NVIDIA tool fails", true, 1, false},
                        {"empty hwmon tree, NVIDIA boost works", true, 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one temporary directory and the fake program appends to its log. Without this
    // cleanup a row would see the tree or the logged calls of the row before it.
    fs::remove_all(dir_ / "hwmon");
    fs::remove(dir_ / "nvidia.log");
    if (c.hwmon_exists) fs::create_directories(dir_ / "hwmon");
    Scripted s;
    auto env = s.env();
    env.fans = c.nvidia_on < 0 ? fans() : fans(fake_nvidia_settings(dir_, c.nvidia_on, 0));
    ScriptedMonitor m;
    auto cfg = targets(0, 60);
    cfg.fan_boost = true;
    const auto outcome = cd::run_cooldown(cfg, m, env);
    EXPECT_FALSE(outcome.restore_failed);
    const std::string text = s.out.str();
    EXPECT_TRUE(contains(text, "  Fan boost: no controllable fans found (requires write access to hwmon)\n")) << text;
    EXPECT_EQ(contains(text, "Restoring fan control"), c.restore_line) << text;
    if (c.nvidia_on == 0) {
      // Boosted and turned off again at once.
      EXPECT_EQ(read_file(dir_ / "nvidia.log"),
                "-a [gpu:0]/GPUFanControlState=1\n-a [fan:0]/GPUTargetFanSpeed=100\n-a [gpu:0]/GPUFanControlState=0\n");
    } else if (c.nvidia_on == 1) {
      // A failed first assignment ends the attempt: no fan speed is set, and nothing is switched
      // off afterwards because nothing was switched on.
      EXPECT_EQ(read_file(dir_ / "nvidia.log"), "-a [gpu:0]/GPUFanControlState=1\n");
    }
  }
}

TEST_F(VerdaskCooldown, FailedRestoreIsReported) {
  const auto root = dir_ / "hwmon";
  add_fan(root, "hwmon0", 1, "2", "128");
  add_fan(root, "hwmon1", 1, "2", "60");
  Scripted s;
  auto env = s.env();
  env.fans = fans(fake_nvidia_settings(dir_, 0, 3));  // the boost works, turning it off does not
  ScriptedMonitor m;
  m.reading = [&] {
    // Snapshots start after the boost, so the guard has already saved the values of this device
    // when its files vanish. On later snapshots the removal finds nothing and does no harm.
    fs::remove_all(root / "hwmon0");  // the device went away while boosted
    auto r = calm_reading();
    r.cpu.total_percent = m.snapshots < 2 ? 50.0f : 10.0f;
    return r;
  };
  auto cfg = targets(0, 60);
  cfg.fan_boost = true;
  const auto outcome = cd::run_cooldown(cfg, m, env);
  EXPECT_TRUE(outcome.restore_failed);
  EXPECT_EQ(read_file(root / "hwmon1" / "pwm1"), "60");  // the rest is still restored
  EXPECT_EQ(read_file(root / "hwmon1" / "pwm1_enable"), "2");
  const std::string err = s.err.str();
  // The duty file and the mode file each get a warning, so a failed write of the first does not
  // skip the second. The value in parentheses is the saved one that could not be written.
  EXPECT_TRUE(contains(err, "  Warning: could not restore fan control: " + (root / "hwmon0" / "pwm1").string() +
                                " (128): No such file or directory\n"))
      << err;
  EXPECT_TRUE(contains(err, "  Warning: could not restore fan control: " + (root / "hwmon0" / "pwm1_enable").string() +
                                " (2): No such file or directory\n"))
      << err;
  EXPECT_TRUE(contains(err, "  Warning: could not restore NVIDIA fan control: ")) << err;
  EXPECT_TRUE(contains(s.out.str(), "  Cooldown completed in")) << s.out.str();
}

// The helper runs a cool-down that never ends by itself, with boosted fans,
// and writes a ready file once it waits; the signal must restore the fans
// and then end the process as that signal does.
TEST_F(VerdaskCooldown, InterruptDuringTheWaitRestoresTheFans) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    const auto root = dir_ / "hwmon";
    fs::remove_all(root);
    add_fan(root, "hwmon0", 1, "2", "128");
    add_fan(root, "hwmon0", 2, "2", "90");
    const auto ready = dir_ / "ready";
    const auto log = dir_ / "helper.out";
    // A ready file left by the SIGINT round would end the polling at once in the SIGTERM round,
    // before the new helper has boosted its fans.
    fs::remove(ready);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The order matters: standard output is opened on the log first, then standard error is made a
    // copy of it, so both streams end up in one file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // posix_spawn takes an array of non-const char pointers, so the arguments are held in named
    // strings that stay alive across the call.
    std::string a0 = COOLDOWN_HELPER, a1 = root.string(), a2 = ready.string();
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, COOLDOWN_HELPER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The helper creates the ready file at its first snapshot, which comes after the boost.
    // Polling every 50 ms with a limit of 60 seconds keeps a helper that fails early from hanging
    // the test.
    while (!fs::exists(ready) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(ready)) << read_file(log);
    // Without proof that the fans were boosted before the signal, finding the old values
    // afterwards would show nothing.
    EXPECT_EQ(read_file(root / "hwmon0" / "pwm1"), "255");

    ::kill(pid, sig);
    int status = 0;
    // Waiting for the process to end also guarantees that its restore has finished before the fan
    // files are read.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A helper that caught the signal and then returned an exit status would fail here; it has to
    // die from the same signal that was sent.
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), sig);
    }
    EXPECT_EQ(read_file(root / "hwmon0" / "pwm1"), "128");
    EXPECT_EQ(read_file(root / "hwmon0" / "pwm1_enable"), "2");
    EXPECT_EQ(read_file(root / "hwmon0" / "pwm2"), "90");
    const std::string text = read_file(log);
    EXPECT_TRUE(contains(text, "  Fan boost: 2 fan channel(s) set to 100%\n")) << text;
    EXPECT_TRUE(contains(text, "  Restoring fan control to automatic...\n  Interrupted by signal")) << text;
  }
}
