/*
 * Wraps one CryptoBackend chosen at construction and forwards each of its eighteen operations with
 * the same arguments, adding defaults for the optional ones. Construction either stores a non-null
 * backend or raises. The unique_ptr member makes the class movable but not copyable.
 */
#pragma once
// The façade for every cryptographic operation of the program. It picks a backend once, at
// construction, and forwards each call to it unchanged. Cheap to create; each user makes its own.
//
// Owns its backend. Thread-safety: stateless after construction; safe from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "e2ee/CryptoBackend.h"

namespace qbm::e2ee {

class CryptoInterface {
 public:
  // Backends in order of preference; `preferred` (a backend name) is tried first when given.
  // Raises CryptoError "No crypto backend available" when none can be created.
  explicit CryptoInterface(std::optional<std::string> preferred = std::nullopt);

  // getBackendName and getName return the same value; with CryptographyBackend both give
  // "cryptography".
  std::string getBackendName() const { return backend_->getName(); }
  // Refers to the owned backend, so it must not outlive the CryptoInterface that holds it.
  const CryptoBackend& backend() const { return *backend_; }

  std::string getName() const { return backend_->getName(); }
  KeyPairText generateKeyPair() const { return backend_->generateKeyPair(); }
  std::string signMessage(std::string_view message, std::string_view privateKeyB64) const {
    return backend_->signMessage(message, privateKeyB64);
  }
  bool verifySignature(std::string_view message, std::string_view signatureB64,
                       std::string_view publicKeyB64) const {
    return backend_->verifySignature(message, signatureB64, publicKeyB64);
  }
  std::string encryptData(ByteView data, std::string_view keyB64) const {
    return backend_->encryptData(data, keyB64);
  }
  std::string decryptData(std::string_view encryptedB64, std::string_view keyB64) const {
    return backend_->decryptData(encryptedB64, keyB64);
  }
  bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey,
                     std::string_view voucherB64, std::string_view endorsementPublicKeyB64) const {
    return backend_->verifyVoucher(sessionToken, serverPublicKey, voucherB64,
                                   endorsementPublicKeyB64);
  }
  // The device key may be left out; the backend then receives std::nullopt.
  std::string encryptWithPublicKey(
      ByteView data, std::string_view recipientPublicKeyB64,
      std::optional<std::string_view> devicePrivateKeyB64 = std::nullopt) const {
    return backend_->encryptWithPublicKey(data, recipientPublicKeyB64, devicePrivateKeyB64);
  }
  // The defaults give 32 bytes, empty info and no salt. CryptographyBackend then salts with 32
  // zero bytes and refuses a length of 0 or anything above 8160.
  Bytes deriveKey(ByteView keyMaterial, std::size_t length = 32, ByteView info = {},
                  std::optional<ByteView> salt = std::nullopt) const {
    return backend_->deriveKey(keyMaterial, length, info, salt);
  }
  // Without a nonce, the backend draws a random one and returns it in the result. Without
  // associated data, nothing extra is authenticated.
  AesGcmResult encryptAESGCM(AesGcmKeyRef key, ByteView plaintext,
                             std::optional<ByteView> nonce = std::nullopt,
                             std::optional<ByteView> associatedData = std::nullopt) const {
    return backend_->encryptAESGCM(key, plaintext, nonce, associatedData);
  }
  // ciphertextWithTag must be the ciphertext followed by the tag, in the layout encryptAESGCM
  // returns.
  Bytes decryptAESGCM(AesGcmKeyRef key, ByteView nonce, ByteView ciphertextWithTag,
                      std::optional<ByteView> associatedData = std::nullopt) const {
    return backend_->decryptAESGCM(key, nonce, ciphertextWithTag, associatedData);
  }
  std::string derivePublicKeyFromPrivate(std::string_view privateKeyB64) const {
    return backend_->derivePublicKeyFromPrivate(privateKeyB64);
  }
  RSAPublicKey loadRSAPublicKeyFromPEM(ByteView pem) const {
    return backend_->loadRSAPublicKeyFromPEM(pem);
  }
  Bytes encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const {
    return backend_->encryptRSAOAEP(publicKey, plaintext);
  }
  AesGcm createAESGCM(ByteView key) const { return backend_->createAESGCM(key); }
  // 2048 is the smallest size CryptographyBackend accepts.
  RSAKeyPair generateRSAKeyPair(unsigned keySize = 2048) const {
    return backend_->generateRSAKeyPair(keySize);
  }
  std::string serializeRSAPublicKey(const RSAPublicKey& publicKey) const {
    return backend_->serializeRSAPublicKey(publicKey);
  }
  Bytes decryptRSAOAEP(const RSAPrivateKey& privateKey, ByteView ciphertext) const {
    return backend_->decryptRSAOAEP(privateKey, ciphertext);
  }

 private:
  std::unique_ptr<CryptoBackend> backend_;
};

}  // namespace qbm::e2ee
