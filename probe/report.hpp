#pragma once

#include <string>
#include <string_view>

namespace probe {

// "%.1f\n": the nearest tenth, ties to even, always with "."; "NaN", "+Inf" or "-Inf" else.
std::string percentageLine(double value);

// "Error: " and the text, as it stands, and a line feed.
std::string errorLine(std::string_view text);

}  // namespace probe
