/*
 * Generates, converts and checks the service's P-384 keys and signatures with OpenSSL, and
 * provides SHA-256, unkeyed BLAKE2b, HMAC and random-hex helpers. Every private key enters as PEM
 * through readPrivatePem and every public key as Base64 DER SubjectPublicKeyInfo, and both are
 * rejected unless their group is secp384r1. signEcdsaP384Raw and signatureIdentity both take the
 * DER signature apart into fixed 48-byte r and s halves. eciesOpen combines ECDH, the e2ee HKDF
 * and AES-GCM to open a payload sealed to the service key. Every failure raises e2ee::CryptoError,
 * except a signature that does not verify, which gives false.
 */
#include "tools/service/ServiceCrypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <memory>

#include "e2ee/CryptoInterface.h"
#include "e2ee/E2EEConstants.h"
#include "kernel/OpenSslHandles.h"

namespace qbm::service {
namespace {

using e2ee::CryptoError;
using kernel::BioPtr;
using kernel::PkeyPtr;

// Reads the curve name from the key's "group" parameter; a key without that parameter, such as a
// non-EC key, makes the call fail and gives false rather than raising.
bool isP384(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t length = 0;
  return EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof(group), &length) == 1 &&
         std::string_view(group, length) == "secp384r1";
}

PkeyPtr readPrivatePem(std::string_view pem) {
  // The BIO reads `pem` in place, so `pem` must outlive the BIO, which is freed on return. A
  // failed allocation gives a null BIO, which the next line turns into a null key and so into the
  // exception.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key || !isP384(key.get())) throw CryptoError("not a P-384 private key");
  return key;
}

}  // namespace

std::string generateP384KeyPem() {
  PkeyPtr key(EVP_EC_gen("P-384"));
  if (!key) throw CryptoError("P-384 key generation failed");
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A null cipher and passphrase write the key as unencrypted PKCS#8.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    throw CryptoError("cannot encode the key");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(length));
  // The copy in `pem` is the only one returned; wiping the BIO's buffer keeps the private key
  // bytes from lingering in freed memory.
  OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  return pem;
}

std::string publicKeyOfPem(std::string_view privateKeyPem) {
  const PkeyPtr key = readPrivatePem(privateKeyPem);
  unsigned char* der = nullptr;
  // With `der` null, i2d_PUBKEY allocates the output itself, which is why it is released with
  // OPENSSL_free after encoding.
  const int length = i2d_PUBKEY(key.get(), &der);
  if (length <= 0) throw CryptoError("cannot encode the public key");
  const std::string result =
      e2ee::base64Encode(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_free(der);
  return result;
}

std::string sha256Hex(e2ee::ByteView bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return e2ee::toHex(std::span<const std::uint8_t>(digest));
}

std::string blake2b512Hex(e2ee::ByteView bytes) {
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), bytes.data(), bytes.size(), nullptr, 0);
  return e2ee::toHex(std::span<const std::uint8_t>(digest));
}

bool verifyEcdsaSha256(std::string_view publicKeyBase64, std::string_view message,
                       e2ee::ByteView derSignature) {
  return verifyEcdsa(publicKeyBase64, message, derSignature, Digest::Sha256);
}

bool verifyEcdsa(std::string_view publicKeyBase64, e2ee::ByteView message,
                 e2ee::ByteView derSignature, Digest digest) {
  const e2ee::Bytes der = e2ee::base64Decode(publicKeyBase64);
  const unsigned char* cursor = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())));
  // The cursor must have consumed every decoded byte, so a valid key followed by trailing bytes is
  // rejected as not a key.
  if (!key || cursor != der.data() + der.size() || !isP384(key.get())) {
    throw CryptoError("not a P-384 public key");
  }
  kernel::MdCtxPtr context(EVP_MD_CTX_new());
  // Any digest other than Sha256 selects SHA-384.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr,
                                       digest == Digest::Sha256 ? EVP_sha256() : EVP_sha384(),
                                       nullptr, key.get()) != 1) {
    throw CryptoError("cannot set up the verification");
  }
  // Only a result of 1 counts as verified; a mismatch and a malformed signature (0 or negative)
  // both give false without raising.
  return EVP_DigestVerify(context.get(), derSignature.data(), derSignature.size(), message.data(),
                          message.size()) == 1;
}

