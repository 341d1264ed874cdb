#!/usr/bin/env bash
# Builds the statistics parser's fuzz target with clang and runs it for SECONDS (default 60)
# in JOBS parallel processes (default 1). Fails on a crash, a sanitizer report or a broken
# property; the input that caused it is kept in build/fuzz/crashes/. Skips where no clang++
# can build the target. FUZZ_CXX names the compiler to use.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
build=$PWD/build/fuzz
bash scripts/install-deps.sh clang-19 libclang-rt-19-dev

# The probe's headers need a clang whose <expected> works with the installed libstdc++
# (clang 16 or later), and libFuzzer's runtime.
usable() {
    command -v "$1" >/dev/null 2>&1 || return 1
    local check
    check=$(mktemp -d)
    printf '%s\n' '#include <expected>' '#include <string>' \
        'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long size) {' \
        '    std::expected<int, std::string> value = std::unexpected(std::string(size, 0));' \
        '    return value.has_value();' '}' >"$check/check.cpp"
    local status=0
    "$1" -std=c++23 -fsanitize=fuzzer,address,undefined "$check/check.cpp" -o "$check/check" \
        >/dev/null 2>&1 || status=1
    rm -rf "$check"
    return $status
}
compiler=
for candidate in ${FUZZ_CXX:-} clang++-19 clang++-18 clang++-17 clang++-16 clang++; do
    if usable "$candidate"; then
        compiler=$(command -v "$candidate")
        break
    fi
done
if [ -z "$compiler" ]; then
    echo "fuzz.sh: no clang++ (16 or later, with libFuzzer) found; skipping the fuzz run"
    exit 0
fi

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCPU_USAGE_FUZZ=ON -DBUILD_TESTING=OFF -DCPU_USAGE_STATIC=OFF >/dev/null
cmake --build "$build" --target stat_text_fuzz -j "$(nproc)" >/dev/null

# The working corpus lives outside git and grows from run to run.
mkdir -p "$build/corpus" "$build/crashes" "$build/logs"
cp fuzz/corpus/* tests/fixtures/proc-stat/*.stat "$build/corpus/"
rm -f "$build"/logs/*.log

status=0
(
    cd "$build/logs"
    arguments=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1
        -dict="$OLDPWD/fuzz/stat.dict" -artifact_prefix="$build/crashes/")
    if [ "$jobs" -gt 1 ]; then
        "$build/fuzz/stat_text_fuzz" "${arguments[@]}" -jobs="$jobs" -workers="$jobs" \
            "$build/corpus" >/dev/null 2>&1
    else
        "$build/fuzz/stat_text_fuzz" "${arguments[@]}" "$build/corpus" >fuzz-0.log 2>&1
    fi
) || status=$?

logs=("$build"/logs/fuzz-*.log)
executions=$(awk '/^stat::number_of_executed_units:/ { total += $2 } END { print total + 0 }' \
    "${logs[@]}")
for log in "${logs[@]}"; do
    grep -E '^#[0-9]+.*cov: ' "$log" | tail -n 1 || true
done
echo "fuzz.sh: $executions executions in ${seconds} s with $jobs job(s), corpus $build/corpus"
if [ "$status" -ne 0 ] || grep -lqE 'ERROR: libFuzzer|SUMMARY: |broken: ' "${logs[@]}"; then
    grep -hE -B2 -A12 'ERROR: libFuzzer|SUMMARY: |broken: ' "${logs[@]}" | head -n 60 || true
    echo "fuzz.sh: FAILED (status $status); inputs in $build/crashes/" >&2
    exit 1
fi
