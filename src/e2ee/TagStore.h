#pragma once
// Tag entries of the HTTP form and the two seams around them: where a sender stores tags and how
// a receiver fetches them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "e2ee/Bytes.h"

namespace qbm::e2ee {

// One chunk's GCM tag; `tag` is the Base64 of the 16 tag bytes.
struct TagEntry {
  std::uint64_t chunkIndex = 0;
  std::string tag;
  bool operator==(const TagEntry&) const = default;
};

// Where a sealing HTTP sender puts the tag of each chunk. Implementations must be safe for the
// concurrent responses of one share.
class TagStore {
 public:
  virtual ~TagStore() = default;
  // Stores the tag of `chunkIndex`, replacing an earlier one.
  virtual void save(std::string_view streamId, std::uint64_t chunkIndex, ByteView tag) = 0;
};

// Fetches the tags of chunks [start, start + count) that the sender has; may return fewer.
using TagFetcher = std::function<std::vector<TagEntry>(std::uint64_t start, std::uint64_t count)>;

}  // namespace qbm::e2ee
