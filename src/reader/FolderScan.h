#pragma once
// The folder walk behind the ZIP stream.
//
// Thread-safety: listFolder and scanFolder are reentrant; a listing is immutable once returned
// and may then be read from any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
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

// A walk that was asked to stop before it finished.
class FolderScanStopped : public std::runtime_error {
 public:
  FolderScanStopped() : std::runtime_error("Folder scan stopped") {}
};

// The compact form of a walk's result, for folders of millions of files: fixed-size records and
// every name in one arena. A record's on-disk path is not stored; it is the folder joined with
// the relative name (stored apart only when the archive name had to be re-encoded).
class FolderListing {
 public:
  struct Item {
    std::uint64_t size = 0;
    double mtime = 0;              // valid when hasMtime
    std::uint64_t nameOffset = 0;  // archive name in the arena, then the raw relative path if any
    std::uint32_t nameLength = 0;  // archive name bytes
    std::uint32_t rawLength = 0;   // 0: the relative path is the archive name minus the prefix
    bool isDir = false;
    bool hasMtime = false;
  };

  // Records kept apart from a listing (one directory's, while a walk runs on several threads)
  // until append() copies them in, in their order.
  struct Part {
    std::vector<Item> items;  // nameOffset counts from the start of `arena`
    std::vector<char> arena;
  };

  FolderListing(std::filesystem::path root, std::string prefix);

  const std::filesystem::path& root() const { return root_; }
  const std::string& prefix() const { return prefix_; }
  const std::vector<Item>& items() const { return records_.items; }
  std::size_t size() const { return records_.items.size(); }
  std::string_view archiveName(std::size_t i) const;
  // The path below the folder as the file system names it (no trailing "/").
  std::string_view relativePath(std::size_t i) const;
  std::filesystem::path diskPath(std::size_t i) const { return root_ / relativePath(i); }
  std::optional<double> mtime(std::size_t i) const;
  // The full form of one record (allocates).
  ScanEntry entry(std::size_t i) const;

  // Appends a record; `rawRelative` is the relative path as the file system names it.
  void add(std::string_view archiveName, std::string_view rawRelative, bool isDir,
           std::uint64_t size, std::optional<double> mtime);
  // The same record appended to `part` instead, for a later append().
  void addTo(Part& part, std::string_view archiveName, std::string_view rawRelative, bool isDir,
             std::uint64_t size, std::optional<double> mtime) const;
  void reserve(std::size_t items, std::size_t arenaBytes);
  void append(const Part& part);

 private:
  std::filesystem::path root_;
  std::string prefix_;
  Part records_;
};

// Walks `dirPath` top-down without following links to directories (a link to a directory is an
// empty directory entry; a link to a file is that file). In each directory: its subdirectories,
// then its files, both in the order the operating system lists them, then each subdirectory's
// whole subtree in that order. A file whose status cannot be read is logged and kept with size 0
// and no time. The folder itself has no entry. The order is stable for an unchanged folder,
// which resuming at a byte offset in a new process relies on. Each directory is opened relative
// to its parent, so subtrees deeper than the system's path limit are walked too (a directory's
// descriptor is held until its subdirectories are open: about one per level and thread). A stop
// requested through `stop` ends the walk with FolderScanStopped.
//
// Directories are listed on up to `threads` threads (0: one per core, at most 8; the calling
// thread is one of them, and a folder without subdirectories uses no other). The listing, its
// order and the error thrown do not depend on the number: the error is the one a walk on one
// thread meets first.
FolderListing listFolder(const std::filesystem::path& dirPath, ScanMode mode = ScanMode::Lenient,
                         std::stop_token stop = {}, std::size_t threads = 0);

// The same walk as full entries (allocates per entry; for small folders).
std::vector<ScanEntry> scanFolder(const std::filesystem::path& dirPath,
                                  ScanMode mode = ScanMode::Lenient);

// The archive-name prefix of a folder: its last component and "/", or "" for the root.
std::string archivePrefix(const std::filesystem::path& dirPath);

}  // namespace qbm::reader
