// The "deflate" generator: scans the folder afresh and compresses each file with raw deflate
// (level 9, 15-bit window), describing in the central directory exactly the bytes it sent.

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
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

// Owns one raw-deflate z_stream.
class Deflater {
 public:
  Deflater() {
    // Raw deflate: the negative window bits (-15) mean no zlib header or trailer, as ZIP entries
    // need; level 9, memory level 8.
    if (::deflateInit2(&z_, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  // Frees zlib's state also when a stream is dropped in the middle of an entry.
  ~Deflater() { ::deflateEnd(&z_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
  z_stream* get() { return &z_; }

 private:
  z_stream z_{};
};

// A final empty fixed-Huffman block (RFC 1951 3.2.6): the deflate form of no data.
constexpr std::uint8_t EMPTY_DEFLATE[] = {0x03, 0x00};

// Directories carry no data, and zero bytes are not a valid deflate stream, so readers reject a
// deflated directory entry; they are stored.
std::uint16_t methodOf(bool isDir) { return isDir ? zip::STORE : zip::DEFLATE; }

// What the central directory needs about an entry already sent. It is filled as the entry's bytes
// are produced, so the CRC and sizes describe exactly the sent bytes.
struct WrittenEntry {
  std::string name;
  bool isDir = false;
  std::optional<double> mtime;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t lfhOffset = 0;
};

// Driven by next(): each step() writes one local header, compresses one read of the current file,
// or writes the whole central directory. out_ collects archive bytes until at least chunkSize_ are
// pending.
class DeflateStream : public ChunkStream {
 public:
  DeflateStream(std::filesystem::path dirPath, std::uint64_t chunkSize, bool strict)
      : dirPath_(std::move(dirPath)), chunkSize_(chunkSize), strict_(strict) {}

  Bytes next() override {
    // The block handed out last time is erased only now, because the caller's span stays valid
    // until this call; emitted_ keeps offsets counting from the archive's start.
    if (head_ > 0) {
      out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(head_));
      emitted_ += head_;
      head_ = 0;
    }
    if (!scanned_) {
      // The scan runs on the first next(), so building the stream does no I/O.
      entries_ = scanFolder(dirPath_);
      scanned_ = true;
    }
    // Example: with chunkSize_ 4 and 10 bytes pending at the finish, the calls return 4, 4 and 2
    // bytes, then an empty span.
    while (out_.size() < chunkSize_ && !finished_) {
      step();
    }
    // An empty buffer means the archive is finished and fully handed out; the file and the
    // compressor are released.
    if (out_.empty()) {
      file_.reset();
      deflater_.reset();
      return {};
    }
    head_ = std::min<std::uint64_t>(chunkSize_, out_.size());
    return Bytes(out_.data(), head_);
  }

 private:
  // The archive position of the next byte appended: bytes already erased plus bytes still
  // buffered.
  std::uint64_t offset() const { return emitted_ + out_.size(); }

  void step() {
    if (deflater_) {
      compressMore();
      return;
    }
    if (pos_ == entries_.size()) {
      writeCentralDirectory();
      finished_ = true;
      return;
    }
    const ScanEntry& e = entries_[pos_];
    checkFileUnchanged(e, strict_);
    current_ = WrittenEntry{e.arcname, e.isDir, e.mtime, 0, 0, 0, offset()};
    zip::EntryRecord lfh;
    lfh.name = e.arcname;
    lfh.isDir = e.isDir;
    lfh.method = methodOf(e.isDir);
    lfh.mtime = e.mtime;
    lfh.lfhOffset = current_.lfhOffset;
    // CRC and sizes are not known yet; the data descriptor after the data carries them.
    zip::appendLocalHeader(out_, lfh, 0);
    if (e.isDir) {
      finishEntry();
      return;
    }
    try {
      // Only regular files are read: a FIFO or a device would block or never end.
      struct stat st {};
      // When the status cannot be read, the open below decides.
      if (statAnyLength(e.path, &st) == 0 && !S_ISREG(st.st_mode)) {
        throw std::system_error(EINVAL, std::generic_category(), "not a regular file");
      }
      file_ = openForReading(e.path);
    } catch (const std::system_error& err) {
      if (strict_) {
        handleReadFailure("File read", e, err.what(), strict_);
      }
      // In lenient mode the file stays in the archive as an empty entry, so the offsets already
      // written stay valid.
      kernel::getLogger("reader")->error("Error reading file {}: {}", e.path.string(), err.what());
      // Recorded as empty: an empty deflate stream, since zero bytes are not valid deflate data.
      out_.insert(out_.end(), std::begin(EMPTY_DEFLATE), std::end(EMPTY_DEFLATE));
      // CRC 0, 2 compressed bytes, 0 uncompressed bytes, in 32-bit form.
      zip::appendDataDescriptor(out_, 0, sizeof EMPTY_DEFLATE, 0, false);
      current_.compressed = sizeof EMPTY_DEFLATE;
      finishEntry();
      return;
    }
    // Compression continues in compressMore() on the following steps, one read of up to chunkSize_
    // bytes per step.
    deflater_ = std::make_unique<Deflater>();
    input_.resize(chunkSize_);
  }

  // A read of 0 bytes (end of file) or a lenient read failure ends the entry: Z_FINISH flushes
  // zlib's remaining output, then the descriptor records the CRC and both sizes.
  void compressMore() {
    const ScanEntry& e = entries_[pos_];
    ssize_t n;
    do {
      n = ::read(file_.get(), input_.data(), input_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const std::string error = std::strerror(errno);
      if (strict_) {
        handleReadFailure("File read", e, error, strict_);
      }
      // The entry ends here; the descriptor and central header describe what was sent.
      kernel::getLogger("reader")->error("Error reading file {}: {}", e.path.string(), error);
      n = 0;
    }
    if (n > 0) {
      current_.crc = zip::crc32(current_.crc, input_.data(), static_cast<std::size_t>(n));
      current_.uncompressed += static_cast<std::uint64_t>(n);
      deflate(input_.data(), static_cast<std::size_t>(n), Z_NO_FLUSH);
      return;
    }
    deflate(nullptr, 0, Z_FINISH);
    deflater_.reset();
    file_.reset();
    const bool zip64 =
        current_.compressed >= zip::ZIP32_LIMIT || current_.uncompressed >= zip::ZIP32_LIMIT;
    zip::appendDataDescriptor(out_, current_.crc, current_.compressed, current_.uncompressed,
                              zip64);
    finishEntry();
  }

  // Each round gives zlib 64 KiB plus half the input as room; a 1 MiB input gets 589824 bytes.
  // Without Z_FINISH the loop stops once all input is taken and room is left over, meaning no
  // output is pending; with Z_FINISH it stops at Z_STREAM_END.
  void deflate(const std::uint8_t* data, std::size_t size, int flush) {
    z_stream* z = deflater_->get();
    z->next_in = const_cast<Bytef*>(data);
    z->avail_in = static_cast<uInt>(size);
    for (;;) {
      const std::size_t before = out_.size();
      const std::size_t room = 64 * 1024 + size / 2;
      out_.resize(before + room);
      z->next_out = out_.data() + before;
      z->avail_out = static_cast<uInt>(room);
      const int rc = ::deflate(z, flush);
      const std::size_t produced = room - z->avail_out;
      out_.resize(before + produced);
      // Every produced byte is counted, including the finishing round's, so the descriptor and
      // central header give the exact compressed size.
      current_.compressed += produced;
      if (rc == Z_STREAM_ERROR) {
        throw std::runtime_error("deflate failed");
      }
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z->avail_out != 0 && z->avail_in == 0)) {
        return;
      }
    }
  }

  void finishEntry() {
    written_.push_back(std::move(current_));
    current_ = {};
    ++pos_;
  }

  // Central headers follow in written order, each pointing at its recorded local header offset.
  // The ZIP64 pair is added when the count exceeds ENTRY_COUNT_LIMIT or the directory's start,
  // size or end does not fit below ZIP32_LIMIT.
  void writeCentralDirectory() {
    const std::uint64_t start = offset();
    for (const WrittenEntry& w : written_) {
      zip::EntryRecord r;
      r.name = w.name;
      r.isDir = w.isDir;
      r.method = methodOf(w.isDir);
      r.mtime = w.mtime;
      r.crc = w.crc;
      r.compressedSize = w.compressed;
      r.uncompressedSize = w.uncompressed;
      r.lfhOffset = w.lfhOffset;
      zip::appendCentralHeader(out_, r);
    }
    const std::uint64_t size = offset() - start;
    const std::uint64_t count = written_.size();
    if (count > zip::ENTRY_COUNT_LIMIT || size >= zip::ZIP32_LIMIT || start >= zip::ZIP32_LIMIT ||
        start + size >= zip::ZIP32_LIMIT) {
      zip::appendZip64EndRecord(out_, count, size, start);
      zip::appendZip64Locator(out_, start + size);
    }
    zip::appendEndRecord(out_, count, size, start);
    // The records are already in out_, so the list is released.
    written_ = {};
  }

  std::filesystem::path dirPath_;
  std::uint64_t chunkSize_;
  bool strict_;
  bool scanned_ = false;
  bool finished_ = false;
  std::vector<ScanEntry> entries_;
  std::size_t pos_ = 0;
  std::vector<WrittenEntry> written_;
  WrittenEntry current_;
  std::vector<std::uint8_t> out_;  // pending archive bytes; out_[0, head_) was handed out
  std::size_t head_ = 0;
  std::uint64_t emitted_ = 0;  // archive bytes erased from out_ so far
  kernel::UniqueFd file_;
  std::unique_ptr<Deflater> deflater_;
  std::vector<std::uint8_t> input_;
};

}  // namespace

std::unique_ptr<ChunkStream> makeDeflateStream(std::filesystem::path dirPath,
                                               std::uint64_t chunkSize, bool strict) {
  // Nothing is scanned or read until the first next().
  return std::make_unique<DeflateStream>(std::move(dirPath), chunkSize, strict);
}

}  // namespace qbm::reader
