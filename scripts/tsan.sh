#!/bin/sh
# Builds the media worker and its lifecycle tests with ThreadSanitizer in a
# build directory of its own (build-tsan) and runs those tests; the worker
# processes the tests start inherit the sanitizer's options and write their
# reports next to the build (build-tsan/tsan/<program>.<pid>).
#
#   scripts/tsan.sh [ctest regex]
#
# TARGETS (environment) chooses what is built, by default the worker and the
# lifecycle, churn, generator, test card and RTP bridge tests; JOBS the
# parallel jobs (3).
#
# GStreamer and GLib are not instrumented, so the checker does not see the
# order they give: the build marks the hand-offs of our pad probes, signal
# handlers, appsink callbacks and bus sync handlers (testing/tsan/) and of
# the bus watch's handlers;
# GLib's slice allocator is switched to malloc, so a block it hands out again
# is not taken for the one freed before; scripts/tsan.supp suppresses what
# happens inside the libraries and the few hand-offs proven ordered there.
# The reports are grouped by the pair of stacks at the end
# (scripts/tsan_groups.py).
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-tsan"
regex=${1:-'Churn|GeneratorWorker|Testcard|RtpBridge|BoundedStop|BusWatch|Claims|SessionTable'}
targets=${TARGETS:-zentor-worker zentor_lifecycle_test zentor_churn_worker_test zentor_generator_worker_test zentor_testcard_worker_test zentor_rtp_bridge_test}
jobs=${JOBS:-3}

export CCACHE_BASEDIR=/work CCACHE_NOHASHDIR=1
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZENTOR_BUILD_BENCH=OFF -DZENTOR_TSAN_HANDOFFS=ON \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  "-DCMAKE_C_FLAGS=-fsanitize=thread -O1" "-DCMAKE_CXX_FLAGS=-fsanitize=thread -O1" \
  "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread" "-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $targets

reports="$build/tsan"
rm -rf "$reports"
mkdir -p "$reports"
# The tests answer for themselves (exitcode=0); the reports are counted below.
export G_SLICE=always-malloc
# The plug-ins built here (the stand-ins) carry the checker's runtime, which
# the system's plug-in scanner cannot load (no room in its static TLS): the
# registry is scanned inside the instrumented process, into a registry of
# this build's own so that no earlier failed scan is remembered.
export GST_REGISTRY_FORK=no
export GST_REGISTRY="$build/registry.bin"
export TSAN_OPTIONS="suppressions=$here/scripts/tsan.supp second_deadlock_stack=1 history_size=4 halt_on_error=0 exitcode=0 log_path=$reports/report"
status=0
ctest --test-dir "$build" -R "$regex" --output-on-failure -j"$jobs" || status=$?

found=$(cat "$reports"/report.* 2>/dev/null | grep -c '^WARNING: ThreadSanitizer' || true)
echo "ThreadSanitizer reports: $found (in $reports)"
[ "$found" -eq 0 ] || python3 "$here/scripts/tsan_groups.py" "$reports"/report.*
[ "$found" -eq 0 ] || status=1
exit $status
