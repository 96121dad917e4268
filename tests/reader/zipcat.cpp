// Test tool: writes the stream of a file or folder (as the readers produce it) from an offset.
//
//   zipcat [--deflate] [--lenient] [--chunk N] [--sparse-out FILE] PATH [OFFSET]
//   zipcat --size PATH | --hash PATH | --prepare PATH
//
// --prepare walks the item as a share does before it shows its link (strictly: every regular
// file opened once) and prints the size the share announces; bench/large_folder.sh times it.
// --sparse-out writes into FILE and seeks over all-zero blocks, so archives of large sparse
// files take no real disk space. A FolderChangedException ends the tool with status 3 and its
// message on standard error.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>

#include "reader/SourceReader.h"
#include "reader/ZipDirSourceReader.h"

namespace {

void writeAll(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("write: ") + std::strerror(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

int run(int argc, char** argv) {
  auto mode = qbm::reader::FolderCompression::Store;
  bool lenient = false;
  std::string action = "stream";
  std::string sparseOut;
  std::uint64_t chunk = 262144;
  std::string path;
  std::int64_t offset = 0;
  bool havePath = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--deflate") {
      mode = qbm::reader::FolderCompression::Deflate;
    } else if (arg == "--lenient") {
      lenient = true;
    } else if (arg == "--size" || arg == "--hash" || arg == "--prepare") {
      action = arg.substr(2);
    } else if (arg == "--chunk" && i + 1 < argc) {
      chunk = std::stoull(argv[++i]);
    } else if (arg == "--sparse-out" && i + 1 < argc) {
      sparseOut = argv[++i];
    } else if (!havePath) {
      path = arg;
      havePath = true;
    } else {
      offset = std::stoll(arg);
    }
  }
  if (!havePath) {
    std::cerr << "usage: zipcat [--deflate] [--lenient] [--chunk N] [--sparse-out FILE] "
                 "[--size|--hash|--prepare] PATH [OFFSET]\n";
    return 2;
  }
  if (action == "prepare") {
    std::cout << qbm::reader::prepareForSharing(path) << "\n";
    return 0;
  }
  std::unique_ptr<qbm::reader::SourceReader> reader;
  if (std::filesystem::is_directory(path)) {
    reader = std::make_unique<qbm::reader::ZipDirSourceReader>(
        path, mode, lenient ? std::optional<bool>(false) : std::nullopt);
  } else {
    reader = qbm::reader::SourceReader::build(path);
  }
  if (action == "size") {
    std::cout << (reader->size() ? std::to_string(*reader->size()) : "unknown") << "\n";
    return 0;
  }
  if (action == "hash") {
    std::cout << reader->getMetadataHash().value_or("none") << "\n";
    return 0;
  }
  int fd = 1;
  if (!sparseOut.empty()) {
    fd = ::open(sparseOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot open " + sparseOut);
  }
  std::uint64_t written = 0;
  auto stream = reader->iterChunks(chunk, offset);
  for (auto block = stream->next(); !block.empty(); block = stream->next()) {
    // All zeros: the first byte is 0 and the block equals itself shifted by one byte (memcmp
    // stays fast in unoptimised builds, where a byte loop over GiBs does not).
    const bool zeros = !sparseOut.empty() && block[0] == 0 &&
                       std::memcmp(block.data(), block.data() + 1, block.size() - 1) == 0;
    if (zeros) {
      ::lseek(fd, static_cast<off_t>(block.size()), SEEK_CUR);
    } else {
      writeAll(fd, block.data(), block.size());
    }
    written += block.size();
  }
  if (!sparseOut.empty()) {
    if (::ftruncate(fd, static_cast<off_t>(written)) != 0) throw std::runtime_error("ftruncate");
    ::close(fd);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const qbm::FolderChangedException& e) {
    std::cerr << qbm::FolderChangedException::kClassName << ": " << e.what() << "\n";
    return 3;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
}
