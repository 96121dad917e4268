#pragma once
// The abstract crypto backend: the eighteen operations every backend provides, and the value
// types they exchange. Encodings: Base64 is standard with padding; EC keys in text form are
// Base64 of PKCS#8 DER (private) or SubjectPublicKeyInfo DER (public) on P-384; signatures are
// Base64 of DER (r, s); AES-GCM output is ciphertext followed by the 16-byte tag.
//
// Thread-safety: backends are stateless; every operation may run on several threads at once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "e2ee/AesGcm.h"
#include "e2ee/Bytes.h"
#include "kernel/OpenSslHandles.h"

namespace qbm::e2ee {

// An RSA public key that stays inside the backend; owns its EVP_PKEY.
class RSAPublicKey {
 public:
  explicit RSAPublicKey(kernel::PkeyPtr key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }

 private:
  kernel::PkeyPtr key_;
};

// An RSA private key that stays inside the backend; owns its EVP_PKEY. Never logged or shown.
class RSAPrivateKey {
 public:
  explicit RSAPrivateKey(kernel::PkeyPtr key) : key_(std::move(key)) {}
  EVP_PKEY* get() const { return key_.get(); }

 private:
  kernel::PkeyPtr key_;
};

struct RSAKeyPair {
  RSAPrivateKey privateKey;
  RSAPublicKey publicKey;
};

// P-384 key pair in text form.
struct KeyPairText {
  std::string privateKey;  // Base64 PKCS#8 DER
  std::string publicKey;   // Base64 SubjectPublicKeyInfo DER
};

struct AesGcmResult {
  Bytes nonce;
  Bytes ciphertext;  // followed by the 16-byte tag
};

// Either raw key bytes or a prepared cipher, for the AES-GCM operations. Borrows what it refers
// to; the referent must outlive the call.
class AesGcmKeyRef {
 public:
  AesGcmKeyRef(const AesGcm& cipher) : cipher_(&cipher) {}        // NOLINT: implicit
  AesGcmKeyRef(const Bytes& key) : key_(key) {}                   // NOLINT
  AesGcmKeyRef(std::span<const std::uint8_t> key) : key_(key) {}  // NOLINT
  const AesGcm* cipher() const { return cipher_; }
  ByteView key() const { return key_; }

 private:
  const AesGcm* cipher_ = nullptr;
  ByteView key_;
};

class CryptoBackend {
 public:
  virtual ~CryptoBackend() = default;

  virtual std::string getName() const = 0;
  virtual KeyPairText generateKeyPair() const = 0;
  virtual std::string signMessage(std::string_view message,
                                  std::string_view privateKeyB64) const = 0;
  virtual bool verifySignature(std::string_view message, std::string_view signatureB64,
                               std::string_view publicKeyB64) const = 0;
  virtual std::string encryptData(ByteView data, std::string_view keyB64) const = 0;
  virtual std::string decryptData(std::string_view encryptedB64, std::string_view keyB64) const = 0;
  virtual bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey,
                             std::string_view voucherB64,
                             std::string_view endorsementPublicKeyB64) const = 0;
  virtual std::string encryptWithPublicKey(
      ByteView data, std::string_view recipientPublicKeyB64,
      std::optional<std::string_view> devicePrivateKeyB64) const = 0;
  virtual Bytes deriveKey(ByteView keyMaterial, std::size_t length, ByteView info,
                          std::optional<ByteView> salt) const = 0;
  virtual AesGcmResult encryptAESGCM(AesGcmKeyRef key, ByteView plaintext,
                                     std::optional<ByteView> nonce,
                                     std::optional<ByteView> associatedData) const = 0;
  virtual Bytes decryptAESGCM(AesGcmKeyRef key, ByteView nonce, ByteView ciphertextWithTag,
                              std::optional<ByteView> associatedData) const = 0;
  virtual std::string derivePublicKeyFromPrivate(std::string_view privateKeyB64) const = 0;
  virtual RSAPublicKey loadRSAPublicKeyFromPEM(ByteView pem) const = 0;
  virtual Bytes encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const = 0;
  virtual AesGcm createAESGCM(ByteView key) const = 0;
  virtual RSAKeyPair generateRSAKeyPair(unsigned keySize) const = 0;
  virtual std::string serializeRSAPublicKey(const RSAPublicKey& publicKey) const = 0;
  virtual Bytes decryptRSAOAEP(const RSAPrivateKey& privateKey, ByteView ciphertext) const = 0;
};

// Bytes from the operating system's secure random source (via OpenSSL's DRBG).
Bytes secureRandomBytes(std::size_t n);

}  // namespace qbm::e2ee
