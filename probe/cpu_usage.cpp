#include "probe/cpu_usage.hpp"

#include "probe/platform.hpp"

namespace probe {

std::expected<CpuSample, Error> readCpuStats() {
    const auto text = readWholeFile("/proc/stat");
    if (!text) return std::unexpected(text.error());
    return parseCpuStats(*text);
}

std::expected<double, Error> cpuUsage() {
    return cpuUsageWith(readCpuStats, pauseFor);
}

double busyPercentage(const CpuSample& first, const CpuSample& second) {
    // Unsigned differences wrap, so a counter that went down gives a large positive growth.
    auto growth = [&](std::size_t entry) {
        return static_cast<double>(second[entry] - first[entry]);
    };

    // User to softirq, each counter once; the idle copy in the last entry is the idle growth.
    double total = 0.0;
    for (std::size_t entry = 0; entry < 7; ++entry) {
        total += growth(entry);
    }
    const double idle = growth(7);

    return (1.0 - idle / total) * 100.0;
}

}  // namespace probe
