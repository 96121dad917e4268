/*
 * Stores a device's login record in one JSON file: the private record (key pair, public device
 * identifier, serial number, creation time) is serialised, sealed with AES-GCM under a 32-byte key
 * derived from the raw device identifier and e-mail address, and kept as base64 next to the
 * readable nonce, e-mail address, service key and version. Loading checks members, version and
 * e-mail address before deriving the key and decrypting, then adds the outer service key to the
 * record. Updating the service key first proves the file decrypts with the given identifiers, then
 * rewrites only that outer member.
 */
#include "addons/features/CredentialStore.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <fstream>
#include <sstream>

#include "kernel/Logging.h"
#include "kernel/PrivateFile.h"

namespace qbm::addons::features {
namespace {

namespace fs = std::filesystem;

kernel::Logger logger() { return kernel::getLogger("CredentialStore"); }

// Wipes derived key bytes when the scope ends.
struct WipeOnExit {
  // Held by reference and wiped in place when the scope ends, including when an exception leaves
  // it.
  e2ee::Bytes& bytes;
  ~WipeOnExit() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Checks presence only; wrong member types surface later, when get<std::string> throws inside the
// decryption block.
bool hasAll(const nlohmann::json& object, std::initializer_list<const char*> members) {
  for (const char* member : members) {
    if (!object.contains(member)) return false;
  }
  return true;
}

}  // namespace

std::string isoUtcTimestamp(std::chrono::system_clock::time_point when) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count();
  // Floors toward negative infinity: micros = -1500000 gives seconds -1 - 1 = -2 and fraction
  // (-500000 + 1000000) % 1000000 = 500000, so the text ends ".500000+00:00".
  const auto seconds = std::chrono::system_clock::time_point(std::chrono::seconds(
      micros / 1000000 - (micros % 1000000 < 0 ? 1 : 0)));
  const long fraction = static_cast<long>(((micros % 1000000) + 1000000) % 1000000);
  std::string text = fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)));
  if (fraction != 0) text += fmt::format(".{:06d}", fraction);
  return text + "+00:00";
}

CredentialStore::CredentialStore(std::shared_ptr<const e2ee::CryptoInterface> crypto,
                                 std::optional<fs::path> storageDir,
                                 std::optional<fs::path> storagePath)
    : crypto_(std::move(crypto)) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path fall through to the directory rules
  // instead of throwing.
  if (storagePath && fs::is_regular_file(*storagePath, ec)) {
    credentialFile_ = *storagePath;
    storageDir_ = storagePath->parent_path();
    return;
  }
  if (storageDir) {
    storageDir_ = *storageDir;
  } else if (storagePath) {
    storageDir_ = storagePath->parent_path();
  } else {
    storageDir_ = fs::current_path();
  }
  // This overload throws when the directory cannot be created.
  fs::create_directories(storageDir_);
  credentialFile_ = storageDir_ / CREDENTIAL_FILE_NAME;
}

e2ee::Bytes CredentialStore::deriveSecretKey(const std::string& deviceId,
                                             const std::string& email) const {
  // Derives a 32-byte AES-256 key from the device identifier followed by the e-mail address, then
  // wipes the joined copy.
  std::string material = deviceId + email;
  e2ee::Bytes key = crypto_->deriveKey(material, 32, std::string_view(CREDENTIAL_KEY_INFO));
  OPENSSL_cleanse(material.data(), material.size());
  return key;
}

bool CredentialStore::saveCredentials(const std::string& deviceId,
                                      const std::string& publicDeviceId, const std::string& email,
                                      const std::string& clientPrivateKey,
                                      const std::string& clientPublicKey,
                                      const std::string& serialNumber,
                                      const std::string& serverPublicKey) {
  nlohmann::ordered_json record;
  record["clientPrivateKey"] = clientPrivateKey;
  record["clientPublicKey"] = clientPublicKey;
  // Only the public identifier is stored; the raw one is needed again to derive the key and never
  // enters the record.
  record["deviceId"] = publicDeviceId;
  record["serialNumber"] = serialNumber;
  record["createdAt"] = isoUtcTimestamp(std::chrono::system_clock::now());
  // Compact output with non-ASCII characters escaped.
  std::string plaintext = record.dump(-1, ' ', true);

  e2ee::Bytes key = deriveSecretKey(deviceId, email);
  WipeOnExit wipeKey{key};
  e2ee::AesGcmResult sealed;
  // A CryptoError leaves `sealed` default-constructed; the empty ciphertext or nonce check below
  // turns that into a logged false.
  try {
    sealed = crypto_->encryptAESGCM(key, plaintext);
  } catch (const e2ee::CryptoError&) {
  }
  // Wiped on both the success and the failure path.
  OPENSSL_cleanse(plaintext.data(), plaintext.size());
  if (sealed.ciphertext.empty() || sealed.nonce.empty()) {
    logger()->error("[CREDENTIAL] [ERROR] AES-GCM encryption failed");
    return false;
  }

  nlohmann::ordered_json outer;
  outer["nonce"] = e2ee::base64Encode(sealed.nonce);
  outer["serverPublicKey"] = serverPublicKey;
  outer["email"] = email;
  outer["ciphertext"] = e2ee::base64Encode(sealed.ciphertext);
  outer["version"] = CREDENTIAL_VERSION;
  // File-system errors while writing propagate as exceptions; only sealing failure answers false.
  writeOuter(outer);
  logger()->info("[CREDENTIAL] Credentials saved to {}", credentialFile_.string());
  return true;
}

