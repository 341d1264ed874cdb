#pragma once

// The probe's only contact with the operating system, kept thin so that the logic around it
// can be tested on its own.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "probe/cpu_usage.hpp"

namespace probe {

// The whole file, or "open PATH: message" / "read PATH: message".
std::expected<std::string, Error> readWholeFile(const char* path);

// The system's text for an error number, in lower case but for acronyms, or "errno N".
std::string systemMessage(int errorNumber);

// Blocks until the monotonic clock has advanced by `interval`.
void pauseFor(std::chrono::nanoseconds interval);

// Processors in this process's affinity mask, at least 1.
int processorCount();

// Puts the null device on each closed descriptor 0, 1 and 2, so that no file opened later
// lands on a standard stream.
void openMissingStandardStreams();

// Writes all of `text`; a closed pipe ends the process by SIGPIPE, other failures lose it.
void writeFully(int fd, std::string_view text);

}  // namespace probe
