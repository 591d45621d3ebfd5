#!/usr/bin/env bash
# Builds test programs with AddressSanitizer and UndefinedBehaviorSanitizer in
# a build directory of their own (build-asan) and runs their tests; any
# report fails the run.
#
#   scripts/asan.sh [-j N] [-R regex] [target ...]
#
# Targets are test executables; every test they hold is run (narrowed by -R
# when given). Without targets: the audio router's tests and a set of the
# worker's process tests (files, row player, system, SRT, generators).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=3
filter=""
while getopts "j:R:" opt; do
  case $opt in
    j) jobs=$OPTARG ;;
    R) filter=$OPTARG ;;
    *) echo "usage: $0 [-j N] [-R regex] [target ...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(audio_router_unit_tests audio_router_program_tests audio_router_graph_tests
           audio_router_graph_program_tests audio_router_device_program_tests audio_router_link_tests
           zentor_worker_system_tests zentor_file_worker_test zentor_row_player_test
           zentor_srt_worker_test zentor_generator_worker_test)
fi

dir=build-asan
flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-/work} CCACHE_NOHASHDIR=1
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
# The programs the tests start are built with their tests (dependencies).
cmake --build "$dir" -j "$jobs" --target "${targets[@]}"

# The tests of the chosen executables, by name.
names=$(ctest --test-dir "$dir" --show-only=json-v1 | python3 -c '
import json, re, sys
wanted = set(sys.argv[2:])
narrow = sys.argv[1]
names = []
for t in json.load(sys.stdin)["tests"]:
    cmd = t.get("command") or []
    if any(c.rsplit("/", 1)[-1] in wanted for c in cmd) and re.search(narrow, t["name"]):
        names.append(re.escape(t["name"]))
print("^(" + "|".join(names) + ")$" if names else "")
' "$filter" "${targets[@]}")
if [ -z "$names" ]; then
  echo "no tests found for: ${targets[*]}" >&2
  exit 1
fi

# GStreamer and GLib keep caches for the life of the process: leaks are not
# judged here. Plug-ins built here carry the sanitizer runtime, so the
# registry is scanned inside the (instrumented) process that reads it.
# Every process (the programs the tests start too) writes its reports to
# files, so a report from a child whose test passed is seen as well.
reports=$PWD/$dir/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:detect_odr_violation=0:log_path=$reports/asan}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan}
export GST_REGISTRY_FORK=no
set +e
ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900 -R "$names" 2>&1 | tee "$dir/asan-last.log"
rc=${PIPESTATUS[0]}
set -e
if [ -n "$(ls -A "$reports")" ]; then
  for f in "$reports"/*; do
    echo "== $f"
    head -60 "$f"
  done
  echo "sanitizer reports found in $reports" >&2
  rc=1
fi
exit "$rc"
