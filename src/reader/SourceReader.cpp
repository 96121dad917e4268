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

std::unique_ptr<SourceReader> SourceReader::build(const std::filesystem::path& path,
                                                  std::optional<FolderCompression> compression) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    FolderCompression mode = FolderCompression::Store;
    if (compression) {
      mode = *compression;
    } else if (const char* env = std::getenv("READER_FOLDER_COMPRESSION")) {
      mode = parseFolderCompression(env);
    }
    return std::make_unique<ZipDirSourceReader>(path, mode);
  }
  return std::make_unique<FileSourceReader>(path);
}

void checkReadable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    scanFolder(path, ScanMode::Strict);
    return;
  }
  openForReading(path);
}

}  // namespace qbm::reader
