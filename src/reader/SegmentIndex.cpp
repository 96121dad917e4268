/*
 * Computes where every record of a stored ZIP archive of a folder listing lies, and answers
 * byte-position questions from that layout without holding archive bytes. build() walks the
 * listing twice: first it places each entry's local header, data and descriptor in listing order,
 * then the central headers after them, then the end records. Only each entry's two header offsets
 * are kept. locate() binary-searches those offsets for a position, then steps forward with next(),
 * which derives each later segment from the entry's listing record. The CRC slots are the only
 * state written after build(), through storeCrc() and read through crc().
 */
#include "reader/SegmentIndex.h"

#include <algorithm>
#include <stdexcept>

#include "kernel/Logging.h"
#include "reader/ZipFormat.h"

namespace qbm::reader {
namespace {

using zip::ZIP32_LIMIT;

// The descriptor's length depends on the size alone, so build(), next() and entry() all derive the
// same length for a file.
std::uint64_t descriptorLengthFor(std::uint64_t size) {
  return zip::descriptorLength(size >= ZIP32_LIMIT);
}

}  // namespace

SegmentIndex::SegmentIndex(FolderListing listing)
    : listing_(std::move(listing)), crcs_(listing_.size()) {}

// Directories add no data bytes whatever the listing holds; central header lengths are computed
// from this value, so it must match what next() emits.
std::uint64_t SegmentIndex::dataLength(std::size_t index) const {
  const auto& item = listing_.items()[index];
  return item.isDir ? 0 : item.size;
}

// Example: a directory named with 9 bytes, then a 100-byte file named with 5 bytes. The file's
// local header starts at LOCAL_HEADER_FIXED + 9. Its descriptor ends at 2 * LOCAL_HEADER_FIXED +
// 14 + 100 + descriptor length, and that becomes centralDirStart_.
std::shared_ptr<SegmentIndex> SegmentIndex::build(FolderListing listing) {
  auto index = std::make_shared<SegmentIndex>(std::move(listing));
  const auto& items = index->listing_.items();
  auto& placements = index->placements_;
  placements.resize(items.size());

  std::uint64_t offset = 0;
  bool largeFile = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    placements[i].lfhOffset = offset;
    offset += zip::LOCAL_HEADER_FIXED + items[i].nameLength;
    if (!items[i].isDir) {
      ++index->fileCount_;
      largeFile = largeFile || items[i].size >= ZIP32_LIMIT;
      offset += items[i].size + descriptorLengthFor(items[i].size);
    }
  }
  index->centralDirStart_ = offset;
  // The ZIP64 extra length takes the local header offset, so a central header grows once its entry
  // lies at or beyond ZIP32_LIMIT; each offset must be known from the first pass.
  for (std::size_t i = 0; i < items.size(); ++i) {
    placements[i].centralDirOffset = offset;
    const std::uint64_t size = index->dataLength(i);
    offset += zip::CENTRAL_HEADER_FIXED + items[i].nameLength +
              zip::zip64ExtraLength(size, size, placements[i].lfhOffset);
  }
  const std::uint64_t cdStart = index->centralDirStart_;
  const std::uint64_t cdSize = offset - cdStart;
  index->centralDirSize_ = cdSize;
  // The ZIP64 end record and locator are added when any file reaches ZIP32_LIMIT, the entry count
  // exceeds ENTRY_COUNT_LIMIT, or the directory's start, size or end does not fit below
  // ZIP32_LIMIT.
  index->zip64End_ = largeFile || items.size() > zip::ENTRY_COUNT_LIMIT ||
                     cdSize >= ZIP32_LIMIT || cdStart >= ZIP32_LIMIT ||
                     cdStart + cdSize >= ZIP32_LIMIT;
  if (index->zip64End_) offset += zip::ZIP64_END_RECORD_LENGTH + zip::ZIP64_LOCATOR_LENGTH;
  // The classic end record always closes the archive, also after the ZIP64 pair.
  index->totalSize_ = offset + zip::END_RECORD_LENGTH;

  kernel::getLogger("reader")->debug("SegmentIndex built: totalSize={}, entries={}",
                                     index->totalSize_, items.size());
  return index;
}

Segment SegmentIndex::localHeader(std::size_t i) const {
  return {SegmentType::LFH, placements_[i].lfhOffset,
          zip::LOCAL_HEADER_FIXED + listing_.items()[i].nameLength, i};
}

Segment SegmentIndex::centralHeader(std::size_t i) const {
  const std::uint64_t size = dataLength(i);
  return {SegmentType::CENTRAL_DIR, placements_[i].centralDirOffset,
          zip::CENTRAL_HEADER_FIXED + listing_.items()[i].nameLength +
              zip::zip64ExtraLength(size, size, placements_[i].lfhOffset),
          i};
}

// The end records start right after the central directory; with ZIP64 the first is the ZIP64
// record, and next() then yields the locator and the classic record.
Segment SegmentIndex::firstEndRecord() const {
  const std::uint64_t end = centralDirStart_ + centralDirSize_;
  if (zip64End_) return {SegmentType::ZIP64_EOCD, end, zip::ZIP64_END_RECORD_LENGTH, std::nullopt};
  return {SegmentType::EOCD, end, zip::END_RECORD_LENGTH, std::nullopt};
}

// After the last entry's records comes the first central header.
Segment SegmentIndex::afterEntry(std::size_t i) const {
  return i + 1 < entryCount() ? localHeader(i + 1) : centralHeader(0);
}

