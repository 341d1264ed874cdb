/*
 * Exercises file reading against the real system: temporary files, FIFOs, directories and live
 * /proc entries. The fixture gives each of its tests a scratch directory, and its FIFO helper
 * feeds bytes from a second thread while the test thread reads, so the result can be compared with
 * what was sent. Error tests compare the whole message, with the failing step and the path.
 * Counters in /proc/stat move between reads, so the tests on them check order or growth instead of
 * fixed numbers.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <expected>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probe/cpu_usage.hpp"
#include "probe/platform.hpp"
#include "test_files.hpp"

namespace probe {
namespace {

// Every byte value, NUL and bytes above 127 included, so that nothing is lost or mangled.
std::string patterned(std::size_t size) {
    std::string text(size, '\0');
    // The i / 251 term keeps the pattern from repeating every 256 bytes: index 0 gives 0, but
    // index 256 gives (1792 + 1) % 256 = 1. A block that is dropped or read twice therefore
    // changes the text.
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return text;
}

// The first word of each line.
std::vector<std::string> lineLabels(const std::string& text) {
    std::vector<std::string> labels;
    std::istringstream lines(text);
    // A line without a separator is kept whole, because find_first_of then returns npos. "cpu0 1
    // 2" gives "cpu0" and "Pid:\t5" gives "Pid".
    for (std::string line; std::getline(lines, line);)
        labels.push_back(line.substr(0, line.find_first_of(" \t:")));
    return labels;
}

// GoogleTest builds a new fixture object for each test, so files left by one test are not seen by
// the next.
class ReadWholeFile : public testing::Test {
  protected:
    // A fatal failure here skips the test body. With an empty dir_, pathOf would name files in the
    // root directory.
    void SetUp() override { ASSERT_FALSE(dir_.empty()) << "no temporary directory"; }

    std::string pathOf(const char* name) const { return dir_ + "/" + name; }

    // Reads `content` back through a FIFO, which reports a size of 0.
    std::expected<std::string, Error> readThroughFifo(const std::string& content) {
        const std::string path = pathOf("fifo");
        // EXPECT rather than ASSERT, since ASSERT macros can't be used in a function that returns
        // a value.
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
        // Opening a FIFO blocks until the other end is opened too, so writing and reading need
        // separate threads.
        std::thread writer([&] {
            // Should the reader stop early, the write fails instead of killing the test.
            sigset_t pipeOnly;
            // The mask applies to this thread alone. With SIGPIPE blocked, write returns -1 with
            // EPIPE, which ends the loop below.
            sigemptyset(&pipeOnly);
            sigaddset(&pipeOnly, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
            const int fd = ::open(path.c_str(), O_WRONLY);
            // Small writes, so that reads come back short.
            for (std::size_t done = 0; fd >= 0 && done < content.size();) {
                // Writes at most 1000 bytes at a time: 1025 bytes go out as 1000 and then 25,
                // unless a write comes back short.
                const ssize_t n = ::write(fd, content.data() + done,
                                          std::min<std::size_t>(1000, content.size() - done));
                // Must come before the cast below, where -1 would become a huge size_t.
                if (n <= 0) break;
                done += static_cast<std::size_t>(n);
            }
            // Closing the only write end is what gives the reader its end of file. For empty
            // content the loop writes nothing, and opening and closing alone make up the transfer.
            if (fd >= 0) ::close(fd);
        });
        auto result = readWholeFile(path.c_str());
        // The thread holds references to path and content, so it must finish before they go away.
        // Removing the name afterwards lets the next call create its FIFO at the same path.
        writer.join();
        ::unlink(path.c_str());
        return result;
    }

    // Must stay declared before dir_, which is initialised from it.
    test_files::TempDir scratch_;
    const std::string dir_ = scratch_.path().string();
};

TEST_F(ReadWholeFile, MissingPathGivesOpenError) {
    const std::string missing = pathOf("missing");
    EXPECT_EQ(readWholeFile(missing.c_str()).error(),
              "open " + missing + ": no such file or directory");

    // The temporary stream closes at the end of the statement, so the file exists before it is
    // used as if it were a directory.
    std::ofstream(pathOf("file")) << "x";
    const std::string underFile = pathOf("file") + "/x";
    EXPECT_EQ(readWholeFile(underFile.c_str()).error(), "open " + underFile + ": not a directory");
}

TEST_F(ReadWholeFile, DirectoryGivesReadError) {
    // Opening a directory read-only succeeds on Linux and only the read fails, hence "read" and
    // not "open" in the message.
    EXPECT_EQ(readWholeFile(dir_.c_str()).error(), "read " + dir_ + ": is a directory");
}

TEST_F(ReadWholeFile, UnreadableFileGivesPermissionDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their permissions";
    const std::string path = pathOf("secret");
    std::ofstream(path) << "cpu 1 2 3 4 5 6 7\n";
    // The permissions go after the content is written, since mode 0 would also keep the stream
    // from opening the file.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_EQ(readWholeFile(path.c_str()).error(), "open " + path + ": permission denied");
}

TEST_F(ReadWholeFile, RegularFileComesBackWhole) {
    const std::string contents[] = {"", "cpu 1 2 3 4 5 6 7\n" + patterned(300'000)};
    for (const auto& content : contents) {
        SCOPED_TRACE(content.size());
        const std::string path = pathOf("file");
        // Opening for output truncates, so both contents can use the same path.
        std::ofstream(path, std::ios::binary) << content;
        const auto result = readWholeFile(path.c_str());
        ASSERT_TRUE(result.has_value()) << result.error();
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing 300,000 bytes of binary
        // data.
        EXPECT_TRUE(*result == content) << "got " << result->size() << " bytes";
    }
}

TEST_F(ReadWholeFile, FifoOfAnySizeComesBackWhole) {
    // The 2000-byte label puts the counters well beyond the first 512 bytes, so a reader that
    // stopped after one read would lose them.
    const std::string longFirstLine =
        std::string(2000, 'c') + " 1 2 3 4 5 6 7\n" + "cpu0 1 1 1 1 1 1 1\n";
    // Sizes around the first read of 512 bytes and its doublings.
    const std::string contents[] = {
        "",
        patterned(1),
        patterned(511),
        patterned(512),
        patterned(513),
        patterned(1024),
        patterned(1025),
        longFirstLine,
        patterned(300'000),
    };
    for (const auto& content : contents) {
        SCOPED_TRACE(content.size());
        const auto result = readThroughFifo(content);
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(*result == content) << "got " << result->size() << " bytes";
    }
    // The label is not "cpu", yet the line is expected to parse. The last entry repeats the
    // fourth, here 4.
    const auto sample = parseCpuStats(longFirstLine);
    ASSERT_TRUE(sample.has_value()) << sample.error();
    EXPECT_EQ(*sample, (CpuSample{1, 2, 3, 4, 5, 6, 7, 4}));
}

TEST(ReadProcFile, ZeroSizedProcFilesComeBackWhole) {
    for (const char* path : {"/proc/version", "/proc/self/status", "/proc/stat"}) {
        SCOPED_TRACE(path);
        struct stat info {};
        ASSERT_EQ(::stat(path, &info), 0);
        ASSERT_EQ(info.st_size, 0) << "the point is a file that reports no size";
        const auto result = readWholeFile(path);
        ASSERT_TRUE(result.has_value()) << result.error();
        // A second read through a different route, taken slightly later than the first.
        const std::string independent = test_files::readFile(path);
        ASSERT_FALSE(result->empty());
        EXPECT_TRUE(result->ends_with('\n'));
        // Only /proc/version is fixed; the others keep their lines but not their numbers.
        if (std::string_view(path) == "/proc/version") {
            EXPECT_EQ(*result, independent);
        } else {
            EXPECT_EQ(lineLabels(*result), lineLabels(independent));
        }
    }
    EXPECT_GT(readWholeFile("/proc/self/status")->size(), 512u) << "should need a second read";
}

TEST(SystemMessage, LowerCaseTextOrNumber) {
    // "remote I/O error" and "RFS specific error" show that capitals inside the text and in a
    // leading abbreviation must survive, so lowering the whole message would fail.
    const struct {
        int errorNumber;
        const char* expected;
    } cases[] = {
        {ENOENT, "no such file or directory"},
        {EACCES, "permission denied"},
        {EPERM, "operation not permitted"},
        {ENOTDIR, "not a directory"},
        {ELOOP, "too many levels of symbolic links"},
        {EMFILE, "too many open files"},
        {ENFILE, "too many open files in system"},
        {ENOMEM, "cannot allocate memory"},
        {EIO, "input/output error"},
        {EISDIR, "is a directory"},
        {EREMOTEIO, "remote I/O error"},
        {EDOTDOT, "RFS specific error"},
        {41, "errno 41"},
        {58, "errno 58"},
        {100000, "errno 100000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errorNumber);
        EXPECT_EQ(systemMessage(c.errorNumber), c.expected);
    }
}

// The aggregate counters user..softirq from an independent read of the first line.
std::vector<std::uint64_t> firstLineCounters() {
    std::ifstream in("/proc/stat");
    std::string label;
    in >> label;
    std::vector<std::uint64_t> counters(7);
    // A failed extraction leaves the stream in a failed state, so the one check after the loop
    // covers all seven counters.
    for (auto& counter : counters)
        in >> counter;
    EXPECT_EQ(label, "cpu");
    EXPECT_TRUE(in) << "first line of /proc/stat did not parse";
    return counters;
}

TEST(ReadCpuStats, MatchesFirstLineOfProcStat) {
    // Two independent reads bracket the sample: each counter must lie between its earlier and
    // later value, as long as counters do not fall.
    const auto before = firstLineCounters();
    const auto sample = readCpuStats();
    const auto after = firstLineCounters();
    ASSERT_TRUE(sample.has_value()) << sample.error();
    for (std::size_t entry = 0; entry < 7; ++entry) {
        SCOPED_TRACE(entry + 1);
        EXPECT_LE(before[entry], (*sample)[entry]);
        EXPECT_LE((*sample)[entry], after[entry]);
    }
    EXPECT_EQ((*sample)[7], (*sample)[3]);
}

TEST(ReadCpuStats, EachCallReadsAfresh) {
    // Stops before the eighth entry, a copy of the fourth, so idle time is not added twice. The
    // 0ull start keeps the sum in 64 bits.
    auto total = [](const CpuSample& s) { return std::accumulate(s.begin(), s.begin() + 7, 0ull); };
    const auto first = readCpuStats();
    ASSERT_TRUE(first.has_value()) << first.error();
    // Time passes on some processor with every tick, so a fresh read soon shows growth.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const auto next = readCpuStats();
        ASSERT_TRUE(next.has_value()) << next.error();
        EXPECT_GE((*next)[3], (*first)[3]);
        if (total(*next) != total(*first)) break;
        // Checked after the comparison, so at least one fresh sample is compared before the test
        // can give up.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "counters never changed";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace
}  // namespace probe
