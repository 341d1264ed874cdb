// Feeds arbitrary bytes to the statistics parser. Besides crashes and undefined behaviour, it
// traps on any broken property, so that libFuzzer keeps the input that broke it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "probe/cpu_usage.hpp"

#define CHECK(condition)                                      \
    do {                                                      \
        if (!(condition)) {                                   \
            std::fprintf(stderr, "broken: %s\n", #condition); \
            __builtin_trap();                                 \
        }                                                     \
    } while (false)

namespace {

bool isAscii(char c) {
    return static_cast<unsigned char>(c) < 0x80;
}

// Length of the valid UTF-8 encoding that `text` starts with, which it stores in `decoded`,
// or 0 where none begins (stray continuation, truncated, overlong, surrogate, too large).
std::size_t decodeUtf8(std::string_view text, char32_t& decoded) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length;
    char32_t value;
    char32_t least;
    if (lead < 0x80) {
        decoded = lead;
        return 1;
    } else if (lead >= 0xC0 && lead < 0xE0) {
        length = 2, value = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        length = 3, value = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        length = 4, value = lead & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = value << 6 | (byte(i) & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    decoded = value;
    return length;
}

bool isAsciiSpace(char32_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool isUnicodeSpace(char32_t c) {
    return isAsciiSpace(c) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The line's fields the slow way: an ASCII line split at ASCII white space, any other line
// decoded character by character, each undecodable byte one character that is not a space.
std::vector<std::string_view> referenceFields(std::string_view line) {
    const bool ascii = std::ranges::all_of(line, isAscii);
    std::vector<std::string_view> fields;
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < line.size();) {
        char32_t c = static_cast<unsigned char>(line[pos]);
        std::size_t length = 1;
        bool space = isAsciiSpace(c);
        if (!ascii) {
            length = decodeUtf8(line.substr(pos), c);
            space = length > 0 && isUnicodeSpace(c);
            length = std::max<std::size_t>(length, 1);
        }
        if (!space && start == std::string_view::npos) start = pos;
        if (space && start != std::string_view::npos) {
            fields.push_back(line.substr(start, pos - start));
            start = std::string_view::npos;
        }
        pos += length;
    }
    if (start != std::string_view::npos) fields.push_back(line.substr(start));
    return fields;
}

std::uint64_t referenceCounter(std::string_view field) {
    std::uint64_t value = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return 0;
        if (__builtin_mul_overflow(value, 10, &value) ||
            __builtin_add_overflow(value, static_cast<std::uint64_t>(c - '0'), &value)) {
            return std::numeric_limits<std::uint64_t>::max();
        }
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto result = probe::parseCpuStats(text);
    const std::string_view line = text.substr(0, text.find('\n'));

    if (result) {
        CHECK((*result)[3] == (*result)[7]);
    } else {
        CHECK(result.error() == "invalid stat format");
    }

    const auto fields = referenceFields(line);
    CHECK(result.has_value() == (fields.size() >= probe::minStatFields));
    if (result) {
        for (std::size_t entry = 0; entry < 7; ++entry) {
            CHECK((*result)[entry] == referenceCounter(fields[entry + 1]));
        }
    }
    CHECK(probe::parseCounter(text) == referenceCounter(text));

    // The same first line with other bytes after it.
    std::string otherTail(line);
    otherTail += '\n';
    otherTail.append(text.rbegin(), text.rend());
    CHECK(probe::parseCpuStats(otherTail) == result);

    // A non-ASCII character switches the split to the Unicode rules; after a blank it only adds
    // a field past the ones that are read.
    if (result && std::ranges::all_of(line, isAscii)) {
        const auto widened = probe::parseCpuStats(std::string(line) + " \xC3\xA9");
        CHECK(widened && *widened == *result);
    }
    return 0;
}
