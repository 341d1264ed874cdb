#include "probe/platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace probe {
namespace {

// The kernel reports a size of 0 for its statistics files.
constexpr std::size_t minFirstRead = 512;

Error failure(std::string_view operation, const char* path, int errorNumber) {
    Error text(operation);
    text += ' ';
    text += path;
    text += ": ";
    text += systemMessage(errorNumber);
    return text;
}

bool waitUntilWritable(int fd) {
    pollfd target{.fd = fd, .events = POLLOUT, .revents = 0};
    int ready;
    do {
        ready = ::poll(&target, 1, -1);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

// Default action, unblocked, so the death by SIGPIPE happens even when it was ignored or
// blocked when the process started.
[[noreturn]] void dieOfBrokenPipe() {
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t pipeOnly;
    ::sigemptyset(&pipeOnly);
    ::sigaddset(&pipeOnly, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    ::raise(SIGPIPE);
    ::_exit(2);
}

}  // namespace

std::expected<std::string, Error> readWholeFile(const char* path) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(failure("open", path, errno));

    struct stat info {};
    const bool sized = ::fstat(fd, &info) == 0 && info.st_size > 0;
    const std::size_t reportedSize = sized ? static_cast<std::size_t>(info.st_size) : 0;

    std::string text;
    std::size_t used = 0;
    std::size_t capacity = std::max(reportedSize + 1, minFirstRead);
    bool atEnd = false;
    int readError = 0;
    while (!atEnd && readError == 0) {
        // Grows without zero-filling; the bytes read so far are kept.
        text.resize_and_overwrite(capacity, [&](char* data, std::size_t room) {
            while (used < room) {
                const ssize_t got = ::read(fd, data + used, room - used);
                if (got > 0) {
                    used += static_cast<std::size_t>(got);
                } else if (got == 0) {
                    atEnd = true;
                    break;
                } else if (errno != EINTR) {
                    readError = errno;
                    break;
                }
            }
            return used;
        });
        capacity *= 2;
    }
    ::close(fd);
    if (readError != 0) return std::unexpected(failure("read", path, readError));
    return text;
}

std::string systemMessage(int errorNumber) {
    const char* description = ::strerrordesc_np(errorNumber);
    if (description == nullptr) return "errno " + std::to_string(errorNumber);

    std::string message(description);
    auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
    // "No such file" becomes "no such file"; "RFS specific error" keeps its acronym.
    if (isUpper(message[0]) && !(message.size() > 1 && isUpper(message[1]))) {
        message[0] = static_cast<char>(message[0] - 'A' + 'a');
    }
    if (message.ends_with('.')) message.pop_back();
    return message;
}

void pauseFor(std::chrono::nanoseconds interval) {
    constexpr long nanosPerSecond = 1'000'000'000;
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(interval.count() / nanosPerSecond);
    deadline.tv_nsec += static_cast<long>(interval.count() % nanosPerSecond);
    if (deadline.tv_nsec >= nanosPerSecond) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= nanosPerSecond;
    }
    // An absolute deadline: a signal cannot make the pause longer or shorter than asked.
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

int processorCount() {
    // Room for 65,536 processors. The raw call reports how many bytes it filled, so only
    // those are counted.
    std::array<std::uint64_t, 8192 / sizeof(std::uint64_t)> mask{};
    const long filled = ::syscall(SYS_sched_getaffinity, 0, sizeof mask, mask.data());
    int count = 0;
    if (filled > 0) {
        const auto words = static_cast<std::size_t>(filled + 7) / sizeof(std::uint64_t);
        for (std::size_t i = 0; i < words && i < mask.size(); ++i) {
            count += std::popcount(mask[i]);
        }
    }
    return count > 0 ? count : 1;
}

void openMissingStandardStreams() {
    for (int fd = 0; fd <= 2; ++fd) {
        // The descriptors below this one are open by now, so open() hands out this one.
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) ::open("/dev/null", O_RDWR);
    }
}

void writeFully(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written > 0) {
            text.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno == EPIPE) dieOfBrokenPipe();
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilWritable(fd)) {
            continue;
        }
        return;
    }
}

}  // namespace probe