std::string signatureIdentity(e2ee::ByteView derSignature) {
  const unsigned char* cursor = derSignature.data();
  kernel::EcdsaSigPtr signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derSignature.size())));
  // As with keys, bytes after the DER structure make the input invalid.
  if (!signature || cursor != derSignature.data() + derSignature.size()) {
    throw CryptoError("not a DER ECDSA signature");
  }
  // Strict DER only: re-encoding must give the same bytes.
  unsigned char* again = nullptr;
  const int length = i2d_ECDSA_SIG(signature.get(), &again);
  const bool canonical = length == static_cast<int>(derSignature.size()) &&
                         std::equal(again, again + length, derSignature.data());
  OPENSSL_free(again);
  if (!canonical) throw CryptoError("not a DER ECDSA signature");

  kernel::EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_secp384r1));
  // The DER is parsed into its own copy of `s`, so the low-s value is taken from BN_dup and the
  // parsed signature is left unchanged.
  kernel::BignumPtr lowS(BN_dup(ECDSA_SIG_get0_s(signature.get())));
  kernel::BignumPtr flipped(BN_new());
  const BIGNUM* order = group ? EC_GROUP_get0_order(group.get()) : nullptr;
  if (!order || !lowS || !flipped || BN_sub(flipped.get(), order, lowS.get()) != 1) {
    throw CryptoError("cannot normalise the signature");
  }
  // Keeps the smaller of s and n - s. With s = n - 5, for example, `flipped` is 5, which is
  // smaller, so both encodings (r, 5) and (r, n - 5) hash the same 96 bytes.
  if (BN_cmp(flipped.get(), lowS.get()) < 0) std::swap(lowS, flipped);
  // r in bytes 0 to 47 and the normalised s in bytes 48 to 95, each big-endian and zero-padded to
  // 48, so that the hash input has one fixed layout.
  std::array<std::uint8_t, 96> parts{};
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), parts.data(), 48) != 48 ||
      BN_bn2binpad(lowS.get(), parts.data() + 48, 48) != 48) {
    throw CryptoError("signature values out of range");
  }
  return sha256Hex(std::span<const std::uint8_t>(parts));
}

std::string randomHex(std::size_t count) {
  // `count` random bytes give 2 × count hex characters; for example 16 bytes become 32 characters.
  e2ee::Bytes bytes(count);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw CryptoError("secure random source failed");
  }
  return e2ee::toHex(bytes);
}

std::string hmacSha256Hex(e2ee::ByteView key, e2ee::ByteView message) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> mac{};
  unsigned int length = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(),
           mac.data(), &length) == nullptr) {
    throw CryptoError("HMAC failed");
  }
  return e2ee::toHex(std::span<const std::uint8_t>(mac));
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Only the content comparison runs in constant time; texts of different lengths return false at
  // once.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

e2ee::Bytes signEcdsaDer(std::string_view privateKeyPem, e2ee::ByteView message, Digest digest) {
  const PkeyPtr key = readPrivatePem(privateKeyPem);
  kernel::MdCtxPtr context(EVP_MD_CTX_new());
  const EVP_MD* md = digest == Digest::Sha256 ? EVP_sha256() : EVP_sha384();
  std::size_t length = 0;
  // The first EVP_DigestSign call has a null output, so it only reports the largest signature
  // length for this key.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, md, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()) != 1) {
    throw CryptoError("cannot set up the signature");
  }
  e2ee::Bytes signature(length);
  if (EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
      1) {
    throw CryptoError("signing failed");
  }
  // A DER ECDSA signature can be shorter than that bound, because r and s lose leading zero bytes,
  // so the vector is cut to the length actually written.
  signature.resize(length);
  return signature;
}

