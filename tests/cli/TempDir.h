/*
 * Each instance owns one directory created with mkdtemp and removes the whole tree when it is
 * destroyed. Tests write files into it by name and get their full paths back.
 */
#pragma once
// A fresh directory under the system's temporary directory, removed with its content.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qbm::cli::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qbm-cli-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so the pattern must be a writable buffer.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // Errors during removal are ignored, so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // Copying is disabled so that only one object ever removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content) const {
    const auto file = path_ / name;
    // The file is created or truncated, and the temporary stream closes it at the end of the
    // statement.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace qbm::cli::testing
