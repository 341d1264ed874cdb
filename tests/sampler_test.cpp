#include <gtest/gtest.h>
#include <sys/time.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <utility>
#include <vector>

#include "probe/cpu_usage.hpp"
#include "probe/platform.hpp"

namespace {

using probe::CpuSample;
using probe::Error;

constexpr std::uint64_t max64 = UINT64_MAX;
constexpr double two64 = 18446744073709551616.0;

// A reader that hands out prepared results and a pause that only records its calls.
struct FakePlatform {
    explicit FakePlatform(std::vector<std::expected<CpuSample, Error>> prepared)
        : readings(std::move(prepared)) {}

    std::vector<std::expected<CpuSample, Error>> readings;
    int reads = 0;
    std::vector<std::chrono::nanoseconds> pauses;

    std::expected<double, Error> sample() {
        return probe::cpuUsageWith(
            [&] { return readings.at(reads++); },
            [&](std::chrono::nanoseconds interval) { pauses.push_back(interval); });
    }
};

TEST(CpuUsageWith, FirstReadingFailsAtOnceWithItsError) {
    FakePlatform fake({std::unexpected(Error("open /proc/stat: permission denied"))});
    const auto result = fake.sample();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "open /proc/stat: permission denied");
    EXPECT_EQ(fake.reads, 1);
    EXPECT_TRUE(fake.pauses.empty());
}

TEST(CpuUsageWith, SecondReadingFailsAfterThePause) {
    FakePlatform fake({CpuSample{}, std::unexpected(Error("invalid stat format"))});
    const auto result = fake.sample();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "invalid stat format");
    EXPECT_EQ(fake.reads, 2);
    EXPECT_EQ(fake.pauses, std::vector<std::chrono::nanoseconds>{probe::sampleInterval});
}

TEST(CpuUsageWith, PausesHalfASecondBetweenTwoReadings) {
    // Growth 1 0 0 758 0 0 0, recorded 500 ms apart on a mostly idle machine.
    FakePlatform fake({CpuSample{9382, 0, 3625, 1713082, 265, 0, 357, 1713082},
                       CpuSample{9383, 0, 3625, 1713840, 265, 0, 357, 1713840}});
    const auto result = fake.sample();
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, (1.0 - 758.0 / 759.0) * 100.0);
    EXPECT_EQ(fake.reads, 2);
    EXPECT_EQ(fake.pauses, std::vector<std::chrono::nanoseconds>{std::chrono::milliseconds(500)});
}

struct Growth {
    const char* what;
    CpuSample first;
    CpuSample second;
    double expected;
};

void PrintTo(const Growth& growth, std::ostream* out) {
    *out << growth.what;
}

class BusyPercentage : public testing::TestWithParam<Growth> {};

TEST_P(BusyPercentage, IsExactToTheLastBit) {
    const Growth& c = GetParam();
    EXPECT_EQ(probe::busyPercentage(c.first, c.second), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BusyPercentage,
    testing::Values(
        Growth{"idle unchanged", {5, 5, 5, 9, 5, 5, 5, 9}, {6, 7, 8, 9, 10, 11, 12, 9}, 100.0},
        // Adding the idle copy to the total would give 66.66...
        Growth{"idle counted once", {}, {100, 0, 0, 100, 0, 0, 0, 100}, 50.0},
        Growth{"only idle grew", {}, {0, 0, 0, 7, 0, 0, 0, 7}, 0.0},
        // (1 - q) * 100 gives this; 100 - 100 * q would give exactly 20.
        Growth{"no rearrangement", {}, {1, 0, 0, 4, 0, 0, 0, 4}, 19.999999999999996},
        // Converted one by one and added in entry order: the 1 is lost against 2^53. Integer
        // addition, or another order, gives 66.66666666666666.
        Growth{"per-entry conversion",
               {},
               {9007199254740992, 0, 1, 4503599627370501, 0, 0, 0, 4503599627370501},
               66.66666666666664},
        // A counter that went down by 1 grows by 2^64 - 1, which converts to 2^64.
        Growth{"user went down",
               {10, 0, 0, 0, 0, 0, 0, 0},
               {9, 0, 0, 100, 0, 0, 0, 100},
               (1.0 - 100.0 / (two64 + 100.0)) * 100.0},
        Growth{"went down by 1024",
               {1024, 0, 0, 0, 0, 0, 0, 0},
               {0, 0, 0, 1, 0, 0, 0, 1},
               (1.0 - 1.0 / (two64 + 1.0)) * 100.0},
        // 2^63 stays positive: a signed conversion would make the total negative.
        Growth{"growth of 2^63",
               {},
               {9223372036854775808u, 0, 0, 4611686018427387904, 0, 0, 0, 4611686018427387904},
               (1.0 - 4611686018427387904.0 / 13835058055282163712.0) * 100.0},
        Growth{"growth of 2^64 - 1",
               {1, 0, 0, 0, 0, 0, 0, 0},
               {0, 0, 0, max64, 0, 0, 0, max64},
               (1.0 - two64 / (two64 + two64)) * 100.0}));

TEST(BusyPercentageEdge, NoGrowthIsNotANumber) {
    const CpuSample same{1, 2, 3, 4, 5, 6, 7, 4};
    EXPECT_TRUE(std::isnan(probe::busyPercentage(same, same)));
}

void ignoreAlarm(int) {}

TEST(PauseFor, LastsTheWholeIntervalDespiteSignals) {
    // Interrupt the pause several times; it must still last the whole interval.
    struct sigaction action {};
    action.sa_handler = ignoreAlarm;  // no SA_RESTART: the sleep returns EINTR
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    itimerval every100ms{{0, 100'000}, {0, 100'000}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every100ms, nullptr), 0);

    const auto start = std::chrono::steady_clock::now();
    probe::pauseFor(probe::sampleInterval);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(elapsed, std::chrono::milliseconds(500));
    EXPECT_LT(elapsed, std::chrono::milliseconds(700));
}

}  // namespace
