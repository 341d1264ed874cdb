#!/usr/bin/env bash
# Builds cpu-usage and runs it once.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/default -DBUILD_TESTING=OFF >/dev/null
cmake --build build/default --target cpu-usage -j "$(nproc)" >/dev/null
exec build/default/probe/cpu-usage