// A zero-size file goes from its header straight to its descriptor, because segments are never
// empty. A FILE_DATA segment's length is the file size, so its descriptor's length is derived from
// it.
std::optional<Segment> SegmentIndex::next(const Segment& s) const {
  const std::uint64_t end = s.offset + s.length;
  switch (s.type) {
    case SegmentType::LFH: {
      const std::size_t i = *s.entryIndex;
      const auto& item = listing_.items()[i];
      if (item.isDir) return afterEntry(i);
      if (item.size > 0) return Segment{SegmentType::FILE_DATA, end, item.size, i};
      return Segment{SegmentType::DESCRIPTOR, end, descriptorLengthFor(0), i};
    }
    case SegmentType::FILE_DATA:
      return Segment{SegmentType::DESCRIPTOR, end, descriptorLengthFor(s.length), s.entryIndex};
    case SegmentType::DESCRIPTOR:
      return afterEntry(*s.entryIndex);
    case SegmentType::CENTRAL_DIR:
      return *s.entryIndex + 1 < entryCount() ? centralHeader(*s.entryIndex + 1)
                                              : firstEndRecord();
    case SegmentType::ZIP64_EOCD:
      return Segment{SegmentType::ZIP64_LOCATOR, end, zip::ZIP64_LOCATOR_LENGTH, std::nullopt};
    case SegmentType::ZIP64_LOCATOR:
      return Segment{SegmentType::EOCD, end, zip::END_RECORD_LENGTH, std::nullopt};
    case SegmentType::EOCD:
      return std::nullopt;
  }
  // Reached only for a type value outside the listed enumerators.
  return std::nullopt;
}

// Starts from locate(0), which needs totalSize_ above 0; the classic end record always gives that.
std::vector<Segment> SegmentIndex::segments() const {
  std::vector<Segment> all;
  for (std::optional<Segment> s = locate(0).segment; s; s = next(*s)) {
    all.push_back(*s);
  }
  return all;
}

// Example: a position inside a file's bytes. The search over lfhOffset picks that file's entry,
// its local header ends before the position, and one next() gives the FILE_DATA segment that
// covers it.
SegmentIndex::Location SegmentIndex::locate(std::int64_t offset) const {
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= totalSize_) {
    throw std::out_of_range("Offset " + std::to_string(offset) + " out of range [0, " +
                            std::to_string(totalSize_) + ")");
  }
  const auto pos = static_cast<std::uint64_t>(offset);
  // The entry whose records start at or before pos: headers are never empty, so the starts
  // ascend strictly and a binary search finds it.
  auto lastAtOrBefore = [&](auto member) {
    auto it = std::upper_bound(placements_.begin(), placements_.end(), pos,
                               [member](std::uint64_t p, const Placement& e) { return p < e.*member; });
    // upper_bound returns the first start above pos, so the entry before it is the last start at
    // or before. Entry 0 starts at 0 (or at centralDirStart_ in the directory range), and pos is
    // at least that, so the subtraction never wraps.
    return static_cast<std::size_t>(it - placements_.begin()) - 1;
  };
  Segment s{};
  if (pos < centralDirStart_) {
    s = localHeader(lastAtOrBefore(&Placement::lfhOffset));
  } else if (pos < centralDirStart_ + centralDirSize_) {
    s = centralHeader(lastAtOrBefore(&Placement::centralDirOffset));
  } else {
    s = firstEndRecord();
  }
  // At most the data and the descriptor of an entry, or two end records, lie beyond.
  while (pos >= s.offset + s.length) s = *next(s);
  return Location{s, pos - s.offset};
}

// The offsets come from the same segment helpers that next() uses, so this view matches the
// generated stream. Directories keep their data and descriptor fields at 0.
IndexEntry SegmentIndex::entry(std::size_t index) const {
  IndexEntry e;
  static_cast<ScanEntry&>(e) = listing_.entry(index);
  e.index = index;
  const Segment lfh = localHeader(index);
  e.lfhOffset = lfh.offset;
  e.lfhLength = lfh.length;
  if (!e.isDir) {
    e.dataOffset = lfh.offset + lfh.length;
    e.dataLength = e.size;
    e.needsZip64Descriptor = e.size >= ZIP32_LIMIT;
    e.descriptorOffset = e.dataOffset + e.dataLength;
    e.descriptorLength = descriptorLengthFor(e.size);
  }
  const Segment central = centralHeader(index);
  e.centralDirOffset = central.offset;
  e.centralDirLength = central.length;
  return e;
}

std::vector<IndexEntry> SegmentIndex::entries() const {
  std::vector<IndexEntry> all;
  all.reserve(entryCount());
  for (std::size_t i = 0; i < entryCount(); ++i) all.push_back(entry(i));
  return all;
}

// The high half stays 0 until storeCrc() runs, so a computed CRC of 0 still reads as present. The
// acquire load pairs with the release store.
std::optional<std::uint32_t> SegmentIndex::crc(std::size_t entry) const {
  const std::uint64_t v = crcs_[entry].load(std::memory_order_acquire);
  if ((v >> 32) == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

void SegmentIndex::storeCrc(std::size_t entry, std::uint32_t crc) const {
  // Threads that compute the same entry store the same word, so a second store leaves the value
  // unchanged.
  crcs_[entry].store((std::uint64_t{1} << 32) | crc, std::memory_order_release);
}

}  // namespace qbm::reader
