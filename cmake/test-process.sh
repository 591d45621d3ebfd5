#!/bin/sh
# Runs one test process with a temporary directory of its own, so that test
# processes running side by side never share files there (DeckLink output
# locks, sockets, scratch files), and removes it afterwards unless the test
# failed (what it leaves there is the evidence).
dir=$(mktemp -d "${TMPDIR:-/tmp}/zentor-test.XXXXXX") || exit 1
TMPDIR=$dir
export TMPDIR
"$@"
status=$?
if [ "$status" -eq 0 ]; then
  rm -rf "$dir"
else
  echo "test files kept in $dir" >&2
fi
exit $status
