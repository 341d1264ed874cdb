#pragma once

// Runs a program as a child process with its standard streams, SIGPIPE, processor affinity
// and view of the file system arranged for one test, and reports how it ended.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace child {

using Clock = std::chrono::steady_clock;

// Where the child's standard output or standard error goes.
struct Stream {
    enum class Kind { captured, closed, deviceFull, descriptor };
    Kind kind = Kind::captured;
    int fd = -1;  // for Kind::descriptor: duplicated onto the stream in the child

    static Stream captured() { return {}; }
    static Stream closed() { return {Kind::closed}; }
    static Stream deviceFull() { return {Kind::deviceFull}; }
    static Stream descriptor(int fd) { return {Kind::descriptor, fd}; }
};

// SIGPIPE as the child finds it at exec. Set explicitly in every case, so that the test
// runner's own disposition never leaks into the child.
enum class PipeSignal { defaultAction, ignored, blocked };

// Mounted over `target` in a private mount namespace of the child's own.
struct BindMount {
    std::filesystem::path source;
    std::filesystem::path target;
};

struct Options {
    std::vector<std::string> arguments;  // after argv[0]
    bool closeInput = false;             // standard input is otherwise the runner's
    Stream out;
    Stream err;
    PipeSignal pipeSignal = PipeSignal::defaultAction;
    std::vector<int> processors;  // affinity at exec; empty keeps the runner's
    std::optional<BindMount> bind;
};

// The step between fork and exec that failed, and its errno.
struct LaunchFailure {
    enum class Step {
        prepare,
        fork,
        unshare,
        makeMountsPrivate,
        bindMount,
        setAffinity,
        redirect,
        exec
    };
    Step step;
    int error;

    // Mount namespaces need privileges (or a kernel) that the machine may not offer.
    bool lacksPrivilege() const;
    std::string describe() const;
};

// How the child ended.
struct Ending {
    enum class Kind { exited, signalled, timedOut };
    Kind kind;
    int value;  // exit status or signal number

    static Ending exited(int status) { return {Kind::exited, status}; }
    static Ending killedBy(int signal) { return {Kind::signalled, signal}; }
    static Ending timedOut() { return {Kind::timedOut, 0}; }
    friend bool operator==(const Ending&, const Ending&) = default;
};
void PrintTo(const Ending& ending, std::ostream* os);

struct Result {
    Ending ending;
    std::string out;  // empty unless captured
    std::string err;  // empty unless captured
    Clock::time_point ended;
    Clock::duration elapsed;  // from just before fork to the child's end
};

class Process {
  public:
    static std::expected<Process, LaunchFailure> start(const std::string& program,
                                                       const Options& options);

    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    ~Process();  // kills and reaps a child that is still running

    pid_t pid() const { return pid_; }

    // Collects the captured streams until the child ends; a child still running at the
    // timeout is killed and reported as timed out.
    Result wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  private:
    Process(pid_t pid, int pidFd, int outFd, int errFd, Clock::time_point started);

    pid_t pid_;
    int pidFd_;
    int outFd_;
    int errFd_;
    Clock::time_point started_;
    bool reaped_ = false;
};

// start() and wait() in one.
std::expected<Result, LaunchFailure> run(const std::string& program, const Options& options = {});

// Why a test that needs a private mount namespace with a bind mount over /proc/stat has to
// be skipped on this machine, if it has to; checked once.
std::optional<std::string> mountNamespaceSkipReason();

// The processors this process may run on, in ascending order.
std::vector<int> allowedProcessors();

}  // namespace child
