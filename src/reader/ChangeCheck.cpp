/*
 * Compares a scanned file with the file on disk now, and turns a difference, or an error met while
 * reading the file, into a thrown FolderChangedAt in strict mode or a logged warning otherwise.
 * describeFileChange only builds the message. checkFileUnchanged and handleReadFailure use the
 * strict flag to choose between throwing and logging.
 */
#include "reader/ChangeCheck.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

#include "kernel/Logging.h"
#include "reader/FileDescriptor.h"
#include "reader/SourceReader.h"

namespace qbm::reader {

std::optional<std::string> describeFileChange(const ScanEntry& entry) {
  const std::string path = entry.path.string();
  struct stat st {};
  // statAnyLength also reaches paths longer than PATH_MAX; its errno separates a vanished file
  // (ENOENT) from any other access failure.
  if (statAnyLength(entry.path, &st) != 0) {
    if (errno == ENOENT) {
      return "File disappeared during transfer: " + path;
    }
    return "Cannot access file during transfer: " + path + ": " + std::strerror(errno);
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != entry.size) {
    return "File size changed during transfer: " + path + " (expected " +
           std::to_string(entry.size) + ", got " + std::to_string(size) + ")";
  }
  // Entries scanned without a time skip this test. Exact equality works because the scan stored
  // its value through the same mtimeSeconds conversion.
  if (entry.mtime && mtimeSeconds(st) != *entry.mtime) {
    return "File modified during transfer: " + path + " (mtime changed)";
  }
  return std::nullopt;
}

void checkFileUnchanged(const ScanEntry& entry, bool strict) {
  if (entry.isDir) {
    return;
  }
  const auto change = describeFileChange(entry);
  if (!change) {
    return;
  }
  auto log = kernel::getLogger("reader");
  if (strict) {
    log->error("{}", *change);
    throw FolderChangedAt(*change, entry.path.string());
  }
  log->warn("{}", *change);
}

void handleReadFailure(const std::string& operation, const ScanEntry& entry,
                       const std::string& error, bool strict) {
  auto log = kernel::getLogger("reader");
  if (strict) {
    log->error("{} failed for {}: {}", operation, entry.path.string(), error);
    FolderChangedAt failure(
        operation + " failed in strict mode (permissions/I/O error): " + entry.path.string(),
        entry.path.string());
    // Inside a catch handler, the I/O error being handled becomes the nested cause; called
    // anywhere else, the plain failure is thrown.
    if (std::current_exception()) {
      std::throw_with_nested(failure);  // keeps the I/O error as the cause
    }
    throw failure;
  }
  std::string lower = operation;
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  log->warn("Error during {} for {}: {}", lower, entry.path.string(), error);
}

}  // namespace qbm::reader
