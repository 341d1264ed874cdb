// What the probe makes of /proc/stat: files, directories and FIFOs put in its place in a
// private mount namespace of the probe's own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "child_process.hpp"
#include "test_files.hpp"

namespace {

using namespace std::chrono_literals;
using child::Clock;
using child::Ending;
using child::Options;

const std::string probeBinary = CPU_USAGE_BINARY;
// The label and six counters: one field short.
constexpr char sevenFields[] = "cpu  1 2 3 4 5 6\n";
// 50 % busy: user and system grow by 50 each, idle by 100.
constexpr char halfBusyFirst[] = "cpu  100 0 100 800 0 0 0 0 0 0\n";
constexpr char halfBusySecond[] = "cpu  150 0 150 900 0 0 0 0 0 0\n";
// Well under the pause: a probe that fails its first reading must not sleep.
constexpr auto noPause = 300ms;
constexpr auto fifoTimeout = 5s;

std::string fixture(const char* name) {
    return test_files::readFile(std::string(FIXTURE_DIR "/proc-stat/") + name);
}

// The writing side of a FIFO that stands in for /proc/stat: each time the probe opens it,
// the test hands it one reading. The probe blocks in open() until the test opens the other
// end, so the moments of the opens show when each reading starts.
class StatFifo {
  public:
    explicit StatFifo(std::filesystem::path path) : path_(std::move(path)) {
        // A probe that stops reading must fail the test, not kill the test runner.
        std::signal(SIGPIPE, SIG_IGN);
        ::mkfifo(path_.c_str(), 0600);
    }

    const std::filesystem::path& path() const { return path_; }
    Clock::time_point opened() const { return opened_; }
    Clock::time_point closed() const { return closed_; }

    // Waits for the probe to open the FIFO, calls `whileOpen`, writes `reading` and closes
    // it, then waits until the probe has let go of it, so that its next open is a new reading.
    ::testing::AssertionResult serve(std::string_view reading,
                                     const std::function<void()>& whileOpen = {}) {
        const Clock::time_point deadline = Clock::now() + fifoTimeout;
        int fd;
        // Without O_NONBLOCK the open would hang for good if the probe never reads.
        while ((fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
            if (errno != ENXIO) return ::testing::AssertionFailure() << std::strerror(errno);
            if (Clock::now() > deadline) {
                return ::testing::AssertionFailure() << "the probe did not open /proc/stat";
            }
            std::this_thread::sleep_for(1ms);
        }
        opened_ = Clock::now();
        if (whileOpen) whileOpen();

        // One write, unless the reading is larger than the pipe's buffer.
        std::size_t sent = 0;
        int writeError = 0;
        while (sent < reading.size() && Clock::now() < deadline) {
            const ssize_t written = ::write(fd, reading.data() + sent, reading.size() - sent);
            if (written > 0) {
                sent += static_cast<std::size_t>(written);
            } else if (errno == EAGAIN) {
                pollfd writable{fd, POLLOUT, 0};
                ::poll(&writable, 1, 100);
            } else {
                writeError = errno;
                break;
            }
        }
        ::close(fd);
        closed_ = Clock::now();
        if (sent != reading.size()) {
            return ::testing::AssertionFailure()
                   << "the probe took " << sent << " of " << reading.size()
                   << " bytes: " << std::strerror(writeError);
        }

        // ENXIO: nobody has the FIFO open for reading.
        while ((fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0) {
            ::close(fd);
            if (Clock::now() > deadline) {
                return ::testing::AssertionFailure() << "the probe kept /proc/stat open";
            }
            std::this_thread::sleep_for(1ms);
        }
        return ::testing::AssertionSuccess();
    }

  private:
    std::filesystem::path path_;
    Clock::time_point opened_;
    Clock::time_point closed_;
};

class NamespaceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto why = child::mountNamespaceSkipReason()) GTEST_SKIP() << *why;
    }
};

struct StatFileCase {
    const char* name;
    std::string content;
    std::string out;
    std::string err;
    int exitStatus;

    friend void PrintTo(const StatFileCase& test, std::ostream* os) { *os << test.name; }
};

class StatFileTest : public NamespaceTest, public ::testing::WithParamInterface<StatFileCase> {};

