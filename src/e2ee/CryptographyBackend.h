/*
 * Declares the concrete, final implementation of the CryptoBackend interface, overriding each of
 * its operations. Keys, signatures and ciphertexts cross the string-based methods as Base64 text,
 * while the AES-GCM, RSA and key-derivation methods work on raw bytes and RSA key objects. Callers
 * reach it through the base interface, so every signature here must match the base exactly.
 */
#pragma once
// The OpenSSL backend: every operation through OpenSSL 3's EVP interfaces.
//
// Owns nothing between calls. Thread-safety: stateless; safe from any number of threads.

#include "e2ee/CryptoBackend.h"

namespace qbm::e2ee {

class CryptographyBackend final : public CryptoBackend {
 public:
  std::string getName() const override;
  KeyPairText generateKeyPair() const override;
  std::string signMessage(std::string_view message, std::string_view privateKeyB64) const override;
  bool verifySignature(std::string_view message, std::string_view signatureB64,
                       std::string_view publicKeyB64) const override;
  std::string encryptData(ByteView data, std::string_view keyB64) const override;
  std::string decryptData(std::string_view encryptedB64, std::string_view keyB64) const override;
  bool verifyVoucher(std::string_view sessionToken, std::string_view serverPublicKey,
                     std::string_view voucherB64,
                     std::string_view endorsementPublicKeyB64) const override;
  // The device private key is optional, so the same call covers encryption with or without a
  // sender key.
  std::string encryptWithPublicKey(
      ByteView data, std::string_view recipientPublicKeyB64,
      std::optional<std::string_view> devicePrivateKeyB64) const override;
  Bytes deriveKey(ByteView keyMaterial, std::size_t length, ByteView info,
                  std::optional<ByteView> salt) const override;
  // The nonce and associated data are optional.
  AesGcmResult encryptAESGCM(AesGcmKeyRef key, ByteView plaintext, std::optional<ByteView> nonce,
                             std::optional<ByteView> associatedData) const override;
  // The tag is expected inside ciphertextWithTag rather than as a separate argument.
  Bytes decryptAESGCM(AesGcmKeyRef key, ByteView nonce, ByteView ciphertextWithTag,
                      std::optional<ByteView> associatedData) const override;
  std::string derivePublicKeyFromPrivate(std::string_view privateKeyB64) const override;
  RSAPublicKey loadRSAPublicKeyFromPEM(ByteView pem) const override;
  Bytes encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const override;
  AesGcm createAESGCM(ByteView key) const override;
  RSAKeyPair generateRSAKeyPair(unsigned keySize) const override;
  std::string serializeRSAPublicKey(const RSAPublicKey& publicKey) const override;
  Bytes decryptRSAOAEP(const RSAPrivateKey& privateKey, ByteView ciphertext) const override;
};

}  // namespace qbm::e2ee
