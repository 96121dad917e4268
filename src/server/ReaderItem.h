#pragma once
// The shared item read through the source readers: a file, or a folder streamed as a ZIP
// archive. The server's default item opener.
//
// Thread-safety: reentrant; each call builds its own reader.

#include <filesystem>
#include <memory>

#include "server/SharedItem.h"

namespace qbm::server {

// Builds the reader for `path` (SourceReader::build) and offers it as a SharedItem.
std::unique_ptr<SharedItem> openWithReader(const std::filesystem::path& path);

}  // namespace qbm::server
