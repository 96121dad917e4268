#include "reader/SourceReader.h"

#include <sys/stat.h>

#include <cstdlib>

#include "reader/FileDescriptor.h"
#include "reader/FileSourceReader.h"
#include "reader/FolderScan.h"
#include "reader/ZipDirSourceReader.h"

namespace qbm::reader {

std::unique_ptr<SourceReader> SourceReader::build(const std::filesystem::path& path,
                                                  const std::optional<std::string>& compression) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string mode = "store";
    if (compression) {
      mode = *compression;
    } else if (const char* env = std::getenv("READER_FOLDER_COMPRESSION")) {
      mode = env;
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
