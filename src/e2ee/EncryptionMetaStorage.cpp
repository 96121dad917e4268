/*
 * Keeps chunk tags per stream in two nested ordered maps behind one mutex. save Base64-encodes a
 * tag and files it under its stream and chunk index. load and loadRange copy entries out in
 * ascending index order. Each call takes the lock on its own, so a reader sees every save that
 * finished before it locked.
 */
#include "e2ee/EncryptionMetaStorage.h"

namespace qbm::e2ee {

void EncryptionMetaStorage::save(std::string_view streamId, std::uint64_t chunkIndex,
                                 ByteView tag) {
  // The Base64 work is done before the lock is taken, so concurrent savers do not wait on it.
  std::string text = base64Encode(tag);
  std::lock_guard lock(mutex_);
  auto it = streams_.find(streamId);
  if (it == streams_.end())
    it = streams_.emplace(std::string(streamId), decltype(it->second){}).first;
  // A second save for the same stream and index replaces the earlier tag.
  it->second[chunkIndex] = std::move(text);
}

std::vector<TagEntry> EncryptionMetaStorage::load(std::string_view streamId) const {
  std::vector<TagEntry> entries;
  std::lock_guard lock(mutex_);
  const auto it = streams_.find(streamId);
  if (it == streams_.end()) return entries;
  entries.reserve(it->second.size());
  for (const auto& [index, tag] : it->second) entries.push_back(TagEntry{index, tag});
  return entries;
}

std::vector<TagEntry> EncryptionMetaStorage::loadRange(std::string_view streamId,
                                                       std::uint64_t start,
                                                       std::uint64_t count) const {
  std::vector<TagEntry> entries;
  std::lock_guard lock(mutex_);
  const auto it = streams_.find(streamId);
  if (it == streams_.end() || count == 0) return entries;
  // If start + count wraps past 2^64, end is clamped to the top: start UINT64_MAX - 1 with count 5
  // gives end UINT64_MAX rather than a small wrapped value that would select nothing.
  const std::uint64_t end = start + count < start ? UINT64_MAX : start + count;
  for (auto e = it->second.lower_bound(start); e != it->second.end() && e->first < end; ++e) {
    entries.push_back(TagEntry{e->first, e->second});
  }
  return entries;
}

}  // namespace qbm::e2ee
