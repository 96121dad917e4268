#pragma once
// The folder walk behind the ZIP stream.
//
// Thread-safety: scanFolder is reentrant; entries are plain values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qbm::reader {

// One file or directory below the shared folder, as seen at scan time.
struct ScanEntry {
  std::filesystem::path path;  // full path on disk
  std::string arcname;         // "<folder>/<relative path>" in UTF-8; directories end with "/"
  bool isDir = false;
  std::uint64_t size = 0;       // 0 for directories and files whose status failed
  std::optional<double> mtime;  // seconds; absent when unreadable
};

// Lenient: unreadable directories are skipped (their entry stays, empty) and unreadable files are
// listed. Strict: a directory or a regular file that may not be read (permission denied) ends
// the scan with std::system_error naming it; every regular file is opened once to find out.
enum class ScanMode { Lenient, Strict };

// Walks `dirPath` top-down without following links to directories (a link to a directory is an
// empty directory entry; a link to a file is that file). In each directory: its subdirectories,
// then its files, both in the order the operating system lists them, then each subdirectory's
// whole subtree in that order. A file whose status cannot be read is logged and kept with size 0
// and no time. The folder itself has no entry. The order is stable for an unchanged folder,
// which resuming at a byte offset in a new process relies on. Each directory is opened relative
// to its parent, so subtrees deeper than the system's path limit are walked too (one descriptor
// is held per level).
std::vector<ScanEntry> scanFolder(const std::filesystem::path& dirPath,
                                  ScanMode mode = ScanMode::Lenient);

// The archive-name prefix of a folder: its last component and "/", or "" for the root.
std::string archivePrefix(const std::filesystem::path& dirPath);

}  // namespace qbm::reader
