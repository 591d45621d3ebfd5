#!/usr/bin/env bash
# Sets up the machine, builds the worker and drives it through a short
# scripted session on its standard streams.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target zentor-worker
exec python3 scripts/demo_session.py build/bin/zentor-worker
