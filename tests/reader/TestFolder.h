#pragma once
// Temporary folders and small file helpers for the reader tests.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "reader/SourceReader.h"
#include "support/TempDir.h"

namespace qbm::reader::testing {

using qbm::testing::readFile;
using qbm::testing::TempDir;
using qbm::testing::writeFile;

// Sets both times of `p` to `seconds` + `nanos` (links followed).
inline void setMtime(const std::filesystem::path& p, std::int64_t seconds, long nanos = 0) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

inline std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// A folder with files of assorted sizes around the block sizes used below.
inline std::filesystem::path makeMixed(const std::filesystem::path& root, unsigned seed, int files,
                                       std::size_t maxSize) {
  std::mt19937 gen(seed);
  const auto f = root / "mixed";
  std::filesystem::create_directories(f / "empty-dir");
  for (int i = 0; i < files; ++i) {
    const auto dir = f / ("d" + std::to_string(i % 4)) / ("e" + std::to_string(i % 3));
    writeFile(dir / ("file" + std::to_string(i)), randomBytes(gen() % maxSize, gen()));
  }
  writeFile(f / "zero", "");
  return f;
}

// Everything a stream yields, with the sizes of its blocks.
struct Drained {
  std::string bytes;
  std::vector<std::size_t> blocks;
};

inline Drained drain(ChunkStream& stream) {
  Drained d;
  for (auto block = stream.next(); !block.empty(); block = stream.next()) {
    d.bytes.append(reinterpret_cast<const char*>(block.data()), block.size());
    d.blocks.push_back(block.size());
  }
  return d;
}

inline std::string readAll(SourceReader& reader, std::uint64_t chunk, std::int64_t start = 0) {
  return drain(*reader.iterChunks(chunk, start)).bytes;
}

}  // namespace qbm::reader::testing
