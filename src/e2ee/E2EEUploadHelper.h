#pragma once
// Keys of an encrypted upload and the texts shown to the user after it.
//
// Thread-safety: stateless; safe from any thread.

#include <string>
#include <string_view>

#include "e2ee/Bytes.h"

namespace qbm::e2ee {

struct UploadKeys {
  ~UploadKeys() { wipe(contentKey); }

  Bytes contentKey;  // 32 bytes
  Bytes nonceBase;   // 12 bytes
};

class E2EEUploadHelper {
 public:
  static constexpr std::size_t SEPARATE_LINE_WIDTH = 67;

  static UploadKeys generateKeys();
  static std::string formatKeyWarning();
  static std::string formatResumeComplete();
  static std::string formatEncryptionKey(std::string_view encryptionKey);
};

}  // namespace qbm::e2ee
