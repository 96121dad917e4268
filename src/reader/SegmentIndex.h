#pragma once
// The layout of a stored ZIP archive: where every record and every file's bytes lie, so the
// archive can be generated from any offset without producing what precedes it. Holds no archive
// bytes, and no segment list either: each entry keeps the offsets of its two headers, and every
// segment is derived from them and the entry's scan record.
//
// Thread-safety: immutable after build() except the per-entry CRCs, which are atomics filled
// once (any thread may compute and store; all compute the same value). Shared through the scan
// cache by every reader of a folder.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "reader/FolderScan.h"

namespace qbm::reader {

enum class SegmentType { LFH, FILE_DATA, DESCRIPTOR, CENTRAL_DIR, ZIP64_EOCD, ZIP64_LOCATOR, EOCD };

struct Segment {
  SegmentType type;
  std::uint64_t offset;
  std::uint64_t length;                   // always above 0
  std::optional<std::size_t> entryIndex;  // absent for the three end records

  bool operator==(const Segment&) const = default;
};

// A scan entry with its coordinates in the archive (a computed view of one entry).
struct IndexEntry : ScanEntry {
  std::size_t index = 0;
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
  static std::shared_ptr<SegmentIndex> build(FolderListing listing);

  struct Location {
    Segment segment;
    std::uint64_t offsetInSegment;
  };
  // Throws std::out_of_range "Offset {offset} out of range [0, {totalSize})".
  Location locate(std::int64_t offset) const;
  // The segment that follows `segment` in the archive; absent after the end record.
  std::optional<Segment> next(const Segment& segment) const;
  // Every segment in archive order (allocates; for small archives and tests).
  std::vector<Segment> segments() const;

  const FolderListing& listing() const { return listing_; }
  std::size_t entryCount() const { return listing_.size(); }
  std::size_t fileCount() const { return fileCount_; }
  // One entry in full (allocates its path and name).
  IndexEntry entry(std::size_t index) const;
  // Every entry in full (allocates per entry; for small archives and tests).
  std::vector<IndexEntry> entries() const;
  std::uint64_t lfhOffset(std::size_t index) const { return placements_[index].lfhOffset; }
  std::uint64_t dataLength(std::size_t index) const;

  std::uint64_t totalSize() const { return totalSize_; }
  std::uint64_t centralDirStart() const { return centralDirStart_; }
  std::uint64_t centralDirSize() const { return centralDirSize_; }
  bool hasZip64EndRecords() const { return zip64End_; }

  std::optional<std::uint32_t> crc(std::size_t entry) const;
  void storeCrc(std::size_t entry, std::uint32_t crc) const;

  explicit SegmentIndex(FolderListing listing);

 private:
  struct Placement {
    std::uint64_t lfhOffset;
    std::uint64_t centralDirOffset;
  };

  Segment localHeader(std::size_t i) const;
  Segment afterEntry(std::size_t i) const;
  Segment centralHeader(std::size_t i) const;
  Segment firstEndRecord() const;

  FolderListing listing_;
  std::vector<Placement> placements_;
  std::size_t fileCount_ = 0;
  std::uint64_t totalSize_ = 0;
  std::uint64_t centralDirStart_ = 0;
  std::uint64_t centralDirSize_ = 0;
  bool zip64End_ = false;
  // Bit 32 marks a known value; the low 32 bits hold it.
  mutable std::vector<std::atomic<std::uint64_t>> crcs_;
};

}  // namespace qbm::reader
