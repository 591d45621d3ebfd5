#!/usr/bin/env bash
# Runs the built test suite (or a subset) several times on a machine made
# busy on purpose, to find tests that only hold on a quiet machine.
#
#   scripts/stress-tests.sh [-n RUNS] [-j JOBS] [-k BUSY_LOOPS] [-p] [-R REGEX]
#                           [-E REGEX] [-t TIMEOUT] [-b BUILD_DIR]
#
#   -n RUNS      how many times to run the suite (default 3)
#   -j JOBS      ctest -j (default: number of processors)
#   -k LOOPS     busy loops running beside the tests (default: number of
#                processors; 0 for none)
#   -p           pin the tests and the busy loops to two cores (taskset -c 0,1)
#   -R REGEX     only the tests ctest -R selects (default: all)
#   -E REGEX     leave out the tests ctest -E selects
#   -t SECONDS   per-test timeout (default 600)
#   -b DIR       build directory (default: build)
#
# Every failing test is printed with its output, run by run, and a summary
# line per run at the end. The exit status is 0 only when every run passed.
# The busy loops are stopped on any exit (they are this script's children).
set -uo pipefail
cd "$(dirname "$0")/.."

runs=3
jobs=$(nproc)
loops=$(nproc)
pin=""
regex=""
exclude=""
timeout=600
build=build

usage() { sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; }
while getopts "n:j:k:pR:E:t:b:h" opt; do
  case "$opt" in
    n) runs=$OPTARG ;;
    j) jobs=$OPTARG ;;
    k) loops=$OPTARG ;;
    p) pin="0,1" ;;
    R) regex=$OPTARG ;;
    E) exclude=$OPTARG ;;
    t) timeout=$OPTARG ;;
    b) build=$OPTARG ;;
    h) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
for v in "$runs" "$jobs" "$loops" "$timeout"; do
  [[ "$v" =~ ^[0-9]+$ ]] || { echo "not a number: $v" >&2; exit 2; }
done
[[ -f "$build/CTestTestfile.cmake" ]] || { echo "no built tests in $build (build first)" >&2; exit 2; }
if [[ -n "$pin" ]] && ! command -v taskset >/dev/null; then
  echo "taskset is missing (package util-linux)" >&2
  exit 2
fi

busy_pids=()
ctest_pid=""
# A process and everything it started, the children first (ctest does not
# end the tests it runs when it is stopped).
kill_tree() {
  local child
  for child in $(pgrep -P "$1"); do kill_tree "$child"; done
  kill "$1" 2>/dev/null
}
stop_all() {
  local pid
  [[ -n "$ctest_pid" ]] && kill_tree "$ctest_pid"
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null; done
  busy_pids=()
}
trap stop_all EXIT
trap 'exit 130' INT TERM HUP

pinned() { if [[ -n "$pin" ]]; then taskset -c "$pin" "$@"; else "$@"; fi; }

# Each loop is a process of its own ($! is the loop itself, not a subshell
# around it) that holds none of this script's output open.
for ((i = 0; i < loops; i++)); do
  if [[ -n "$pin" ]]; then
    taskset -c "$pin" bash -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
  else
    bash -c 'while :; do :; done' </dev/null >/dev/null 2>&1 &
  fi
  busy_pids+=("$!")
done

logs=$(mktemp -d "${TMPDIR:-/tmp}/stress-tests.XXXXXX")
ctest_args=(--test-dir "$build" -j "$jobs" --timeout "$timeout" --output-on-failure)
[[ -n "$regex" ]] && ctest_args+=(-R "$regex")
[[ -n "$exclude" ]] && ctest_args+=(-E "$exclude")

echo "stress: $runs run(s), ctest -j$jobs, $loops busy loop(s)${pin:+, pinned to cores $pin}${regex:+, -R '$regex'}${exclude:+, -E '$exclude'}; logs in $logs"
summary=()
failed_runs=0
for ((r = 1; r <= runs; r++)); do
  log="$logs/run-$r.log"
  start=$(date +%s)
  # In the background, so that a signal to this script is handled at once.
  pinned ctest "${ctest_args[@]}" >"$log" 2>&1 &
  ctest_pid=$!
  wait "$ctest_pid"
  status=$?
  ctest_pid=""
  took=$(($(date +%s) - start))
  line=$(grep -E '^[0-9]+% tests passed' "$log" | tail -1)
  [[ -n "$line" ]] || line="ctest exit status $status (no summary; see $log)"
  summary+=("run $r: $line (${took}s)")
  if ((status != 0)); then
    failed_runs=$((failed_runs + 1))
    echo "=== run $r: failures ==="
    # The list ctest prints at the end, then each failing test's output.
    sed -n '/^The following tests FAILED:/,$p' "$log"
    awk '
      /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { if (keep) printf "%s", buf; buf = ""; keep = 0 }
      /^ *Start +[0-9]+: / { next }
      { buf = buf $0 "\n" }
      /\*\*\*Failed|\*\*\*Timeout|\*\*\*Exception|Subprocess aborted|Child aborted/ { keep = 1 }
      /^[0-9]+% tests passed/ { if (keep) printf "%s", buf; buf = ""; keep = 0; exit }
    ' "$log"
  fi
  echo "${summary[-1]}"
done

echo "=== summary ==="
printf '%s\n' "${summary[@]}"
echo "$((runs - failed_runs)) of $runs run(s) passed"
((failed_runs == 0))
