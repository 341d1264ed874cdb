#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace probe {

// One reading of the aggregate processor line, in clock ticks as the kernel counts them:
// user, nice, system, idle, iowait, irq, softirq, and idle a second time.
using CpuSample = std::array<std::uint64_t, 8>;

// A failure is one line of text, passed up unchanged.
using Error = std::string;

// The label and seven counters.
inline constexpr std::size_t minStatFields = 8;

inline constexpr std::chrono::nanoseconds sampleInterval = std::chrono::milliseconds(500);

// Reads "/proc/stat" afresh.
std::expected<CpuSample, Error> readCpuStats();

// Busy percentage over one sampleInterval, not divided by the processor count.
std::expected<double, Error> cpuUsage();

// The sample held by the first line of a statistics file's text.
std::expected<CpuSample, Error> parseCpuStats(std::string_view statText);

// A counter as the kernel writes it; anything else gives 0, and too large a value the maximum.
std::uint64_t parseCounter(std::string_view field);

// (1 - idle growth / total growth) * 100 between two readings.
double busyPercentage(const CpuSample& first, const CpuSample& second);

// cpuUsage with its reader and pause supplied by the caller.
template <class ReadSample, class Pause>
std::expected<double, Error> cpuUsageWith(ReadSample&& readSample, Pause&& pause) {
    auto first = readSample();
    if (!first) return std::unexpected(std::move(first.error()));
    pause(sampleInterval);
    auto second = readSample();
    if (!second) return std::unexpected(std::move(second.error()));
    return busyPercentage(*first, *second);
}

}  // namespace probe
