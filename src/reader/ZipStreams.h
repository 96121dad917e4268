#pragma once
// The two archive generators behind ZipDirSourceReader::iterChunks. Internal to the reader.

#include <filesystem>
#include <memory>

#include "reader/SegmentIndex.h"
#include "reader/SourceReader.h"

namespace qbm::reader {

// "store": bytes of the archive described by `index` from `start` (< totalSize). Shares the
// index (and fills its CRCs).
std::unique_ptr<ChunkStream> makeStoreStream(std::shared_ptr<SegmentIndex> index,
                                             std::uint64_t chunkSize, std::uint64_t start,
                                             bool strict);

// "deflate": scans `dirPath` afresh at the first next() and compresses every file.
std::unique_ptr<ChunkStream> makeDeflateStream(std::filesystem::path dirPath,
                                               std::uint64_t chunkSize, bool strict);

// The ZIP CRC-32 of entry `i`: the cached value, 0 for directories and empty files, or the
// first dataLength bytes of the file read in 1 MiB blocks (stored in the index unless a read
// failed). `scratch` is a reusable buffer.
std::uint32_t entryCrc(const SegmentIndex& index, std::size_t i, bool strict,
                       std::vector<std::uint8_t>& scratch);

}  // namespace qbm::reader
