#!/usr/bin/env bash
# What one whole run of a cpu-usage binary costs: CPU time, peak memory, instructions and the
# wall time it adds to its 500 ms pause.
#
#   bash bench/process-cost.sh BINARY [RUNS]     (RUNS defaults to 21)
set -euo pipefail

if (($# < 1 || $# > 2)); then
    echo "usage: $0 BINARY [RUNS]" >&2
    exit 2
fi
binary=$(realpath "$1")
runs=${2:-21}
[[ -x $binary ]] || { echo "$0: $1 is not an executable file" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "$0: RUNS must be a positive number" >&2; exit 2; }

bash "$(dirname "$0")/../scripts/install-deps.sh" time valgrind

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# wait4 gives the child's CPU time in microseconds, where /usr/bin/time rounds to 10 ms.
# posix_spawn starts the child without copying this helper's page tables, a cost that
# belongs to whoever starts the probe, not to the probe.
# The "peak" mode stops the child at its exit, while its memory is still mapped, and reads
# VmHWM: ru_maxrss is summed from per-CPU counters that the kernel has not all folded in
# by then, so it can fall short of the true peak by some pages.
cat >"$work/measure.cpp" <<'EOF'
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

extern char** environ;

static double seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

static pid_t startTraced(char* binary) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        char* argv[] = {binary, nullptr};
        execv(binary, argv);
        _exit(127);
    }
    return pid;
}

static long peakAtExit(char* binary) {
    const pid_t pid = startTraced(binary);
    int status = 0;
    waitpid(pid, &status, 0);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT);
    long peak = -1;
    for (;;) {
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        if (waitpid(pid, &status, 0) < 0 || !WIFSTOPPED(status)) break;
        if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) continue;
        const std::string path = "/proc/" + std::to_string(pid) + "/status";
        if (FILE* file = fopen(path.c_str(), "r")) {
            char line[256];
            while (fgets(line, sizeof line, file)) {
                if (strncmp(line, "VmHWM:", 6) == 0) peak = strtol(line + 6, nullptr, 10);
            }
            fclose(file);
        }
    }
    return peak;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (strcmp(argv[1], "peak") == 0) {
        printf("%ld\n", peakAtExit(argv[2]));
        return 0;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    char* childArgv[] = {argv[2], nullptr};
    const double begin = seconds();
    pid_t pid;
    if (posix_spawn(&pid, argv[2], &actions, nullptr, childArgv, environ) != 0) return 1;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const double wall = seconds() - begin;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    const auto micros = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
    printf("%ld %.0f\n", micros(usage.ru_utime) + micros(usage.ru_stime), wall * 1e6);
}
EOF
g++ -O2 -o "$work/measure" "$work/measure.cpp"

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

for ((run = 0; run < runs; ++run)); do
    "$work/measure" time "$binary" || { echo "$0: $binary failed" >&2; exit 1; }
done >"$work/times"

/usr/bin/time -f %M -o "$work/maxrss" "$binary" >/dev/null
# glibc's start-up scans every environment variable, so the count depends on the environment;
# the empty one gives a figure that any machine repeats.
valgrind=$(command -v valgrind)
instructions() {
    "$@" "$valgrind" --tool=callgrind --callgrind-out-file=/dev/null "$binary" 2>&1 >/dev/null |
        sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
}

cpu=$(cut -d' ' -f1 "$work/times" | median)
wall=$(cut -d' ' -f2 "$work/times" | median)
printf 'binary:                     %s\n' "$binary"
printf 'CPU user+sys, median of %d: %d us\n' "$runs" "$cpu"
printf 'peak RSS, /usr/bin/time %%M: %d KiB\n' "$(cat "$work/maxrss")"
printf 'peak RSS, VmHWM at exit:    %d KiB\n' "$("$work/measure" peak "$binary")"
printf 'user-space instructions:    %s (environment of %d variables)\n' "$(instructions)" \
    "$(env -0 | tr -cd '\0' | wc -c)"
printf 'same, empty environment:    %s\n' "$(instructions env -i)"
printf 'wall beyond 500 ms, median: %d us\n' "$((wall - 500000))"
