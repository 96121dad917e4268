#pragma once
// A prepared AES-GCM cipher: the key schedule is set up once and each seal/open only sets the
// nonce, so a stream of chunks under one key pays only for the encryption itself.
//
// Owns two EVP cipher contexts (one per direction). Thread-safety: every call locks an internal
// mutex, so one instance may be shared by threads that use the same key (their calls serialise);
// give each thread its own instance for parallel throughput.

#include <cstdint>
#include <memory>
#include <span>

#include "e2ee/Bytes.h"

namespace qbm::e2ee {

class AesGcm {
 public:
  // The key may be 16, 24 or 32 bytes (AES-128/192/256); raises CryptoError otherwise.
  explicit AesGcm(ByteView key);
  ~AesGcm();
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;

  // Encrypts `plaintext` into `out` (same length; may alias `plaintext`) and writes the 16-byte
  // tag. The nonce must not be empty.
  void seal(ByteView nonce, ByteView aad, std::span<const std::uint8_t> plaintext,
            std::span<std::uint8_t> out, std::span<std::uint8_t> tag) const;

  // Decrypts `ciphertext` into `out` (same length; may alias) and checks `tag`. On a mismatch
  // `out` is wiped and CryptoError is raised, so unauthenticated plaintext never escapes.
  void open(ByteView nonce, ByteView aad, std::span<const std::uint8_t> ciphertext, ByteView tag,
            std::span<std::uint8_t> out) const;

  std::size_t keySize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qbm::e2ee
