#!/usr/bin/env bash
# Builds the probe and its tests and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh libgtest-dev util-linux
cmake -S . -B build/test -DBUILD_TESTING=ON
cmake --build build/test -j "$(nproc)"
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
