// Runs a cool-down with fan boost on a hwmon tree given on the command line
// against a machine that never cools down, for the interrupt test. Writes
// the ready file (second argument) when the wait has begun.
#include <fstream>
#include <iostream>

#include "kelvo_verdask/cooldown.h"
#include "scripted.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto env = kelvo_verdask::Environment::real();
  env.fans = {argv[1], "/nonexistent/nvidia-settings"};
  kelvo_verdask::testing::ScriptedMonitor monitor;
  const std::string ready = argv[2];
  monitor.reading = [&] {
    if (monitor.snapshots == 1) std::ofstream(ready) << "waiting\n";
    auto r = kelvo_verdask::testing::calm_reading();
    r.cpu.total_percent = 90.0f;
    return r;
  };
  kelvo_verdask::config::CooldownConfig cfg;
  cfg.settle_secs = 0;
  cfg.timeout_secs = 600;
  cfg.fan_boost = true;
  cfg.enabled = true;
  kelvo_verdask::cooldown::run_cooldown(cfg, monitor, env);
  return 0;  // reached only when the wait ended without a signal
}
