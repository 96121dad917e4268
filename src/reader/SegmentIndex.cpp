#include "reader/SegmentIndex.h"

#include <algorithm>
#include <stdexcept>

#include "kernel/Logging.h"
#include "reader/ZipFormat.h"

namespace qbm::reader {

std::shared_ptr<SegmentIndex> SegmentIndex::build(
    std::vector<ScanEntry> rawEntries, const LocalHeaderLength& makeLocalFileHeaderLength,
    const DescriptorLength& makeDataDescriptorLength,
    const CentralHeaderLength& makeCentralDirHeaderLength,
    const EndRecordLengths& makeZip64Lengths) {
  auto index = std::make_shared<SegmentIndex>(rawEntries.size());
  auto& entries = index->entries_;
  auto& segments = index->segments_;
  entries.reserve(rawEntries.size());
  segments.reserve(rawEntries.size() * 3 + 3);

  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < rawEntries.size(); ++i) {
    IndexEntry e;
    static_cast<ScanEntry&>(e) = std::move(rawEntries[i]);
    e.index = i;
    e.arcnameBytes = e.arcname;
    const std::uint64_t size = e.isDir ? 0 : e.size;
    e.lfhOffset = offset;
    e.lfhLength = makeLocalFileHeaderLength(e);
    segments.push_back({SegmentType::LFH, offset, e.lfhLength, i});
    offset += e.lfhLength;
    if (!e.isDir) {
      e.dataOffset = offset;
      e.dataLength = size;
      if (size > 0) {
        segments.push_back({SegmentType::FILE_DATA, offset, size, i});
      }
      offset += size;
      e.needsZip64Descriptor = size >= zip::ZIP32_LIMIT;
      e.descriptorOffset = offset;
      e.descriptorLength = makeDataDescriptorLength(size);
      segments.push_back({SegmentType::DESCRIPTOR, offset, e.descriptorLength, i});
      offset += e.descriptorLength;
    }
    entries.push_back(std::move(e));
  }

  index->centralDirStart_ = offset;
  for (IndexEntry& e : entries) {
    e.centralDirOffset = offset;
    e.centralDirLength = makeCentralDirHeaderLength(e);
    segments.push_back({SegmentType::CENTRAL_DIR, offset, e.centralDirLength, e.index});
    offset += e.centralDirLength;
    index->centralDirSize_ += e.centralDirLength;
  }

  const auto ends = makeZip64Lengths(entries, index->centralDirStart_, index->centralDirSize_);
  if (ends[0] > 0) {
    index->zip64End_ = true;
    segments.push_back({SegmentType::ZIP64_EOCD, offset, ends[0], std::nullopt});
    offset += ends[0];
    segments.push_back({SegmentType::ZIP64_LOCATOR, offset, ends[1], std::nullopt});
    offset += ends[1];
  }
  segments.push_back({SegmentType::EOCD, offset, ends[2], std::nullopt});
  offset += ends[2];
  index->totalSize_ = offset;

  kernel::getLogger("reader")->debug("SegmentIndex built: totalSize={}, entries={}, segments={}",
                                     index->totalSize_, entries.size(), segments.size());
  return index;
}

SegmentIndex::Location SegmentIndex::locate(std::int64_t offset) const {
  if (offset < 0 || static_cast<std::uint64_t>(offset) >= totalSize_) {
    throw std::out_of_range("Offset " + std::to_string(offset) + " out of range [0, " +
                            std::to_string(totalSize_) + ")");
  }
  const auto pos = static_cast<std::uint64_t>(offset);
  // The last segment whose offset is ≤ pos; segments are contiguous, so it contains pos.
  auto it = std::upper_bound(segments_.begin(), segments_.end(), pos,
                             [](std::uint64_t p, const Segment& s) { return p < s.offset; });
  --it;
  const Segment& seg = *it;
  const IndexEntry* entry = seg.entryIndex ? &entries_[*seg.entryIndex] : nullptr;
  return Location{&seg, entry, pos - seg.offset, static_cast<std::size_t>(it - segments_.begin())};
}

std::optional<std::uint32_t> SegmentIndex::crc(std::size_t entry) const {
  const std::uint64_t v = crcs_[entry].load(std::memory_order_acquire);
  if ((v >> 32) == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

void SegmentIndex::storeCrc(std::size_t entry, std::uint32_t crc) const {
  crcs_[entry].store((std::uint64_t{1} << 32) | crc, std::memory_order_release);
}

}  // namespace qbm::reader
