#pragma once
// The checks that stop a folder transfer when a file changed since the scan, and the handling
// of read failures, shared by the "store" and "deflate" generators.
//
// Thread-safety: stateless; safe from any thread.

#include <optional>
#include <string>

#include "reader/FolderScan.h"

namespace qbm::reader {

// What differs between the file on disk and its scan entry, as the user-facing message, or
// nothing. Size first (then the time is not compared), then the time when the scan had one.
std::optional<std::string> describeFileChange(const ScanEntry& entry);

// Runs describeFileChange: strict → logs an error and throws FolderChangedAt; otherwise logs a
// warning and returns. Directories are never checked.
void checkFileUnchanged(const ScanEntry& entry, bool strict);

// A read failure during `operation` ("File read", "CRC computation"): strict → throws
// FolderChangedAt "{operation} failed in strict mode (permissions/I/O error): {path}" (the
// cause's text is logged); otherwise logs "Error during {operation lower} for {path}: {error}".
void handleReadFailure(const std::string& operation, const ScanEntry& entry,
                       const std::string& error, bool strict);

}  // namespace qbm::reader
