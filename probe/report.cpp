#include "probe/report.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace probe {

std::string percentageLine(double value) {
    if (std::isnan(value)) return "NaN\n";
    if (std::isinf(value)) return value > 0 ? "+Inf\n" : "-Inf\n";

    // glibc rounds the exact binary value, ties to even, and the probe never sets a locale,
    // so the point is always ".". The largest double has 309 integer digits.
    std::array<char, 320> text;
    const int length = std::snprintf(text.data(), text.size(), "%.1f\n", value);
    return std::string(text.data(), static_cast<std::size_t>(length));
}

std::string errorLine(std::string_view text) {
    std::string line = "Error: ";
    line += text;
    line += '\n';
    return line;
}

}  // namespace probe
