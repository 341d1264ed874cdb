#!/usr/bin/env bash
# Builds the reader benchmarks in build/bench and runs them; arguments go to the benchmark
# binary (for example --benchmark_repetitions=5).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh libbenchmark-dev
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DCPU_USAGE_BENCH=ON -DBUILD_TESTING=OFF \
    >/dev/null
cmake --build build/bench --target reader_bench -j "$(nproc)" >/dev/null
exec build/bench/bench/reader_bench "$@"
