#!/usr/bin/env bash
# Builds the probe and its tests with AddressSanitizer and UndefinedBehaviorSanitizer (GCC)
# and runs every test. Any sanitizer report fails the test that caused it, and so the script.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh libgtest-dev util-linux
build=build/asan

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DBUILD_TESTING=ON -DCPU_USAGE_SANITIZE=ON
cmake --build "$build" -j "$(nproc)"

# AddressSanitizer reads /proc/self/maps at start-up, so tests that put another directory
# over all of /proc skip; those that replace /proc/stat alone still run.
export CPU_USAGE_SANITIZED=1
# abort_on_error ends a process by SIGABRT on a report, which no test mistakes for the
# probe's own exit status 1.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1:print_stacktrace=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
