#include <limits>

#include "probe/cpu_usage.hpp"

namespace probe {
namespace {

// UTF-8 forms of the white space beyond ASCII: U+0085, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::string_view unicodeSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
    "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
    "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

// Length of the white-space character that `text` starts with, or 0.
//
// Matching encoded forms byte by byte finds exactly what decoding the line as UTF-8 would:
// every form starts with an ASCII or lead byte, which can never be part of the character
// before it, and bytes that are not valid UTF-8 are never white space. A line of ASCII
// bytes alone holds none of the longer forms, so one rule serves both kinds of line.
std::size_t whiteSpaceLength(std::string_view text) {
    const auto first = static_cast<unsigned char>(text.front());
    if (first == ' ' || (first >= '\t' && first <= '\r')) return 1;
    if (first < 0xC2) return 0;
    for (std::string_view space : unicodeSpaces) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

}  // namespace

std::uint64_t parseCounter(std::string_view field) {
    constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (largest - digit) / 10) return largest;
        value = value * 10 + digit;
    }
    return value;
}

std::expected<CpuSample, Error> parseCpuStats(std::string_view statText) {
    const std::string_view line = statText.substr(0, statText.find('\n'));

    // Fields past the seventh counter are never used, so the split stops there.
    std::array<std::string_view, minStatFields> fields;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < line.size() && count < minStatFields) {
        if (std::size_t space = whiteSpaceLength(line.substr(pos))) {
            pos += space;
            continue;
        }
        const std::size_t start = pos;
        while (pos < line.size() && whiteSpaceLength(line.substr(pos)) == 0) {
            ++pos;
        }
        fields[count++] = line.substr(start, pos - start);
    }
    if (count < minStatFields) return std::unexpected(Error("invalid stat format"));

    CpuSample sample;
    for (std::size_t entry = 0; entry < 7; ++entry) {
        sample[entry] = parseCounter(fields[entry + 1]);
    }
    sample[7] = parseCounter(fields[4]);
    return sample;
}

}  // namespace probe
