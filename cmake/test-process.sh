#!/bin/sh
# Runs one test process with a temporary directory of its own, so that test
# processes running side by side never share files there (DeckLink output
# locks, sockets, scratch files), and removes it afterwards.
dir=$(mktemp -d "${TMPDIR:-/tmp}/zentor-test.XXXXXX") || exit 1
TMPDIR=$dir
export TMPDIR
"$@"
status=$?
rm -rf "$dir"
exit $status
