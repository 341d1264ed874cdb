/*
 * Checks how the text of /proc/stat becomes a sample, using fixed strings and recorded files
 * instead of the live system. One helper compares each parse with an expected sample or with the
 * single format error. Hand-written cases cover field counts and malformed UTF-8, while two
 * generated sets put individual Unicode characters between fields to see which of them separate.
 * Counter parsing is also tested alone, for stray characters and values beyond 64 bits.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "probe/cpu_usage.hpp"
#include "test_files.hpp"

namespace probe {
namespace {

constexpr std::uint64_t maxCounter = std::numeric_limits<std::uint64_t>::max();
// Seven counters make eight entries, because the last one repeats the fourth: 1 to 7, then 4
// again.
constexpr CpuSample oneToSeven{1, 2, 3, 4, 5, 6, 7, 4};
// "cpu 1 2 3" X "4 5 6 7 8" when X is not white space: "3X4" is one field, worth 0.
constexpr CpuSample joinedThirdAndFourth{1, 2, 0, 5, 6, 7, 8, 5};
const std::string invalidFormat = "invalid stat format";

// An empty `expected` means that parsing must fail. The ASSERT macros leave only this helper, so
// the caller's loop goes on with its next case.
void expectParse(const std::string& text, const std::optional<CpuSample>& expected) {
    const auto result = parseCpuStats(text);
    if (expected) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, *expected);
    } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), invalidFormat);
    }
}

struct ParseCase {
    const char* name;
    std::string text;
    std::optional<CpuSample> expected;  // nullopt: "invalid stat format"
};

TEST(ParseCpuStats, FirstLineGivesSampleOrFormatError) {
    // The label counts as a field, so eight fields are a label and seven counters; further fields
    // are ignored. Malformed bytes stay part of the field they touch, which makes that counter 0.
    // Literals are split after an escape when a digit follows, since "\xA04" would be read as one
    // longer escape.
    const ParseCase cases[] = {
        {"kernel line, ten counters", "cpu  10 20 30 40 50 60 70 80 90 100\ncpu0 1 1 1 1 1 1 1\n",
         CpuSample{10, 20, 30, 40, 50, 60, 70, 40}},
        {"exactly eight fields", "cpu 1 2 3 4 5 6 7\n", oneToSeven},
        {"seven fields", "cpu 1 2 3 4 5 6\n", std::nullopt},
        {"seven fields, trailing blanks", "cpu 1 2 3 4 5 6  \t\n", std::nullopt},
        {"seven fields, leading blank", " cpu 1 2 3 4 5 6\n", std::nullopt},
        {"empty text", "", std::nullopt},
        {"starts with line feed", "\ncpu 1 2 3 4 5 6 7\n", std::nullopt},
        {"white space only", " \t\v\f\r \ncpu 1 2 3 4 5 6 7\n", std::nullopt},
        {"no line feed", "cpu 1 2 3 4 5 6 7 8 9 10", oneToSeven},
        {"leading blanks and tabs", " \t \tcpu 1 2 3 4 5 6 7\n", oneToSeven},
        {"runs of blanks and tabs", "cpu\t\t1  \t 2   3\t4 5 6 7\n", oneToSeven},
        {"carriage return before line feed", "cpu 1 2 3 4 5 6 7\r\n", oneToSeven},
        {"vertical tab and form feed", "cpu\v1\f2\v\f3 4 5 6 7\n", oneToSeven},
        {"other label", "intr 1 2 3 4 5 6 7\n", oneToSeven},
        {"garbage after first line", "cpu 1 2 3 4 5 6 7\n\xFF garbage\n\n", oneToSeven},
        {"short first line, good second", "cpu 1 2 3\ncpu 1 2 3 4 5 6 7\n", std::nullopt},
        {"ASCII control that is not white space",
         "cpu 1 2 3\x1F"
         "4 5 6 7 8\n",
         joinedThirdAndFourth},
        {"no-break space, two bytes",
         "cpu 1 2 3\xC2\xA0"
         "4 5 6 7\n",
         oneToSeven},
        {"lone 0xA0 joins eight fields into seven",
         "cpu 1 2 3\xA0"
         "4 5 6 7\n",
         std::nullopt},
        {"lone 0xA0 joins two counters",
         "cpu 1 2 3\xA0"
         "4 5 6 7 8\n",
         joinedThirdAndFourth},
        {"stray continuation byte before blank", "cpu 1 2 3\x80 4 5 6 7\n",
         CpuSample{1, 2, 0, 4, 5, 6, 7, 4}},
        {"truncated sequence before blank", "cpu 1 2 3\xE2\x80 4 5 6 7\n",
         CpuSample{1, 2, 0, 4, 5, 6, 7, 4}},
        {"lead byte before digit",
         "cpu 1 2 3\xE2"
         "4 5 6 7 8\n",
         joinedThirdAndFourth},
        {"lead byte before no-break space",
         "cpu 1 2 3\xE2\xC2\xA0"
         "4 5 6 7\n",
         CpuSample{1, 2, 0, 4, 5, 6, 7, 4}},
        {"overlong blank",
         "cpu 1 2 3\xC0\xA0"
         "4 5 6 7 8\n",
         joinedThirdAndFourth},
        {"overlong no-break space",
         "cpu 1 2 3\xE0\x82\xA0"
         "4 5 6 7 8\n",
         joinedThirdAndFourth},
        {"encoded surrogate",
         "cpu 1 2 3\xED\xA0\x80"
         "4 5 6 7 8\n",
         joinedThirdAndFourth},
        {"above U+10FFFF",
         "cpu 1 2 3\xF4\x90\x80\x80"
         "4 5 6 7 8\n",
         joinedThirdAndFourth},
    };
    for (const auto& c : cases) {
        // Names the case in any failure reported from inside the helper.
        SCOPED_TRACE(c.name);
        expectParse(c.text, c.expected);
    }
}

// Encodes one code point without checking for surrogates or values above U+10FFFF, so callers must
// pass valid ones.
std::string utf8(char32_t code) {
    std::string out;
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        // Two bytes carry 5 + 6 bits: U+00A0 gives 0xC0 | 2 and 0x80 | 0x20, that is C2 A0.
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        // Three bytes carry 4 + 6 + 6 bits: U+2028 becomes E2 80 A8.
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        // Four bytes carry 3 + 6 + 6 + 6 bits: U+1F600 becomes F0 9F 98 80.
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

// Both labels, so that ASCII characters are tried in an ASCII line and in a UTF-8 line.
const char* const labels[] = {"cpu", "cp\xC3\xBC"};

TEST(ParseCpuStats, UnicodeWhiteSpaceSeparatesFields) {
    std::vector<char32_t> spaces = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                    0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    // Adds the eleven consecutive spaces from U+2000 to U+200A.
    for (char32_t code = 0x2000; code <= 0x200A; ++code)
        spaces.push_back(code);
    for (const char* label : labels) {
        for (char32_t code : spaces) {
            if (code == 0x0A) continue;  // ends the line instead
            // The cast prints the code as a number; C++20 deletes stream output of char32_t to
            // narrow streams.
            SCOPED_TRACE(testing::Message()
                         << label << " U+" << std::hex << static_cast<std::uint32_t>(code));
            const std::string s = utf8(code);
            // The character stands at the start, between fields, doubled and before the line feed,
            // so leading, repeated and trailing separators must not create empty fields.
            expectParse(s + label + s + "1 2 3" + s + s + "4 5 6 7" + s + "\n", oneToSeven);
        }
    }
}

TEST(ParseCpuStats, OtherCharactersDoNotSeparateFields) {
    // Neighbours of the white-space ranges, zero-width and joining characters.
    const char32_t others[] = {0x00,   0x08,   0x0E,   0x1C,   0x1F,   0x21,   0x84,
                               0x86,   0x9F,   0xA1,   0x167F, 0x1681, 0x180E, 0x1FFF,
                               0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060,
                               0x2FFF, 0x3001, 0xFEFF, 0xFFFD, 0x1F600};
    for (const char* label : labels) {
        for (char32_t code : others) {
            SCOPED_TRACE(testing::Message()
                         << label << " U+" << std::hex << static_cast<std::uint32_t>(code));
            // Eight numbers are written so that seven counters remain once "3" and "4" are joined.
            // The line still parses, with 0 in third place and 5 moved up to fourth.
            expectParse(std::string(label) + " 1 2 3" + utf8(code) + "4 5 6 7 8\n",
                        joinedThirdAndFourth);
        }
    }
}

TEST(ParseCounter, DigitsOnlyWithSaturation) {
    // The last digit overflows in different ways: ...619 only when 9 is added to ...610, ...620
    // already when multiplying by ten. Overflow decides the result before later characters count,
    // so twenty nines followed by x give the maximum. In 18446744073709551615x the digits still
    // fit, the x is reached and the result is 0. Leading zeros do not count towards overflow.
    const struct {
        std::string field;
        std::uint64_t expected;
    } cases[] = {
        {"0", 0},
        {"", 0},
        {"007", 7},
        {"12345678901234567890", 12345678901234567890u},
        {"-5", 0},
        {"+5", 0},
        {"-0", 0},
        {"1_000", 0},
        {"0x10", 0},
        {"12x", 0},
        {"5.0", 0},
        {"5 ", 0},
        {"1\xFF", 0},
        {"\xD9\xA3", 0},  // ARABIC-INDIC DIGIT THREE
        {"18446744073709551614", maxCounter - 1},
        {"18446744073709551615", maxCounter},
        {"00000000018446744073709551615", maxCounter},
        {"18446744073709551616", maxCounter},
        {"18446744073709551619", maxCounter},
        {"18446744073709551620", maxCounter},
        {"99999999999999999999x", maxCounter},
        {"184467440737095516150", maxCounter},
        {"18446744073709551615x", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(parseCounter(c.field), c.expected);
    }
}

TEST(ParseCpuStats, RecordedFiles) {
    // As in every sample, the eighth expected number repeats the fourth.
    const struct {
        const char* file;
        CpuSample expected;
    } cases[] = {
        {"local-15cpu-kvm-t0.stat", {9382, 0, 3625, 1713082, 265, 0, 357, 1713082}},
        {"local-15cpu-kvm-t1.stat", {9383, 0, 3625, 1713840, 265, 0, 357, 1713840}},
        {"procfs-8cpu-2014.stat", {301854, 612, 111922, 8979004, 3552, 2, 3944, 8979004}},
        {"go-sysinfo-fedora30-4cpu.stat",
         {31608779, 223223, 15924288, 1134746753, 223880, 4348430, 1995355, 1134746753}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // FIXTURE_DIR must be a string literal, as it is joined to "/proc-stat/" at compile time.
        const std::string text =
            test_files::readFile(std::string(FIXTURE_DIR "/proc-stat/") + c.file);
        // readFile returns an empty string for a file it can't open, so a missing fixture stops
        // here instead of appearing as a format error.
        ASSERT_FALSE(text.empty());
        expectParse(text, c.expected);
    }
}

}  // namespace
}  // namespace probe