e2ee::Bytes signEcdsaP384Raw(std::string_view privateKeyPem, e2ee::ByteView message,
                             Digest digest) {
  const e2ee::Bytes der = signEcdsaDer(privateKeyPem, message, digest);
  const unsigned char* cursor = der.data();
  kernel::EcdsaSigPtr signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size())));
  e2ee::Bytes raw(96);
  // Each half is zero-padded to 48 bytes, so the raw form is always 96 bytes however long the DER
  // integers were.
  if (!signature || BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), raw.data(), 48) != 48 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), raw.data() + 48, 48) != 48) {
    throw CryptoError("cannot convert the signature");
  }
  return raw;
}

e2ee::Bytes compressedPublicKeyOfPem(std::string_view privateKeyPem) {
  const PkeyPtr key = readPrivatePem(privateKeyPem);
  // The uncompressed point 04 || x || y becomes (02 + parity of y) || x.
  std::array<std::uint8_t, 97> point{};
  std::size_t length = 0;
  // A P-384 uncompressed point is 97 bytes: the 0x04 prefix, then 48 bytes of x, then 48 of y. Any
  // other length or prefix is refused.
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                      point.size(), &length) != 1 ||
      length != point.size() || point[0] != 0x04) {
    throw CryptoError("cannot encode the compressed public key");
  }
  e2ee::Bytes compressed(point.begin(), point.begin() + 49);
  // Byte 96 is the last byte of y, so its low bit is the parity of y: 0x02 for even y, 0x03 for
  // odd. Bytes 1 to 48 (x) are kept as they are.
  compressed[0] = static_cast<std::uint8_t>(0x02 | (point[96] & 1));
  return compressed;
}

e2ee::Bytes eciesOpen(std::string_view privateKeyPem, std::string_view sealedBase64) {
  const e2ee::Bytes sealed = e2ee::base64Decode(sealedBase64);
  const unsigned char* cursor = sealed.data();
  PkeyPtr ephemeral(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(sealed.size())));
  if (!ephemeral || !isP384(ephemeral.get())) throw CryptoError("no P-384 ephemeral key");
  // The ephemeral key's DER length is not fixed, so it is measured by how far d2i_PUBKEY advanced
  // the cursor; the nonce starts right after it.
  const auto keyLength = static_cast<std::size_t>(cursor - sealed.data());
  // Requires room for at least the nonce and the tag after the key, so an empty ciphertext is the
  // shortest input accepted.
  if (sealed.size() < keyLength + e2ee::GCM_NONCE_LENGTH + e2ee::GCM_TAG_LENGTH) {
    throw CryptoError("sealed payload too short");
  }
  const PkeyPtr own = readPrivatePem(privateKeyPem);
  kernel::PkeyCtxPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::size_t secretLength = 0;
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
      EVP_PKEY_derive_set_peer(context.get(), ephemeral.get()) != 1 ||
      EVP_PKEY_derive(context.get(), nullptr, &secretLength) != 1) {
    throw CryptoError("ECDH failed");
  }
  e2ee::Bytes secret(secretLength);
  if (EVP_PKEY_derive(context.get(), secret.data(), &secretLength) != 1) {
    throw CryptoError("ECDH failed");
  }
  secret.resize(secretLength);
  const e2ee::CryptoInterface crypto;
  // Derives a 32-byte AES-256 key from the shared secret with ECIES_INFO and no salt. The raw
  // secret is wiped as soon as the key exists.
  e2ee::Bytes key = crypto.deriveKey(secret, 32, e2ee::ECIES_INFO, std::nullopt);
  OPENSSL_cleanse(secret.data(), secret.size());
  const auto nonce =
      std::span<const std::uint8_t>(sealed).subspan(keyLength, e2ee::GCM_NONCE_LENGTH);
  const auto body =
      std::span<const std::uint8_t>(sealed).subspan(keyLength + e2ee::GCM_NONCE_LENGTH);
  try {
    e2ee::Bytes plain = crypto.decryptAESGCM(key, nonce, body, std::nullopt);
    OPENSSL_cleanse(key.data(), key.size());
    return plain;
  } catch (...) {
    OPENSSL_cleanse(key.data(), key.size());
    throw;
  }
}

}  // namespace qbm::service
