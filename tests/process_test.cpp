// The probe as a whole process: its output line, exit status and end by SIGPIPE, on the
// machine's own /proc/stat or on a file bound over it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "test_files.hpp"

namespace {

using namespace std::chrono_literals;
using child::Ending;
using child::Options;
using child::PipeSignal;
using child::Stream;

const std::string probeBinary = CPU_USAGE_BINARY;
const std::string fixtureDir = FIXTURE_DIR "/proc-stat/";
// The label and six counters: one field short.
constexpr char sevenFields[] = "cpu  1 2 3 4 5 6\n";

// Binds `content` over /proc/stat for the child; the file stays in `dir`.
void bindStat(Options& options, const test_files::TempDir& dir, std::string_view content) {
    options.bind = child::BindMount{dir.write("stat", content), "/proc/stat"};
}

bool isDigits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// One line of the usage, -?[0-9]+\.[0-9], or "NaN" for no growth at all.
::testing::AssertionResult isUsageLine(const std::string& out) {
    if (out == "NaN\n") return ::testing::AssertionSuccess();
    std::string_view number = out;
    const bool endsLine = number.ends_with('\n');
    if (endsLine) number.remove_suffix(1);
    if (number.starts_with('-')) number.remove_prefix(1);
    const std::size_t point = number.find('.');
    const bool wellFormed = endsLine && point != std::string_view::npos &&
                            isDigits(number.substr(0, point)) && number.size() == point + 2 &&
                            isDigits(number.substr(point + 1));
    if (!wellFormed) return ::testing::AssertionFailure() << "not a usage line: \"" << out << "\"";
    // Busy time divided among the processors can never exceed 100 %.
    const double value = std::strtod(out.c_str(), nullptr);
    if (value < 0.0 || value > 100.0)
        return ::testing::AssertionFailure() << "out of range: " << out;
    return ::testing::AssertionSuccess();
}

class RealProcStatTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RealProcStatTest, PrintsOneUsageLineAfterThePause) {
    Options options;
    options.arguments = GetParam();
    const auto result = child::run(probeBinary, options);
    ASSERT_TRUE(result) << result.error().describe();

    EXPECT_EQ(result->ending, Ending::exited(0));
    EXPECT_TRUE(isUsageLine(result->out));
    EXPECT_EQ(result->err, "");
    EXPECT_GE(result->elapsed, 500ms);
    EXPECT_LT(result->elapsed, 1s);
}

// Arguments are ignored, whatever they look like.
INSTANTIATE_TEST_SUITE_P(Arguments, RealProcStatTest,
                         ::testing::Values(std::vector<std::string>{},
                                           std::vector<std::string>{"--help"},
                                           std::vector<std::string>{"-x"},
                                           std::vector<std::string>{"a b"},
                                           std::vector<std::string>{""},
                                           std::vector<std::string>{"--help", "-x", "a b", ""}));

struct BrokenPipeCase {
    const char* name;
    bool onStderr;  // the error path, with an invalid /proc/stat
    PipeSignal pipeSignal;
    bool socket = false;  // a stream socket whose peer is gone, in place of the pipe

    friend void PrintTo(const BrokenPipeCase& test, std::ostream* os) { *os << test.name; }
};

class BrokenPipeTest : public ::testing::TestWithParam<BrokenPipeCase> {};

