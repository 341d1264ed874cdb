/*
 * Pins down the exact text of the result and error lines, then checks how writing behaves when the
 * descriptor is full, broken or closed. The formatting tests compare complete lines, line feed
 * included. The writing tests use real pipes and /dev/full, and those expected to end the process
 * run in a child through death tests.
 */
#include "probe/report.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <csignal>
#include <limits>
#include <string>
#include <thread>

#include "probe/platform.hpp"

namespace {

struct Formatted {
    double value;
    const char* line;
};

TEST(PercentageLine, RoundsToTheNearestTenthTiesToEven) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 6.25 and 18.75 are exact in binary, so they are true ties: 6.2 and 18.8 both end in an even
    // digit. Decimal-looking ties such as 0.15 are not exact and go to the nearer side.
    const Formatted cases[] = {
        {12.5 / 2, "6.2\n"},  // exactly halfway: the even tenth
        {0.25, "0.2\n"},
        {0.75, "0.8\n"},
        {75.0 / 4, "18.8\n"},
        {0.15, "0.1\n"},  // the double lies just below 0.15
        {0.35, "0.3\n"},  // just below
        {0.45, "0.5\n"},  // just above
        {99.96, "100.0\n"},
        {3.0 / 65536, "0.0\n"},
        {0.0, "0.0\n"},
        {-0.0, "-0.0\n"},
        {-0.04, "-0.0\n"},
        {-12.34, "-12.3\n"},
        {1180591620717411303424.0, "1180591620717411303424.0\n"},  // 2^70, no exponent
        {nan, "NaN\n"},
        {-nan, "NaN\n"},
        {inf, "+Inf\n"},
        {-inf, "-Inf\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe::percentageLine(c.value), c.line) << "value " << c.value;
    }
}

TEST(PercentageLine, WritesTheLargestDoubleInFull) {
    const std::string line = probe::percentageLine(-DBL_MAX);
    // One sign, 309 digits before the point, and three characters for ".0\n": 313 in all.
    EXPECT_EQ(line.size(), 1 + 309 + 3u);
    EXPECT_TRUE(line.starts_with("-17976931348623157")) << line;
    // The final digits catch a formatter that fills up with zeros after the first 17.
    EXPECT_TRUE(line.ends_with("4124858368.0\n")) << line;
}

TEST(ErrorLine, KeepsTheTextAsItStands) {
    EXPECT_EQ(probe::errorLine("invalid stat format"), "Error: invalid stat format\n");
    EXPECT_EQ(probe::errorLine("100% %v %s"), "Error: 100% %v %s\n");
}

// Owns both descriptors. A test that closes an end itself must set that member to -1, or the
// destructor closes the number a second time.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

std::string drain(int fd) {
    std::string text;
    char chunk[4096];
    // Ends only at end of file or on an error, so the write end must be closed for a blocking
    // reader to return.
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, got);
    return text;
}

TEST(WriteFully, WaitsOutAFullNonBlockingPipe) {
    // Far more than a pipe holds: the writer meets EAGAIN and short writes while a slow
    // reader drains it, and every byte must still arrive once, in order.
    Pipe pipe;
    ASSERT_GE(pipe.read, 0);
    // Only the write end becomes non-blocking; the reader still waits for data.
    ASSERT_EQ(::fcntl(pipe.write, F_SETFL, O_NONBLOCK), 0);
    std::string text;
    // Consecutive numbers make a lost, repeated or swapped piece visible in the comparison.
    for (int i = 0; text.size() < 1'000'000; ++i)
        text += std::to_string(i) + '\n';

    std::string received;
    std::thread reader([&] {
        ::usleep(50'000);
        received = drain(pipe.read);
    });
    probe::writeFully(pipe.write, text);
    ::close(pipe.write);
    // The write end has to be closed before the join: the reader waits for end of file, and
    // joining first would hang.
    pipe.write = -1;
    reader.join();
    EXPECT_EQ(received, text);
}

TEST(WriteFully, LosesTheLineQuietlyOnOtherFailures) {
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    // Nothing is asserted about these writes; the test passes when both calls return and the
    // process lives on.
    probe::writeFully(full, "12.3\n");  // ENOSPC
    ::close(full);
    probe::writeFully(full, "12.3\n");  // EBADF
}

void writeToClosedPipe() {
    Pipe pipe;
    ::close(pipe.read);
    pipe.read = -1;
    // Should this return, the child process would not die of the signal and the death test would
    // fail.
    probe::writeFully(pipe.write, "12.3\n");
}

TEST(WriteFullyDeathTest, ClosedPipeEndsTheProcessBySigpipe) {
    // The threadsafe style starts the test binary afresh for the child instead of running on
    // directly after a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(writeToClosedPipe(), testing::KilledBySignal(SIGPIPE), "");
    // Ignoring or blocking SIGPIPE would normally turn the write into a plain EPIPE error, but the
    // process must still die of the signal. Both changes are made in the child, so other tests
    // keep their signal settings.
    EXPECT_EXIT(
        {
            ::signal(SIGPIPE, SIG_IGN);
            writeToClosedPipe();
        },
        testing::KilledBySignal(SIGPIPE), "");
    EXPECT_EXIT(
        {
            sigset_t pipeOnly;
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            ::sigprocmask(SIG_BLOCK, &pipeOnly, nullptr);
            writeToClosedPipe();
        },
        testing::KilledBySignal(SIGPIPE), "");
}

}  // namespace
