// The cost of one system snapshot and of one health grading, as the worker's
// "system-snapshot" and "system-health" commands pay it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "kelvo/inspector/inspector.h"

namespace insp = kelvo::inspector;
using Clock = std::chrono::steady_clock;

// Times all calls with one pair of clock reads, so the clock's own cost is spread over the rounds:
// 2000 calls in 50 ms give 25 us each. Needs rounds of at least 1, since it divides by it.
template <typename F>
double micros_per_call(int rounds, F&& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
}

int main(int argc, char** argv) {
  // Zero, a negative number or text that is no number becomes 1, which keeps the division in
  // micros_per_call valid.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  // An empty sink drops log lines, so that printing them does not add to the timings.
  insp::set_log_sink([](insp::LogLevel, std::string_view) {});
  auto created = insp::SystemMonitor::create();
  if (!created) {
    std::fprintf(stderr, "Error: %s\n", created.error().message().c_str());
    return 1;
  }
  auto& monitor = *created.value();
  // Taken once outside the timed loops: conversion and grading work on this fixed snapshot, so
  // their figures leave out the cost of reading the system.
  const auto warm = monitor.snapshot();

  // Volatile, so the compiler must keep each write and cannot drop the calls whose sizes feed it.
  volatile std::size_t sink = 0;
  const double snapshot_us = micros_per_call(rounds, [&] { sink = sink + monitor.snapshot().cpu.per_core_percent.size(); });
  const double dto_us = micros_per_call(rounds, [&] { sink = sink + insp::snapshot_json(insp::to_dto(warm)).size(); });
  const double assess_us = micros_per_call(rounds, [&] { sink = sink + insp::assess(warm, monitor.gpus()).metrics.size(); });
  const double health_us = micros_per_call(rounds, [&] { sink = sink + monitor.health_check().metrics.size(); });
  const double guess_us = micros_per_call(rounds, [&] { sink = sink + insp::detect_hw_accel_capabilities().encoders.size(); });

  std::printf("inspector bench: %d rounds, %zu logical CPUs, %zu GPUs\n", rounds, warm.cpu.per_core_percent.size(),
              monitor.gpus().size());
  std::printf("  snapshot (read /proc, sysfs, GPUs):  %9.1f us\n", snapshot_us);
  std::printf("  snapshot to JSON:                    %9.1f us\n", dto_us);
  std::printf("  health grading of a snapshot:        %9.1f us\n", assess_us);
  std::printf("  health check (snapshot + grading):   %9.1f us\n", health_us);
  std::printf("  hardware-acceleration guess:         %9.1f us\n", guess_us);
  return 0;
}
