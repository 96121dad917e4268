/*
 * Provides static helpers for encrypted uploads. generateKeys draws the content key and nonce base
 * from secure randomness, using the lengths set in E2EEConstants. The format functions build
 * console text framed by separator lines of SEPARATE_LINE_WIDTH '=' characters.
 */
#include "e2ee/E2EEUploadHelper.h"

#include "e2ee/CryptoBackend.h"
#include "e2ee/E2EEConstants.h"

namespace qbm::e2ee {

UploadKeys E2EEUploadHelper::generateKeys() {
  return UploadKeys{secureRandomBytes(CONTENT_KEY_LENGTH), secureRandomBytes(NONCE_BASE_LENGTH)};
}

std::string E2EEUploadHelper::formatKeyWarning() {
  const std::string line(SEPARATE_LINE_WIDTH, '=');
  // The text starts with a newline and ends with a separator that has no trailing newline.
  return "\n" + line + "\n⚠️  IMPORTANT: ENCRYPTION KEY\n" + line +
         "\nThis file has been encrypted. You MUST share the encryption key below\n"
         "with recipients via a SECURE CHANNEL (not the same as the download link).\n"
         "\n"
         "Without this key, the file CANNOT be decrypted.\n"
         "Note: Appending #<key> to the URL works but is less secure and not recommended.\n" +
         line;
}

// Always returns an empty string.
std::string E2EEUploadHelper::formatResumeComplete() { return ""; }

std::string E2EEUploadHelper::formatEncryptionKey(std::string_view encryptionKey) {
  // Unlike the warning, this text ends with a newline after its separator.
  return "Encryption Key: " + std::string(encryptionKey) + "\n" +
         std::string(SEPARATE_LINE_WIDTH, '=') + "\n";
}

}  // namespace qbm::e2ee
