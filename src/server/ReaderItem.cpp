#include "server/ReaderItem.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "reader/FileDescriptor.h"
#include "reader/FileSourceReader.h"
#include "reader/SourceReader.h"
#include "reader/ZipDirSourceReader.h"

namespace qbm::server {
namespace {

// A strong validator from the first 32 characters of a fingerprint. Built by appends: GCC 12's
// -Wrestrict misfires on "\"" + std::string.
std::string quotedTag(const std::string& fingerprint) {
  std::string tag(1, '"');
  tag.append(fingerprint, 0, 32);
  tag.push_back('"');
  return tag;
}


// The fingerprint of a folder's layout, hashed once per cached layout: every answer about the
// item carries it, and hashing a large folder's entries for each request would be work any
// link holder could make the sharer do at will.
std::optional<std::string> folderFingerprint(const reader::ZipDirSourceReader& folder) {
  const std::shared_ptr<reader::SegmentIndex>& index = folder.segmentIndex();
  if (!index) return std::nullopt;
  static std::mutex mutex;
  static std::map<const reader::SegmentIndex*,
                  std::pair<std::weak_ptr<reader::SegmentIndex>, std::string>>
      known;
  std::lock_guard lock(mutex);
  std::erase_if(known, [](const auto& entry) { return entry.second.first.expired(); });
  auto it = known.find(index.get());
  if (it == known.end()) {
    it = known.emplace(index.get(), std::make_pair(index, folder.calculateMetadataHash())).first;
  }
  return it->second.second;
}

class StreamCursor final : public ChunkCursor {
 public:
  explicit StreamCursor(std::unique_ptr<reader::ChunkStream> stream) : stream_(std::move(stream)) {}
  std::span<const std::byte> next() override { return std::as_bytes(stream_->next()); }

 private:
  std::unique_ptr<reader::ChunkStream> stream_;
};

class ReaderItem final : public SharedItem {
 public:
  explicit ReaderItem(std::unique_ptr<reader::SourceReader> r) : reader_(std::move(r)) {}
  std::string contentName() const override { return reader_->contentName(); }
  std::string contentType() const override { return reader_->contentType(); }
  std::optional<std::uint64_t> size() const override { return reader_->size(); }
  bool supportsRange() const override { return reader_->supportsRange(); }
  std::optional<std::string> contentTag() const override {
    if (const auto* folder = dynamic_cast<const reader::ZipDirSourceReader*>(reader_.get())) {
      const auto fingerprint = folderFingerprint(*folder);
      if (!fingerprint) return std::nullopt;
      return quotedTag(*fingerprint);
    }
    std::optional<std::string> fingerprint = reader_->getMetadataHash();
    if (!fingerprint) return std::nullopt;
    if (const auto path = plainFilePath()) {
      // Name, size and time alone miss a file replaced by another one of the same size whose
      // time was kept (a copy that preserves times): the inode tells them apart.
      struct stat st {};
      if (::stat(path->c_str(), &st) != 0) return std::nullopt;
      reader::Sha256 sha;
      sha.update(fingerprint->data(), fingerprint->size());
      sha.updateU64(static_cast<std::uint64_t>(st.st_dev));
      sha.updateU64(static_cast<std::uint64_t>(st.st_ino));
      fingerprint = sha.hexDigest();
    }
    return quotedTag(*fingerprint);
  }
  std::optional<std::filesystem::path> plainFilePath() const override {
    if (auto* file = dynamic_cast<const reader::FileSourceReader*>(reader_.get())) {
      return file->path();
    }
    return std::nullopt;
  }
  bool isFolder() const override {
    return dynamic_cast<const reader::ZipDirSourceReader*>(reader_.get()) != nullptr;
  }
  std::optional<std::uint64_t> fileCount() const override {
    const auto* folder = dynamic_cast<const reader::ZipDirSourceReader*>(reader_.get());
    if (folder == nullptr || !folder->segmentIndex()) return std::nullopt;
    return static_cast<std::uint64_t>(folder->segmentIndex()->fileCount());
  }
  std::unique_ptr<ChunkCursor> iterChunks(std::uint64_t chunkSize,
                                          std::uint64_t start) const override {
    return std::make_unique<StreamCursor>(
        reader_->iterChunks(chunkSize, static_cast<std::int64_t>(start)));
  }

 private:
  std::unique_ptr<reader::SourceReader> reader_;
};

}  // namespace

std::unique_ptr<SharedItem> openWithReader(const std::filesystem::path& path) {
  return std::make_unique<ReaderItem>(reader::SourceReader::build(path));
}

}  // namespace qbm::server