std::optional<nlohmann::ordered_json> CredentialStore::readOuter() const {
  std::ifstream in(credentialFile_, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  // Parsed without exceptions: malformed text becomes a discarded value, logged and answered with
  // nothing.
  auto outer = nlohmann::ordered_json::parse(text.str(), nullptr, false);
  if (outer.is_discarded() || !outer.is_object()) {
    logger()->error("[CREDENTIAL] [ERROR] Invalid credential file format");
    return std::nullopt;
  }
  return outer;
}

void CredentialStore::writeOuter(const nlohmann::ordered_json& outer) const {
  fs::create_directories(storageDir_);
  // Indented two spaces and written with owner-only permissions through a temporary file and
  // rename.
  kernel::writePrivateFileAtomically(credentialFile_, outer.dump(2, ' ', true));
}

std::optional<nlohmann::json> CredentialStore::loadCredentials(const std::string& deviceId,
                                                               const std::string& email) const {
  if (!hasCredentials()) {
    logger()->error("[CREDENTIAL] No credential file found");
    return std::nullopt;
  }
  auto outer = readOuter();
  if (!outer) return std::nullopt;
  if (!hasAll(*outer, {"nonce", "serverPublicKey", "email", "ciphertext", "version"})) {
    logger()->error("[CREDENTIAL] [ERROR] Invalid credential file format");
    return std::nullopt;
  }
  // Compares JSON with an integer, so a version stored as a string such as "1" is refused.
  if ((*outer)["version"] != CREDENTIAL_VERSION) {
    logger()->error("[CREDENTIAL] [ERROR] Unsupported credential file version: {}",
                    (*outer)["version"].dump());
    return std::nullopt;
  }
  // Refused before any key derivation, so a file for another account is never decrypted.
  if ((*outer)["email"] != email) {
    logger()->error("[CREDENTIAL] [ERROR] Email mismatch - credential file is for different email");
    return std::nullopt;
  }
  e2ee::Bytes plaintext;
  try {
    e2ee::Bytes key = deriveSecretKey(deviceId, email);
    WipeOnExit wipeKey{key};
    const e2ee::Bytes nonce = e2ee::base64Decode((*outer)["nonce"].get<std::string>());
    const e2ee::Bytes sealed = e2ee::base64Decode((*outer)["ciphertext"].get<std::string>());
    plaintext = crypto_->decryptAESGCM(key, nonce, sealed);
  } catch (const std::exception&) {
    logger()->error("[CREDENTIAL] [ERROR] AES-GCM decryption failed");
    return std::nullopt;
  }
  WipeOnExit wipePlaintext{plaintext};
  auto record = nlohmann::json::parse(plaintext.begin(), plaintext.end(), nullptr, false);
  if (record.is_discarded() || !record.is_object() ||
      !hasAll(record, {"clientPrivateKey", "clientPublicKey", "deviceId", "serialNumber",
                       "createdAt"})) {
    logger()->error("[CREDENTIAL] [ERROR] Invalid credential data format");
    return std::nullopt;
  }
  // Added from the outer object so callers find every credential in one record.
  record["serverPublicKey"] = (*outer)["serverPublicKey"];
  return record;
}

bool CredentialStore::deleteCredentials() {
  // A missing file is not an error; other file-system failures throw, so the answer is always
  // true.
  fs::remove(credentialFile_);
  return true;
}

bool CredentialStore::hasCredentials() const {
  std::error_code ec;
  // Any error while checking counts as no file.
  return fs::exists(credentialFile_, ec);
}

std::optional<nlohmann::json> CredentialStore::getCredentialInfo() const {
  if (!hasCredentials()) return std::nullopt;
  auto outer = readOuter();
  if (!outer) return std::nullopt;
  // Members missing from the outer object come back as null rather than failing.
  return nlohmann::json{{"email", outer->value("email", nlohmann::ordered_json())},
                        {"serverPublicKey", outer->value("serverPublicKey", nlohmann::ordered_json())},
                        {"version", outer->value("version", nlohmann::ordered_json())},
                        {"hasCredentials", true},
                        {"filePath", credentialFile_.string()}};
}

bool CredentialStore::updateServerPublicKey(const std::string& deviceId, const std::string& email,
                                            const std::string& newServerPublicKey) {
  if (!hasCredentials()) {
    logger()->error("[CREDENTIAL] [ERROR] No credential file found");
    return false;
  }
  auto outer = readOuter();
  if (!outer) return false;
  // Checked before decrypting so a mismatched account is reported as such.
  if (!outer->contains("email") || (*outer)["email"] != email) {
    logger()->error("[CREDENTIAL] [ERROR] Email mismatch during server key update");
    return false;
  }
  // Decrypting proves the caller holds the right device identifier and e-mail address; the decoded
  // record itself is discarded.
  if (!loadCredentials(deviceId, email)) {
    logger()->error("[CREDENTIAL] [ERROR] Cannot decrypt credentials - invalid deviceId/email");
    return false;
  }
  (*outer)["serverPublicKey"] = newServerPublicKey;
  // Nonce and ciphertext are written back unchanged, so the sealed record stays readable with the
  // same key.
  writeOuter(*outer);
  return true;
}

}  // namespace qbm::addons::features
