#pragma once
// The layout of a stored ZIP archive: where every record and every file's bytes lie, so the
// archive can be generated from any offset without producing what precedes it. Holds no archive
// bytes.
//
// Thread-safety: immutable after build() except the per-entry CRCs, which are atomics filled
// once (any thread may compute and store; all compute the same value). Shared through the scan
// cache by every reader of a folder.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "reader/FolderScan.h"

namespace qbm::reader {

enum class SegmentType { LFH, FILE_DATA, DESCRIPTOR, CENTRAL_DIR, ZIP64_EOCD, ZIP64_LOCATOR, EOCD };

struct Segment {
  SegmentType type;
  std::uint64_t offset;
  std::uint64_t length;                   // always above 0
  std::optional<std::size_t> entryIndex;  // absent for the three end records
};

// A scan entry with its coordinates in the archive.
struct IndexEntry : ScanEntry {
  std::size_t index = 0;
  std::string arcnameBytes;  // UTF-8 name as written
  std::uint64_t lfhOffset = 0;
  std::uint64_t lfhLength = 0;
  std::uint64_t dataOffset = 0;  // files only
  std::uint64_t dataLength = 0;  // scanned size; 0 for directories
  std::uint64_t descriptorOffset = 0;
  std::uint64_t descriptorLength = 0;  // 0 for directories
  bool needsZip64Descriptor = false;
  std::uint64_t centralDirOffset = 0;
  std::uint64_t centralDirLength = 0;
};

class SegmentIndex {
 public:
  using LocalHeaderLength = std::function<std::uint64_t(const IndexEntry&)>;
  using DescriptorLength = std::function<std::uint64_t(std::uint64_t size)>;
  using CentralHeaderLength = std::function<std::uint64_t(const IndexEntry&)>;
  // (ZIP64 end record, locator, end record) lengths given the entries and the central directory.
  using EndRecordLengths = std::function<std::array<std::uint64_t, 3>(
      std::span<const IndexEntry>, std::uint64_t centralDirStart, std::uint64_t centralDirSize)>;

  static std::shared_ptr<SegmentIndex> build(std::vector<ScanEntry> rawEntries,
                                             const LocalHeaderLength& makeLocalFileHeaderLength,
                                             const DescriptorLength& makeDataDescriptorLength,
                                             const CentralHeaderLength& makeCentralDirHeaderLength,
                                             const EndRecordLengths& makeZip64Lengths);

  struct Location {
    const Segment* segment;
    const IndexEntry* entry;  // null for the end records
    std::uint64_t offsetInSegment;
    std::size_t position;  // in segments()
  };
  // Throws std::out_of_range "Offset {offset} out of range [0, {totalSize})".
  Location locate(std::int64_t offset) const;

  const std::vector<IndexEntry>& entries() const { return entries_; }
  const std::vector<Segment>& segments() const { return segments_; }
  std::uint64_t totalSize() const { return totalSize_; }
  std::uint64_t centralDirStart() const { return centralDirStart_; }
  std::uint64_t centralDirSize() const { return centralDirSize_; }
  bool hasZip64EndRecords() const { return zip64End_; }

  std::optional<std::uint32_t> crc(std::size_t entry) const;
  void storeCrc(std::size_t entry, std::uint32_t crc) const;

  explicit SegmentIndex(std::size_t entryCount) : crcs_(entryCount) {}

 private:
  std::vector<IndexEntry> entries_;
  std::vector<Segment> segments_;
  std::uint64_t totalSize_ = 0;
  std::uint64_t centralDirStart_ = 0;
  std::uint64_t centralDirSize_ = 0;
  bool zip64End_ = false;
  // Bit 32 marks a known value; the low 32 bits hold it.
  mutable std::vector<std::atomic<std::uint64_t>> crcs_;
};

}  // namespace qbm::reader
