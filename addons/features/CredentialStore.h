#pragma once
// The ".credential" file: what a logged-in device needs to talk to the service again (its key
// pair, the account identifier, the service key, the e-mail address). The private parts are
// sealed with AES-256-GCM under a key derived (HKDF-SHA-256) from the raw device identifier and
// the e-mail address; the e-mail address and the service key stay readable.
//
// Load failures are logged and answered with nothing; file-system errors while writing or
// deleting are thrown.
//
// Thread-safety: none; one login or key update at a time, as the account code uses it.

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "e2ee/CryptoInterface.h"

namespace qbm::addons::features {

inline constexpr const char* CREDENTIAL_FILE_NAME = ".credential";
inline constexpr int CREDENTIAL_VERSION = 1;
inline constexpr const char* CREDENTIAL_KEY_INFO = "quillbeam-credential-store";

class CredentialStore {
 public:
  // When `storagePath` names an existing regular file, that is the credential file. Otherwise
  // the directory is `storageDir` (or the directory part of `storagePath`), created when
  // missing, and the file is ".credential" inside it.
  CredentialStore(std::shared_ptr<const e2ee::CryptoInterface> crypto,
                  std::optional<std::filesystem::path> storageDir,
                  std::optional<std::filesystem::path> storagePath = std::nullopt);

  const std::filesystem::path& storageDir() const { return storageDir_; }
  const std::filesystem::path& credentialFile() const { return credentialFile_; }

  // Seals the record and replaces the file (0600, through a temporary file and a rename).
  // False (logged) when sealing fails.
  bool saveCredentials(const std::string& deviceId, const std::string& publicDeviceId,
                       const std::string& email, const std::string& clientPrivateKey,
                       const std::string& clientPublicKey, const std::string& serialNumber,
                       const std::string& serverPublicKey);
  // The record with "serverPublicKey" added, or nothing (logged).
  std::optional<nlohmann::json> loadCredentials(const std::string& deviceId,
                                                const std::string& email) const;
  bool deleteCredentials();
  bool hasCredentials() const;
  // {"email", "serverPublicKey", "version", "hasCredentials", "filePath"} without decrypting, or
  // nothing when the file is absent or not a JSON object.
  std::optional<nlohmann::json> getCredentialInfo() const;
  // Replaces only "serverPublicKey" once the caller proved it can decrypt the file.
  bool updateServerPublicKey(const std::string& deviceId, const std::string& email,
                             const std::string& newServerPublicKey);

 private:
  e2ee::Bytes deriveSecretKey(const std::string& deviceId, const std::string& email) const;
  // The outer object, or nothing when absent or not a JSON object (logged).
  std::optional<nlohmann::ordered_json> readOuter() const;
  void writeOuter(const nlohmann::ordered_json& outer) const;

  std::shared_ptr<const e2ee::CryptoInterface> crypto_;
  std::filesystem::path storageDir_;
  std::filesystem::path credentialFile_;
};

// "2025-03-01T10:20:30.123456+00:00"; the fraction is left out when it is zero.
std::string isoUtcTimestamp(std::chrono::system_clock::time_point when);

}  // namespace qbm::addons::features
