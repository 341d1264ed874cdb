#pragma once

// Scratch directories and whole-file reads shared by the tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace test_files {

// A fresh directory under the system's temporary directory, removed with all its contents.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    // Writes `content` to a file named `name` in the directory and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view content) const;

  private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

}  // namespace test_files
