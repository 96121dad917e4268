#pragma once
// The sender's tag store: stream identifier → chunk index → Base64 tag. The HTTP sender stores
// everything under GLOBAL_STREAM_ID.
//
// Owns its maps. Thread-safety: every save and load holds the one mutex; written by each
// concurrent response of a share and read by the tag endpoint.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "e2ee/TagStore.h"

namespace qbm::e2ee {

class EncryptionMetaStorage final : public TagStore {
 public:
  void save(std::string_view streamId, std::uint64_t chunkIndex, ByteView tag) override;
  // Entries of the stream in ascending index order; empty for an unknown stream.
  std::vector<TagEntry> load(std::string_view streamId) const;
  // Entries with start ≤ index < start + count, in ascending order.
  std::vector<TagEntry> loadRange(std::string_view streamId, std::uint64_t start,
                                  std::uint64_t count) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::uint64_t, std::string>, std::less<>> streams_;  // mutex_
};

}  // namespace qbm::e2ee
