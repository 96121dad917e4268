// The resumable "store" generator: walks the segment index from a start offset and renders each
// record from the index, reading file bytes straight into the output block.

#include <sys/stat.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

#include "kernel/Logging.h"
#include "reader/ChangeCheck.h"
#include "reader/FileDescriptor.h"
#include "reader/ZipFormat.h"
#include "reader/ZipStreams.h"

namespace qbm::reader {
namespace {

// Read size used when entryCrc computes a CRC outside a data segment; the caller's scratch buffer
// is resized to it and reused.
constexpr std::size_t CRC_BLOCK = 1 << 20;

// The message for a file that ended before its scanned size; strict → FolderChangedAt.
void reportShortFile(const IndexEntry& entry, int fd, bool strict) {
  struct stat st {};
  // If fstat fails, the message reports 0 as the current size.
  const std::uint64_t current = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const std::string message = "File size changed during transfer: " + entry.path.string() +
                              " (expected " + std::to_string(entry.dataLength) + ", got " +
                              std::to_string(current) + ")";
  auto log = kernel::getLogger("reader");
  // In strict mode it logs an error and throws; otherwise it logs a warning and the caller pads
  // the missing bytes with zeros.
  if (strict) {
    log->error("{}", message);
    throw FolderChangedAt(message, entry.path.string());
  }
  log->warn("{}", message);
}

// Position is the pair segment_ and segOffset_. next() fills each chunk by copying rendered
// records or reading file data, crossing segment boundaries, and finishSegment advances through
// the index.
class StoreStream : public ChunkStream {
 public:
  StoreStream(std::shared_ptr<SegmentIndex> index, std::uint64_t chunkSize, std::uint64_t start,
              bool strict)
      : index_(std::move(index)), chunkSize_(chunkSize), strict_(strict) {
    // A start at or beyond the total size leaves segment_ empty, so the first next() returns
    // empty.
    if (start < index_->totalSize()) {
      const auto loc = index_->locate(static_cast<std::int64_t>(start));
      segment_ = loc.segment;
      segOffset_ = loc.offsetInSegment;
    }
  }

  Bytes next() override {
    // At the end, the buffer and any open file are released before returning the empty result.
    if (!segment_) {
      buffer_ = {};
      fd_.reset();
      return {};
    }
    if (buffer_.empty()) {
      buffer_.resize(chunkSize_);
    }
    std::size_t filled = 0;
    // The loop stops when the chunk is full or the segments run out, so only the last chunk can be
    // short.
    while (filled < chunkSize_ && segment_) {
      const Segment& seg = *segment_;
      const std::size_t room = chunkSize_ - filled;
      std::uint8_t* out = buffer_.data() + filled;
      const std::size_t n = seg.type == SegmentType::FILE_DATA ? fillData(seg, out, room)
                                                               : fillRecord(seg, out, room);
      filled += n;
      segOffset_ += n;
      // A partly sent segment is left current, so the next call resumes at segOffset_.
      if (segOffset_ == seg.length) {
        finishSegment(seg);
      }
    }
    return Bytes(buffer_.data(), filled);
  }

 private:
  // Each record is rendered once per segment, even when it spans several chunks; later calls copy
  // slices of record_.
  std::size_t fillRecord(const Segment& seg, std::uint8_t* out, std::size_t room) {
    if (!recordReady_) {
      record_.clear();
      render(seg, record_);
      // Every later offset in the index assumes this length, so a mismatch is treated as a bug
      // rather than sent.
      if (record_.size() != seg.length) {
        throw std::logic_error("ZIP record length differs from its segment");
      }
      recordReady_ = true;
    }
    const std::size_t n = std::min<std::uint64_t>(room, seg.length - segOffset_);
    std::memcpy(out, record_.data() + segOffset_, n);
    return n;
  }

  void render(const Segment& seg, std::vector<std::uint8_t>& out) {
    const std::uint64_t entryCount = index_->entryCount();
    switch (seg.type) {
      case SegmentType::LFH: {
        const std::size_t i = *seg.entryIndex;
        zip::appendLocalHeader(out, recordOf(i, 0), index_->dataLength(i));
        break;
      }
      case SegmentType::DESCRIPTOR: {
        const std::size_t i = *seg.entryIndex;
        const std::uint64_t size = index_->dataLength(i);
        // The ZIP64 form (24 bytes instead of 16) is chosen by the same size test as ZIP32_LIMIT.
        zip::appendDataDescriptor(out, entryCrc(*index_, i, strict_, crcScratch_), size, size,
                                  size >= zip::ZIP32_LIMIT);
        break;
      }
      case SegmentType::CENTRAL_DIR: {
        const std::size_t i = *seg.entryIndex;
        zip::appendCentralHeader(out, recordOf(i, entryCrc(*index_, i, strict_, crcScratch_)));
        break;
      }
      case SegmentType::ZIP64_EOCD:
        zip::appendZip64EndRecord(out, entryCount, index_->centralDirSize(),
                                  index_->centralDirStart());
        break;
      case SegmentType::ZIP64_LOCATOR:
        // The ZIP64 end record directly follows the central directory, so its offset is the
        // directory's start plus its size.
        zip::appendZip64Locator(out, index_->centralDirStart() + index_->centralDirSize());
        break;
      case SegmentType::EOCD:
        zip::appendEndRecord(out, entryCount, index_->centralDirSize(), index_->centralDirStart());
        break;
      case SegmentType::FILE_DATA:
        break;
    }
  }

