/*
 * Runs a program in a forked child under chosen conditions and collects its output and ending.
 * Process::start lays out all the settings in a Plan, forks, and then reads a close-on-exec pipe
 * to learn whether the child reached exec or failed on the way. Process::wait drains the captured
 * streams while watching for the child's end, and kills the child at the deadline. Process owns
 * the child and the parent's descriptors, with reaped_ recording that the child must not be waited
 * for again.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "test_files.hpp"

namespace child {
namespace {

// What the child reports through the launch pipe when a step before exec fails.
struct LaunchReport {
    // Travels as raw bytes between two copies of the same program, and is far below PIPE_BUF, so
    // it arrives whole or not at all.
    LaunchFailure::Step step;
    int error;
};

// Everything the child needs, prepared before fork so that the child only makes system
// calls that are safe after fork.
struct Plan {
    // Points into strings owned by Process::start, which stay valid in the child's copy of memory
    // until exec.
    std::vector<char*> argv;
    int reportFd;
    bool closeInput;
    int outSource;  // -1 closes the stream
    int errSource;
    PipeSignal pipeSignal;
    const char* bindSource;  // nullptr: no mount namespace
    const char* bindTarget;
    bool setAffinity;
    cpu_set_t affinity;
};

// Call directly after the failing step, since errno is read here. _exit skips the exit handlers
// and stdio buffers copied from the parent.
[[noreturn]] void failLaunch(const Plan& plan, LaunchFailure::Step step) {
    const LaunchReport report{step, errno};
    [[maybe_unused]] const ssize_t ignored = ::write(plan.reportFd, &report, sizeof report);
    ::_exit(127);
}

// A negative source closes the target, and a target that is already closed (EBADF) counts as
// success.
bool redirect(int source, int target) {
    if (source < 0) return ::close(target) == 0 || errno == EBADF;
    // dup2 onto itself would keep the close-on-exec flag.
    if (source == target) return ::fcntl(target, F_SETFD, 0) == 0;
    // The duplicate has no close-on-exec flag, so the stream survives exec while its source
    // descriptor closes.
    return ::dup2(source, target) == target;
}

[[noreturn]] void becomeChild(const Plan& plan) {
    using Step = LaunchFailure::Step;

    // Ignored signals and the blocked mask both survive exec, so each is set explicitly rather
    // than inherited from the test runner.
    struct sigaction action {};
    action.sa_handler = plan.pipeSignal == PipeSignal::ignored ? SIG_IGN : SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    sigset_t pipeOnly;
    ::sigemptyset(&pipeOnly);
    ::sigaddset(&pipeOnly, SIGPIPE);
    ::sigprocmask(plan.pipeSignal == PipeSignal::blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipeOnly,
                  nullptr);

    if (plan.bindSource != nullptr) {
        if (::unshare(CLONE_NEWNS) != 0) failLaunch(plan, Step::unshare);
        // Keeps the bind mount from propagating back to the test runner's namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            failLaunch(plan, Step::makeMountsPrivate);
        }
        // Seen only inside the child's new namespace, and gone when the last process in it ends.
        if (::mount(plan.bindSource, plan.bindTarget, nullptr, MS_BIND, nullptr) != 0) {
            failLaunch(plan, Step::bindMount);
        }
    }
    if (plan.setAffinity && ::sched_setaffinity(0, sizeof plan.affinity, &plan.affinity) != 0) {
        failLaunch(plan, Step::setAffinity);
    }
    // Without closeInput the child keeps the parent's standard input.
    if ((plan.closeInput && !redirect(-1, STDIN_FILENO)) ||
        !redirect(plan.outSource, STDOUT_FILENO) || !redirect(plan.errSource, STDERR_FILENO)) {
        failLaunch(plan, Step::redirect);
    }
    ::execv(plan.argv[0], plan.argv.data());
    // Reached only when execv fails, as it does not return on success.
    failLaunch(plan, Step::exec);
}

// One end of the child's stream as the parent sets it up: the descriptor the child gets,
// and the one the parent reads (captured streams only).
struct StreamEnds {
    int childSide = -1;
    int parentSide = -1;
    // Tells start to close childSide after fork. With childSide at -1 it marks a failed open; -1
    // without it asks for a closed stream.
    bool ownsChildSide = false;
};

StreamEnds prepare(const Stream& stream) {
    switch (stream.kind) {
        case Stream::Kind::captured: {
            int ends[2];
            // Close-on-exec keeps the original ends out of the new program; redirect gives it its
            // own copy of the write end.
            if (::pipe2(ends, O_CLOEXEC) != 0) return {-1, -1, true};
            return {ends[1], ends[0], true};
        }
        case Stream::Kind::closed:
            return {};
        case Stream::Kind::deviceFull:
            // Each write to this device fails with ENOSPC.
            return {::open("/dev/full", O_WRONLY | O_CLOEXEC), -1, true};
        case Stream::Kind::descriptor:
            return {stream.fd, -1, false};
    }
    return {};
}

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

bool LaunchFailure::lacksPrivilege() const {
    // The same error numbers from another step, such as EPERM from exec, do not count as missing
    // privilege.
    const bool namespaceStep =
        step == Step::unshare || step == Step::makeMountsPrivate || step == Step::bindMount;
    return namespaceStep && (error == EPERM || error == ENOSYS);
}

std::string LaunchFailure::describe() const {
    // Indexed by the numeric value of Step, so the order here must match the enumerators.
    static constexpr std::array names = {
        "preparing the child's descriptors", "fork",       "unshare(CLONE_NEWNS)",
        "mount(\"/\", MS_REC | MS_PRIVATE)", "bind mount", "sched_setaffinity",
        "redirecting a standard stream",     "exec",
    };
    return std::string(names[static_cast<std::size_t>(step)]) + ": " + std::strerror(error);
}

void PrintTo(const Ending& ending, std::ostream* os) {
    switch (ending.kind) {
        case Ending::Kind::exited:
            *os << "exit status " << ending.value;
            return;
        case Ending::Kind::signalled: {
            // The abbreviation comes without its prefix: signal 13 prints as "killed by SIGPIPE
            // (13)".
            const char* name = ::sigabbrev_np(ending.value);
            *os << "killed by SIG" << (name != nullptr ? name : "?") << " (" << ending.value << ")";
            return;
        }
        case Ending::Kind::timedOut:
            *os << "timed out";
            return;
    }
}

std::expected<Process, LaunchFailure> Process::start(const std::string& program,
                                                     const Options& options) {
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), options.arguments.begin(), options.arguments.end());
    const std::string bindSource = options.bind ? options.bind->source.string() : "";
    const std::string bindTarget = options.bind ? options.bind->target.string() : "";

    Plan plan{};
    // argvText must not change from here on: short strings keep their characters inside the string
    // object, so a reallocation would leave these pointers dangling.
    for (std::string& argument : argvText)
        plan.argv.push_back(argument.data());
    plan.argv.push_back(nullptr);
    plan.closeInput = options.closeInput;
    plan.pipeSignal = options.pipeSignal;
    plan.bindSource = options.bind ? bindSource.c_str() : nullptr;
    plan.bindTarget = bindTarget.c_str();
    plan.setAffinity = !options.processors.empty();
    CPU_ZERO(&plan.affinity);
    for (int processor : options.processors)
        CPU_SET(processor, &plan.affinity);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return std::unexpected(LaunchFailure{LaunchFailure::Step::prepare, errno});
    }
    plan.reportFd = report[1];
    StreamEnds out = prepare(options.out);
    StreamEnds err = prepare(options.err);
    if ((out.ownsChildSide && out.childSide < 0) || (err.ownsChildSide && err.childSide < 0)) {
        const int error = errno;
        for (int fd :
             {report[0], report[1], out.childSide, out.parentSide, err.childSide, err.parentSide}) {
            if (fd >= 0) ::close(fd);
        }
        return std::unexpected(LaunchFailure{LaunchFailure::Step::prepare, error});
    }
    plan.outSource = out.childSide;
    plan.errSource = err.childSide;

    // Taken before fork, so the elapsed time includes the launch.
    const Clock::time_point started = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) becomeChild(plan);
    // Saved before the close calls below can overwrite errno.
    const int forkError = errno;

    ::close(report[1]);
    // The parent must drop its copies of the write ends, or a captured stream would never reach
    // its end and wait would run until the deadline.
    if (out.ownsChildSide) closeIfOpen(out.childSide);
    if (err.ownsChildSide) closeIfOpen(err.childSide);
    auto cleanUp = [&] {
        ::close(report[0]);
        closeIfOpen(out.parentSide);
        closeIfOpen(err.parentSide);
    };
    if (pid < 0) {
        cleanUp();
        return std::unexpected(LaunchFailure{LaunchFailure::Step::fork, forkError});
    }

    // The launch pipe closes at exec; a report means a step before it failed.
    LaunchReport failure{};
    ssize_t got;
    do
        got = ::read(report[0], &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    // A read of 0 bytes means exec closed the last write end. A full report means the child is
    // exiting, so it is reaped here.
    if (got == sizeof failure) {
        cleanUp();
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(LaunchFailure{failure.step, failure.error});
    }
    ::close(report[0]);
    // Becomes readable when the child ends, so one poll can watch it beside the streams.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    return Process(pid, pidFd, out.parentSide, err.parentSide, started);
}

Process::Process(pid_t pid, int pidFd, int outFd, int errFd, Clock::time_point started)
    : pid_(pid), pidFd_(pidFd), outFd_(outFd), errFd_(errFd), started_(started) {}

// The source is left marked as reaped and with descriptors of -1, so its destructor does nothing.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidFd_(std::exchange(other.pidFd_, -1)),
      outFd_(std::exchange(other.outFd_, -1)),
      errFd_(std::exchange(other.errFd_, -1)),
      started_(other.started_),
      reaped_(std::exchange(other.reaped_, true)) {}

// A Process dropped before wait leaves neither a running child nor a zombie.
Process::~Process() {
    if (!reaped_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    closeIfOpen(pidFd_);
    closeIfOpen(outFd_);
    closeIfOpen(errFd_);
}

Result Process::wait(std::chrono::milliseconds timeout) {
    Result result{Ending::timedOut(), {}, {}, {}, {}};
    // A further call returns an empty result marked as timed out.
    if (reaped_) return result;
    const Clock::time_point deadline = Clock::now() + timeout;

    // Reads the captured streams until both reach their end and the child has ended.
    std::string* const sinks[] = {&result.out, &result.err};
    int* const sources[] = {&outFd_, &errFd_};
    bool ended = false;
    // Output can remain in a pipe after the child ends, and a descendant can hold the pipe open.
    // If the deadline passes in that state, the child's real ending is kept.
    while (!ended || outFd_ >= 0 || errFd_ >= 0) {
        // Truncated to whole milliseconds: 12.7 ms left gives 12, and poll waits 13; less than 1
        // ms counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd watched[] = {{pidFd_, POLLIN, 0}, {outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
        if (ended) watched[0].fd = -1;  // poll skips negative descriptors
        // Without a process descriptor (kernels before 5.3) the end is polled for.
        const int waitMs = pidFd_ >= 0 ? static_cast<int>(left.count()) + 1 : 1;
        if (::poll(watched, 3, waitMs) < 0 && errno != EINTR) break;

        for (int i = 0; i < 2; ++i) {
            if (watched[i + 1].revents == 0) continue;
            char buffer[4096];
            // One read per pass, so neither stream starves the other; poll reports what is left
            // again. With 10,000 bytes waiting, the reads give 4096, 4096 and 1808.
            const ssize_t got = ::read(*sources[i], buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // Setting the descriptor to -1 removes it from poll and from the loop condition.
                closeIfOpen(*sources[i]);
            }
        }
        // Once reaped, the process number may belong to another process, so it is not waited for
        // again.
        if (ended) continue;
        int status = 0;
        // A readable process descriptor means the child has ended, so the blocking waitpid returns
        // at once; the other branch must not block.
        if (pidFd_ >= 0 ? watched[0].revents != 0 && ::waitpid(pid_, &status, 0) == pid_
                        : ::waitpid(pid_, &status, WNOHANG) == pid_) {
            result.ended = Clock::now();
            ended = true;
            reaped_ = true;
            result.ending = WIFSIGNALED(status) ? Ending::killedBy(WTERMSIG(status))
                                                : Ending::exited(WEXITSTATUS(status));
        }
    }
    // The child is not yet reaped, so its number cannot have been reused when the signal is sent.
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
        result.ended = Clock::now();
        result.ending = Ending::timedOut();
    }
    result.elapsed = result.ended - started_;
    return result;
}

std::expected<Result, LaunchFailure> run(const std::string& program, const Options& options) {
    auto process = Process::start(program, options);
    if (!process) return std::unexpected(process.error());
    return process->wait();
}

std::optional<std::string> mountNamespaceSkipReason() {
    // The trial launch runs once, on the first call, and later calls reuse its answer.
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        test_files::TempDir scratch;
        Options options;
        options.bind = BindMount{scratch.write("stat", ""), "/proc/stat"};
        const auto result = run("/bin/true", options);
        // Other launch failures give no skip reason, so they surface in the tests themselves.
        if (result || !result.error().lacksPrivilege()) return std::nullopt;
        return "needs root and mount namespaces: " + result.error().describe();
    }();
    return reason;
}

std::vector<int> allowedProcessors() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> processors;
    // An empty list means the mask could not be read; passed on as Options::processors, it leaves
    // the affinity unchanged.
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return processors;
    for (int processor = 0; processor < CPU_SETSIZE; ++processor) {
        if (CPU_ISSET(processor, &mask)) processors.push_back(processor);
    }
    return processors;
}

}  // namespace child
