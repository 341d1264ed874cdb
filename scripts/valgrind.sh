#!/usr/bin/env bash
# Builds cpu-usage and runs it under valgrind's memcheck; any memory error or leak fails.
# The build is dynamic: in a static binary memcheck cannot replace malloc, so it would see
# no heap at all and would flag the C library's own start-up code instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh valgrind util-linux
build=build/valgrind

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DCPU_USAGE_STATIC=OFF >/dev/null
cmake --build "$build" --target cpu-usage -j "$(nproc)" >/dev/null
probe=$build/probe/cpu-usage

memcheck=(valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes)

# The normal path: both readings succeed and main returns.
line=$("${memcheck[@]}" --error-exitcode=1 "$probe")
[[ $line =~ ^-?[0-9]+\.[0-9]$|^NaN$ ]] || {
    echo "valgrind.sh: unexpected output: $line" >&2
    exit 1
}
echo "valgrind.sh: memcheck clean on a successful run ($line)"

# The error path ends in _exit(1), so memcheck gets its own exit status there. It needs a
# /proc/stat without fields, which an empty file bound over it in a mount namespace gives.
if ! unshare --mount true 2>/dev/null; then
    echo "valgrind.sh: no mount namespaces here; the error path is not checked"
    exit 0
fi
status=0
errors=$(unshare --mount sh -c 'mount --bind /dev/null /proc/stat && exec "$@"' sh \
    "${memcheck[@]}" --error-exitcode=99 "$probe" 2>&1 >/dev/null) || status=$?
if [ "$status" -ne 1 ] || [ "$errors" != "Error: invalid stat format" ]; then
    printf 'valgrind.sh: error path: status %s, output:\n%s\n' "$status" "$errors" >&2
    exit 1
fi
echo "valgrind.sh: memcheck clean on a failing run ($errors)"