// SIGPIPE ends the probe even when the caller ignored or blocked it: a pipeline must stop.
TEST_P(BrokenPipeTest, KilledBySigpipe) {
    const BrokenPipeCase& test = GetParam();
    test_files::TempDir dir;
    Options options;
    options.pipeSignal = test.pipeSignal;
    if (test.onStderr) {
        if (const auto why = child::mountNamespaceSkipReason()) GTEST_SKIP() << *why;
        bindStat(options, dir, sevenFields);
    }

    int ends[2];
    ASSERT_EQ(test.socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                          : ::pipe2(ends, O_CLOEXEC),
              0);
    ::close(ends[0]);  // no reader from the start
    (test.onStderr ? options.err : options.out) = Stream::descriptor(ends[1]);
    const auto result = child::run(probeBinary, options);
    ::close(ends[1]);
    ASSERT_TRUE(result) << result.error().describe();

    EXPECT_EQ(result->ending, Ending::killedBy(SIGPIPE));
    EXPECT_EQ(test.onStderr ? result->out : result->err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BrokenPipeTest,
    ::testing::Values(BrokenPipeCase{"Stdout", false, PipeSignal::defaultAction},
                      BrokenPipeCase{"StdoutSigpipeIgnored", false, PipeSignal::ignored},
                      BrokenPipeCase{"StdoutSigpipeBlocked", false, PipeSignal::blocked},
                      BrokenPipeCase{"StdoutSocket", false, PipeSignal::ignored, true},
                      BrokenPipeCase{"Stderr", true, PipeSignal::defaultAction},
                      BrokenPipeCase{"StderrSigpipeIgnored", true, PipeSignal::ignored},
                      BrokenPipeCase{"StderrSigpipeBlocked", true, PipeSignal::blocked}),
    [](const auto& info) { return std::string(info.param.name); });

struct LostOutputCase {
    const char* name;
    Stream out;
    Stream err;
    std::optional<std::string> stat;  // bound over /proc/stat as a writable file
    int exitStatus;

    friend void PrintTo(const LostOutputCase& test, std::ostream* os) { *os << test.name; }
};

class LostOutputTest : public ::testing::TestWithParam<LostOutputCase> {};

// A line that cannot be delivered is dropped: the status stays, and it goes nowhere else.
TEST_P(LostOutputTest, KeepsExitStatus) {
    const LostOutputCase& test = GetParam();
    test_files::TempDir dir;
    Options options;
    options.out = test.out;
    options.err = test.err;
    if (test.stat) {
        if (const auto why = child::mountNamespaceSkipReason()) GTEST_SKIP() << *why;
        bindStat(options, dir, *test.stat);
    }
    const auto result = child::run(probeBinary, options);
    ASSERT_TRUE(result) << result.error().describe();

    EXPECT_EQ(result->ending, Ending::exited(test.exitStatus));
    EXPECT_EQ(result->out, "");
    EXPECT_EQ(result->err, "");
    if (test.stat) {
        EXPECT_EQ(test_files::readFile(dir.path() / "stat"), *test.stat);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LostOutputTest,
    ::testing::Values(
        LostOutputCase{"StdoutClosed", Stream::closed(), Stream::captured(), std::nullopt, 0},
        LostOutputCase{"StdoutFull", Stream::deviceFull(), Stream::captured(), std::nullopt, 0},
        // If the closed descriptor were left free, opening /proc/stat could land on it.
        LostOutputCase{"StdoutClosedStatWritable", Stream::closed(), Stream::captured(),
                       test_files::readFile(fixtureDir + "local-15cpu-kvm-t0.stat"), 0},
        LostOutputCase{"StderrClosed", Stream::captured(), Stream::closed(), sevenFields, 1},
        LostOutputCase{"StderrFull", Stream::captured(), Stream::deviceFull(), sevenFields, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A caller may hand over a non-blocking pipe; a full one must delay the line, not lose it.
TEST(NonBlockingStdoutTest, WaitsUntilThePipeTakesTheLine) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    std::size_t filled = 0;
    for (ssize_t written; (written = ::write(ends[1], filler.data(), filler.size())) > 0;)
        filled += static_cast<std::size_t>(written);
    Options options;
    options.out = Stream::descriptor(ends[1]);
    auto probe = child::Process::start(probeBinary, options);
    ::close(ends[1]);
    ASSERT_TRUE(probe) << probe.error().describe();

    // Past the pause, so the probe meets the full pipe; then drain it until the probe's end.
    std::this_thread::sleep_for(800ms);
    std::string received;
    for (pollfd readable{ends[0], POLLIN, 0}; ::poll(&readable, 1, 5000) > 0;) {
        char buffer[4096];
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got <= 0) break;
        received.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);

    EXPECT_EQ(probe->wait().ending, Ending::exited(0));
    ASSERT_GT(received.size(), filled);
    EXPECT_TRUE(isUsageLine(received.substr(filled)));
}

}  // namespace