TEST_P(StatFileTest, ReportsWhatTheFileHolds) {
    const StatFileCase& test = GetParam();
    test_files::TempDir dir;
    Options options;
    options.bind = child::BindMount{dir.write("stat", test.content), "/proc/stat"};
    const auto result = child::run(probeBinary, options);
    ASSERT_TRUE(result) << result.error().describe();

    EXPECT_EQ(result->ending, Ending::exited(test.exitStatus));
    EXPECT_EQ(result->out, test.out);
    EXPECT_EQ(result->err, test.err);
    if (test.exitStatus == 0) {
        EXPECT_GE(result->elapsed, 500ms);
    } else {
        EXPECT_LT(result->elapsed, noPause);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, StatFileTest,
    ::testing::Values(
        StatFileCase{"SevenFields", sevenFields, "", "Error: invalid stat format\n", 1},
        StatFileCase{"Empty", "", "", "Error: invalid stat format\n", 1},
        // No counter grows: 0 / 0.
        StatFileCase{"SameReadingTwice", fixture("local-15cpu-kvm-t0.stat"), "NaN\n", "", 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadingsCase {
    const char* name;
    std::string first;
    std::string second;
    std::size_t processors;
    std::string out;

    friend void PrintTo(const ReadingsCase& test, std::ostream* os) { *os << test.name; }
};

class StatFifoTest : public NamespaceTest, public ::testing::WithParamInterface<ReadingsCase> {};

TEST_P(StatFifoTest, PrintsTheUsageBetweenTheReadings) {
    const ReadingsCase& test = GetParam();
    const std::vector<int> allowed = child::allowedProcessors();
    if (allowed.size() < test.processors) GTEST_SKIP() << "needs " << test.processors << " CPUs";
    test_files::TempDir dir;
    StatFifo fifo(dir.path() / "stat");
    Options options;
    options.processors.assign(allowed.begin(), allowed.begin() + test.processors);
    options.bind = child::BindMount{fifo.path(), "/proc/stat"};
    auto probe = child::Process::start(probeBinary, options);
    ASSERT_TRUE(probe) << probe.error().describe();

    ASSERT_TRUE(fifo.serve(test.first));
    const Clock::time_point firstEnded = fifo.closed();
    ASSERT_TRUE(fifo.serve(test.second));
    EXPECT_GE(fifo.opened() - firstEnded, 500ms);

    const child::Result result = probe->wait();
    EXPECT_EQ(result.ending, Ending::exited(0));
    EXPECT_EQ(result.out, test.out);
    EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Readings, StatFifoTest,
    ::testing::Values(
        // Growth 1 0 0 758 0 0 0: (1 - 758/759) * 100 = 0.13.
        ReadingsCase{"RecordedPair", fixture("local-15cpu-kvm-t0.stat"),
                     fixture("local-15cpu-kvm-t1.stat"), 1, "0.1\n"},
        ReadingsCase{"HalfBusyOneProcessor", halfBusyFirst, halfBusySecond, 1, "50.0\n"},
        ReadingsCase{"HalfBusyTwoProcessors", halfBusyFirst, halfBusySecond, 2, "25.0\n"},
        // Read to its end, in many parts: far more than the pipe holds at once.
        ReadingsCase{"LargeFileTwice", fixture("procfs-8cpu-2014.stat"),
                     fixture("procfs-8cpu-2014.stat"), 1, "NaN\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class AffinityTest : public NamespaceTest {};

TEST_F(AffinityTest, WidenedDuringThePauseIsNotSeen) {
    const std::vector<int> allowed = child::allowedProcessors();
    if (allowed.size() < 2) GTEST_SKIP() << "needs 2 CPUs";
    test_files::TempDir dir;
    StatFifo fifo(dir.path() / "stat");
    Options options;
    options.processors = {allowed[0]};
    options.bind = child::BindMount{fifo.path(), "/proc/stat"};
    auto probe = child::Process::start(probeBinary, options);
    ASSERT_TRUE(probe) << probe.error().describe();

    ASSERT_TRUE(fifo.serve(halfBusyFirst));
    cpu_set_t wider;
    CPU_ZERO(&wider);
    CPU_SET(allowed[0], &wider);
    CPU_SET(allowed[1], &wider);
    ASSERT_EQ(::sched_setaffinity(probe->pid(), sizeof wider, &wider), 0) << std::strerror(errno);
    ASSERT_TRUE(fifo.serve(halfBusySecond));

    const child::Result result = probe->wait();
    EXPECT_EQ(result.ending, Ending::exited(0));
    EXPECT_EQ(result.out, "50.0\n");
}

// The descriptor on which process `pid` has `file` open, once it has; -1 after a timeout.
int awaitDescriptorOf(pid_t pid, const std::filesystem::path& file) {
    struct stat wanted {};
    if (::stat(file.c_str(), &wanted) != 0) return -1;
    const std::filesystem::path descriptors = "/proc/" + std::to_string(pid) + "/fd";
    for (const Clock::time_point deadline = Clock::now() + fifoTimeout; Clock::now() < deadline;
         std::this_thread::sleep_for(1ms)) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(descriptors, error)) {
            struct stat held {};
            if (::stat(entry.path().c_str(), &held) == 0 && held.st_dev == wanted.st_dev &&
                held.st_ino == wanted.st_ino) {
                return std::stoi(entry.path().filename());
            }
        }
    }
    return -1;
}

class ClosedStreamTest : public NamespaceTest {};

// Standard streams closed at start are filled with the null device before the first read,
// so /proc/stat cannot take one of their descriptors and receive the report line.
TEST_F(ClosedStreamTest, StatIsNotOpenedOnAStandardStream) {
    test_files::TempDir dir;
    StatFifo fifo(dir.path() / "stat");
    Options options;
    options.closeInput = true;
    options.out = child::Stream::closed();
    options.err = child::Stream::closed();
    options.bind = child::BindMount{fifo.path(), "/proc/stat"};
    auto probe = child::Process::start(probeBinary, options);
    ASSERT_TRUE(probe) << probe.error().describe();

    const std::string descriptors = "/proc/" + std::to_string(probe->pid()) + "/fd/";
    int statFd = -1;
    std::string standardStreams[3];
    ASSERT_TRUE(fifo.serve(halfBusyFirst, [&] {
        statFd = awaitDescriptorOf(probe->pid(), fifo.path());
        for (int fd = 0; fd < 3; ++fd) {
            std::error_code error;
            standardStreams[fd] =
                std::filesystem::read_symlink(descriptors + std::to_string(fd), error).string();
            if (error) standardStreams[fd] = error.message();
        }
    }));
    ASSERT_TRUE(fifo.serve(halfBusySecond));

    EXPECT_EQ(probe->wait().ending, Ending::exited(0));
    EXPECT_GT(statFd, 2);
    for (int fd = 0; fd < 3; ++fd)
        EXPECT_EQ(standardStreams[fd], "/dev/null") << "descriptor " << fd;
}

// Binding a directory over all of /proc also hides /proc/self, which a sanitizer runtime
// reads before main.
class HiddenProcTest : public NamespaceTest {
  protected:
    void SetUp() override {
        if (std::getenv("CPU_USAGE_SANITIZED") != nullptr) {
            GTEST_SKIP() << "the sanitizer runtime reads /proc/self, which these tests hide, and "
                            "then writes warnings to stderr";
        }
        NamespaceTest::SetUp();
    }

    // Runs the probe with `dir` in place of /proc.
    Options hidingProc() const {
        Options options;
        options.bind = child::BindMount{dir.path(), "/proc"};
        return options;
    }

    test_files::TempDir dir;
};

struct FirstReadingCase {
    const char* name;
    void (*prepare)(const std::filesystem::path& proc);
    std::string err;

    friend void PrintTo(const FirstReadingCase& test, std::ostream* os) { *os << test.name; }
};

class HiddenProcFirstReadingTest : public HiddenProcTest,
                                   public ::testing::WithParamInterface<FirstReadingCase> {};

TEST_P(HiddenProcFirstReadingTest, FailsAtOnce) {
    GetParam().prepare(dir.path());
    const auto result = child::run(probeBinary, hidingProc());
    ASSERT_TRUE(result) << result.error().describe();

    EXPECT_EQ(result->ending, Ending::exited(1));
    EXPECT_EQ(result->out, "");
    EXPECT_EQ(result->err, GetParam().err);
    EXPECT_LT(result->elapsed, noPause);
}

INSTANTIATE_TEST_SUITE_P(
    Stats, HiddenProcFirstReadingTest,
    ::testing::Values(FirstReadingCase{"Missing", [](const std::filesystem::path&) {},
                                       "Error: open /proc/stat: no such file or directory\n"},
                      // The open succeeds; the first read fails.
                      FirstReadingCase{"Directory",
                                       [](const std::filesystem::path& proc) {
                                           std::filesystem::create_directory(proc / "stat");
                                       },
                                       "Error: read /proc/stat: is a directory\n"},
                      FirstReadingCase{
                          "SymlinkLoop",
                          [](const std::filesystem::path& proc) {
                              std::filesystem::create_symlink("stat", proc / "stat");
                          },
                          "Error: open /proc/stat: too many levels of symbolic links\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SecondReadingCase {
    const char* name;
    std::optional<std::string> replacement;  // none: the file is gone
    std::string err;

    friend void PrintTo(const SecondReadingCase& test, std::ostream* os) { *os << test.name; }
};

class HiddenProcSecondReadingTest : public HiddenProcTest,
                                    public ::testing::WithParamInterface<SecondReadingCase> {};

TEST_P(HiddenProcSecondReadingTest, FailsAfterThePause) {
    const SecondReadingCase& test = GetParam();
    StatFifo fifo(dir.path() / "stat");
    auto probe = child::Process::start(probeBinary, hidingProc());
    ASSERT_TRUE(probe) << probe.error().describe();

    ASSERT_TRUE(fifo.serve(fixture("local-15cpu-kvm-t0.stat")));
    if (test.replacement) {
        std::filesystem::rename(dir.write("stat.next", *test.replacement), fifo.path());
    } else {
        std::filesystem::remove(fifo.path());
    }

    const child::Result result = probe->wait();
    EXPECT_EQ(result.ending, Ending::exited(1));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, test.err);
    EXPECT_GE(result.ended - fifo.closed(), 500ms);
}

INSTANTIATE_TEST_SUITE_P(
    Replacements, HiddenProcSecondReadingTest,
    ::testing::Values(SecondReadingCase{"SevenFields", sevenFields, "Error: invalid stat format\n"},
                      SecondReadingCase{"Removed", std::nullopt,
                                        "Error: open /proc/stat: no such file or directory\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