  // Stored entries have equal compressed and uncompressed sizes, both the index's data length.
  zip::EntryRecord recordOf(std::size_t i, std::uint32_t crc) const {
    const FolderListing& listing = index_->listing();
    zip::EntryRecord r;
    r.name = listing.archiveName(i);
    r.isDir = listing.items()[i].isDir;
    r.method = zip::STORE;
    r.mtime = listing.mtime(i);
    r.crc = crc;
    r.compressedSize = index_->dataLength(i);
    r.uncompressedSize = r.compressedSize;
    r.lfhOffset = index_->lfhOffset(i);
    return r;
  }

  // Reads the file's bytes at the segment offset straight into the output block. The CRC is
  // taken from these bytes when this stream sends the whole segment and no CRC is known yet.
  std::size_t fillData(const Segment& seg, std::uint8_t* out, std::size_t room) {
    if (!dataStarted_) {
      entry_ = index_->entry(*seg.entryIndex);
      zeroFill_ = false;
      checkFileUnchanged(entry_, strict_);  // throws again on a retried next() after an abort
      dataStarted_ = true;
      // A stream that resumes mid-file has not seen the earlier bytes, so it computes no CRC; a
      // CRC already stored is not recomputed.
      crcActive_ = segOffset_ == 0 && !index_->crc(entry_.index);
      crc_ = 0;
      try {
        fd_ = openForReading(entry_.path);
      } catch (const std::system_error& e) {
        handleReadFailure("File read", entry_, e.what(), strict_);
        startZeroFill();
      }
    }
    const std::size_t want = std::min<std::uint64_t>(room, seg.length - segOffset_);
    if (zeroFill_) {
      std::memset(out, 0, want);
      return want;
    }
    std::size_t n = 0;
    try {
      // The segment holds the whole file, so the offset in the segment is also the offset in the
      // file.
      n = preadFully(fd_.get(), out, want, segOffset_);
    } catch (const std::system_error& e) {
      handleReadFailure("File read", entry_, e.what(), strict_);
      startZeroFill();
      std::memset(out, 0, want);
      return want;
    }
    if (n < want) {
      // Shorter than scanned: the layout still needs every byte of the segment.
      reportShortFile(entry_, fd_.get(), strict_);
      startZeroFill();
      // For example, want 1000 and n 600 gives 400 zeros here, and later calls zero-fill through
      // zeroFill_.
      std::memset(out + n, 0, want - n);
      return want;
    }
    // Only real file bytes reach the CRC; once zero-fill starts, crcActive_ is false.
    if (crcActive_) {
      crc_ = zip::crc32(crc_, out, n);
    }
    return n;
  }

  // Clearing crcActive_ ensures a CRC of padded data is never stored in the index.
  void startZeroFill() {
    zeroFill_ = true;
    crcActive_ = false;
    fd_.reset();
  }

  // A CRC is stored only when every byte of the file was read from the start. The per-file state
  // is reset for the next data segment.
  void finishSegment(const Segment& seg) {
    if (seg.type == SegmentType::FILE_DATA) {
      if (crcActive_) {
        index_->storeCrc(*seg.entryIndex, crc_);
      }
      fd_.reset();
      dataStarted_ = false;
      crcActive_ = false;
    }
    recordReady_ = false;
    // Absent after the last segment, which ends the stream.
    segment_ = index_->next(seg);
    segOffset_ = 0;
  }

  std::shared_ptr<SegmentIndex> index_;
  std::uint64_t chunkSize_;
  bool strict_;
  std::optional<Segment> segment_;  // the current one; absent at the end
  std::uint64_t segOffset_ = 0;  // bytes of it already produced (or skipped)
  std::vector<std::uint8_t> buffer_;
  std::vector<std::uint8_t> record_;
  bool recordReady_ = false;
  IndexEntry entry_;  // the file whose data is being sent
  kernel::UniqueFd fd_;
  bool dataStarted_ = false;
  bool zeroFill_ = false;
  bool crcActive_ = false;
  std::uint32_t crc_ = 0;
  std::vector<std::uint8_t> crcScratch_;
};

}  // namespace

// Empty entries have CRC 0, and a stored CRC is reused. Otherwise the whole file is read in
// CRC_BLOCK pieces.
std::uint32_t entryCrc(const SegmentIndex& index, std::size_t i, bool strict,
                       std::vector<std::uint8_t>& scratch) {
  const std::uint64_t length = index.dataLength(i);
  if (length == 0) {
    return 0;
  }
  if (auto known = index.crc(i)) {
    return *known;
  }
  const IndexEntry entry = index.entry(i);
  try {
    kernel::UniqueFd fd = openForReading(entry.path);
    scratch.resize(CRC_BLOCK);
    std::uint32_t crc = 0;
    bool complete = true;
    for (std::uint64_t off = 0; off < length;) {
      const std::size_t want = std::min<std::uint64_t>(CRC_BLOCK, length - off);
      // After a short read, nothing more is read; the rest of the entry is hashed as zeros.
      std::size_t n = complete ? preadFully(fd.get(), scratch.data(), want, off) : 0;
      if (n < want) {
        if (complete) {
          reportShortFile(entry, fd.get(), strict);
          complete = false;
        }
        // Matches the zeros the data segment sends for the missing bytes.
        std::memset(scratch.data() + n, 0, want - n);
        n = want;
      }
      crc = zip::crc32(crc, scratch.data(), n);
      off += n;
    }
    // A CRC over padded bytes is not stored, so a later call reads the file again.
    if (complete) {
      index.storeCrc(i, crc);
    }
    return crc;
  } catch (const std::system_error& e) {
    handleReadFailure("CRC computation", entry, e.what(), strict);
    return 0;
  }
}

std::unique_ptr<ChunkStream> makeStoreStream(std::shared_ptr<SegmentIndex> index,
                                             std::uint64_t chunkSize, std::uint64_t start,
                                             bool strict) {
  return std::make_unique<StoreStream>(std::move(index), chunkSize, start, strict);
}

}  // namespace qbm::reader
