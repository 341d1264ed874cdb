/*
 * Creates and removes scratch directories and copies file contents unchanged; a directory or input
 * file that can't be opened shows up as an empty path or string.
 */
#include "test_files.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace test_files {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cpu-usage-test-XXXXXX");
    // mkdtemp fills in the X's in place, so `pattern` then holds the real name.
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view content) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file;
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace test_files
