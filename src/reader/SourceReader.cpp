/*
 * Chooses the reader for a shared path and prepares an item before it is offered. A path that stat
 * reports as a directory gets a ZIP folder reader; anything else gets a file reader. The folder
 * mode comes from the caller, else READER_FOLDER_COMPRESSION, else store.
 */
#include "reader/SourceReader.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include "reader/FileDescriptor.h"
#include "reader/FileSourceReader.h"
#include "reader/FolderScan.h"
#include "reader/ZipDirSourceReader.h"

namespace qbm::reader {

FolderCompression parseFolderCompression(std::string_view text) {
  if (text == "store") return FolderCompression::Store;
  if (text == "deflate") return FolderCompression::Deflate;
  throw std::invalid_argument("Invalid compression: " + std::string(text));
}

namespace {

// stat follows links, so a link to a directory counts as a directory. A failed stat reads as not a
// directory.
bool isDirectory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An explicit mode wins over the environment. An invalid environment value throws on every call
// instead of falling back to store.
FolderCompression folderCompression(std::optional<FolderCompression> compression) {
  if (compression) return *compression;
  if (const char* env = std::getenv("READER_FOLDER_COMPRESSION")) {
    return parseFolderCompression(env);
  }
  return FolderCompression::Store;
}

}  // namespace

std::unique_ptr<SourceReader> SourceReader::build(const std::filesystem::path& path,
                                                  std::optional<FolderCompression> compression) {
  if (isDirectory(path)) {
    return std::make_unique<ZipDirSourceReader>(path, folderCompression(compression));
  }
  return std::make_unique<FileSourceReader>(path);
}

std::uint64_t prepareForSharing(const std::filesystem::path& path,
                                std::optional<FolderCompression> compression,
                                std::stop_token stop) {
  // Building the reader and opening the file make an unreadable file fail here, before sharing;
  // the opened descriptor is not kept.
  if (!isDirectory(path)) {
    FileSourceReader reader(path);
    openForReading(path);
    return reader.size().value_or(0);
  }
  if (folderCompression(compression) == FolderCompression::Store) {
    // The readers that serve the share find this walk's layout in the scan cache.
    return ZipDirSourceReader::scanForSharing(path, std::move(stop));
  }
  // A deflated folder's size is unknown in advance, so the strict walk only checks readability,
  // its listing is dropped, and 0 is announced.
  listFolder(path, ScanMode::Strict, std::move(stop));
  return 0;
}

}  // namespace qbm::reader
