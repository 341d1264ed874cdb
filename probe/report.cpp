#include "probe/report.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace probe {

std::string percentageLine(double value) {
    if (std::isnan(value)) return "NaN\n";
    if (std::isinf(value)) return value > 0 ? "+Inf\n" : "-Inf\n";

    // The largest double has 309 integer digits; a sign, the point and a tenth make 312.
    std::array<char, 320> text;
    const auto end = std::to_chars(text.data(), text.data() + text.size() - 1, value,
                                   std::chars_format::fixed, 1)
                         .ptr;
    *end = '\n';
    return std::string(text.data(), end + 1);
}

std::string errorLine(std::string_view text) {
    std::string line = "Error: ";
    line += text;
    line += '\n';
    return line;
}

}  // namespace probe
