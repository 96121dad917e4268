/*
 * Seals and opens AES-GCM messages with OpenSSL. The constructor picks the cipher from the key
 * length and builds one encrypt and one decrypt context, each holding the key schedule. Each seal
 * or open then only sets that call's nonce, feeds the associated data and runs the cipher, all
 * under one mutex. Ciphertext is as long as the plaintext, and the GCM_TAG_LENGTH tag travels in a
 * separate buffer.
 */
#include "e2ee/AesGcm.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <string>

#include "e2ee/E2EEConstants.h"
#include "kernel/OpenSslHandles.h"

namespace qbm::e2ee {

struct AesGcm::State {
  std::mutex mutex;  // guards both contexts: their nonce and running state change per call
  kernel::CipherCtxPtr encrypt;
  kernel::CipherCtxPtr decrypt;
  std::size_t keySize = 0;
};

namespace {

// Maps the key length to its cipher, e.g. a 32-byte key gives AES-256-GCM; any length other than
// 16, 24 or 32 throws.
const EVP_CIPHER* cipherFor(std::size_t keySize) {
  switch (keySize) {
    case 16:
      return EVP_aes_128_gcm();
    case 24:
      return EVP_aes_192_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      throw CryptoError("Invalid AES-GCM key size: " + std::to_string(keySize) + " bytes");
  }
}

// The key is set but the IV is left null; setNonce supplies it on each call. `encrypt` is 1 for
// sealing and 0 for opening.
kernel::CipherCtxPtr makeContext(const EVP_CIPHER* cipher, ByteView key, int encrypt) {
  kernel::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), nullptr, encrypt) != 1) {
    // Empties OpenSSL's thread error queue so a stale error cannot surface in a later, unrelated
    // OpenSSL call.
    ERR_clear_error();
    throw CryptoError("AES-GCM initialisation failed");
  }
  return ctx;
}

// OpenSSL takes int lengths, so anything above INT_MAX throws instead of being truncated.
int checkedLength(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw CryptoError("AES-GCM input too large");
  return static_cast<int>(n);
}

// Sets the nonce (and its length) on a context whose key schedule is already in place.
void setNonce(EVP_CIPHER_CTX* ctx, ByteView nonce, int encrypt) {
  if (nonce.empty()) throw CryptoError("AES-GCM nonce must not be empty");
  // The IV length must be set before the IV. Re-initialising with null cipher and key keeps the
  // key schedule and restarts GCM state for a new message.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, checkedLength(nonce.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), encrypt) != 1) {
    ERR_clear_error();
    throw CryptoError("AES-GCM nonce setup failed");
  }
}

void addAad(EVP_CIPHER_CTX* ctx, ByteView aad) {
  // A null output pointer makes the update treat the input as associated data; empty data needs no
  // call.
  if (aad.empty()) return;
  int len = 0;
  if (EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), checkedLength(aad.size())) != 1) {
    ERR_clear_error();
    throw CryptoError("AES-GCM associated data failed");
  }
}

}  // namespace

AesGcm::AesGcm(ByteView key) : state_(std::make_unique<State>()) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  state_->encrypt = makeContext(cipher, key, 1);
  state_->decrypt = makeContext(cipher, key, 0);
  state_->keySize = key.size();
}

AesGcm::~AesGcm() = default;
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;

std::size_t AesGcm::keySize() const { return state_->keySize; }

void AesGcm::seal(ByteView nonce, ByteView aad, std::span<const std::uint8_t> plaintext,
                  std::span<std::uint8_t> out, std::span<std::uint8_t> tag) const {
  if (out.size() != plaintext.size() || tag.size() != GCM_TAG_LENGTH) {
    throw CryptoError("AES-GCM output buffer has the wrong size");
  }
  std::lock_guard lock(state_->mutex);
  EVP_CIPHER_CTX* ctx = state_->encrypt.get();
  setNonce(ctx, nonce, 1);
  addAad(ctx, aad);
  int len = 0;
  int finalLen = 0;
  // An empty plaintext skips the update but still yields a tag. The tag is read only after Final.
  if ((!plaintext.empty() && EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                                               checkedLength(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx, out.data() + len, &finalLen) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_LENGTH),
                          tag.data()) != 1) {
    ERR_clear_error();
    throw CryptoError("AES-GCM encryption failed");
  }
}

void AesGcm::open(ByteView nonce, ByteView aad, std::span<const std::uint8_t> ciphertext,
                  ByteView tag, std::span<std::uint8_t> out) const {
  if (out.size() != ciphertext.size())
    throw CryptoError("AES-GCM output buffer has the wrong size");
  // A tag of the wrong length is reported as an authentication failure.
  if (tag.size() != GCM_TAG_LENGTH) throw CryptoError("AES-GCM authentication failed");
  std::lock_guard lock(state_->mutex);
  EVP_CIPHER_CTX* ctx = state_->decrypt.get();
  setNonce(ctx, nonce, 0);
  addAad(ctx, aad);
  int len = 0;
  int finalLen = 0;
  std::array<std::uint8_t, GCM_TAG_LENGTH> tagCopy{};  // the ctrl call takes a non-const pointer
  std::copy(tag.data(), tag.data() + GCM_TAG_LENGTH, tagCopy.begin());
  // The expected tag must be set before Final, which performs the check.
  const bool ok =
      (ciphertext.empty() || EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(),
                                               checkedLength(ciphertext.size())) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_LENGTH),
                          tagCopy.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + len, &finalLen) == 1;
  if (!ok) {
    ERR_clear_error();
    // Wipes the output so unauthenticated plaintext is not left in the caller's buffer.
    OPENSSL_cleanse(out.data(), out.size());
    throw CryptoError("AES-GCM authentication failed");
  }
}

}  // namespace qbm::e2ee
