/*
 * Implements each CryptoBackend operation on OpenSSL's EVP interfaces. EC keys travel as Base64
 * DER; each call decodes them, checks they are P-384 and uses them, so no state is kept between
 * calls. RSA keys stay as owned EVP_PKEY objects. Shared helpers decode and encode keys, turn
 * OpenSSL errors into CryptoError through fail(), and check that lengths fit OpenSSL's int
 * parameters. Hybrid encryption chains ECDH, deriveKey and encryptAESGCM, and the AES-GCM
 * operations hand the cipher work to AesGcm. Temporary secrets such as DER private keys, shared
 * secrets and derived or CBC keys are cleansed after use.
 */
#include "e2ee/CryptographyBackend.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>

#include "e2ee/E2EEConstants.h"
#include "kernel/Logging.h"

namespace qbm::e2ee {
namespace {

// OpenSSL's name for P-384. requireP384 compares key group names against it, and generateP384
// creates keys on it.
constexpr const char* kCurve = "secp384r1";
// AES-256-CBC takes a 32-byte key and a 16-byte block, which is also the IV length.
constexpr std::size_t kCbcKeyLength = 32;
constexpr std::size_t kCbcBlock = 16;

// Raises CryptoError with `what` and OpenSSL's first queued reason, and empties the queue.
[[noreturn]] void fail(const std::string& what) {
  // ERR_get_error returns the oldest queued error. Clearing the rest stops a later failure from
  // reporting stale entries.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) throw CryptoError(what);
  char reason[256];
  ERR_error_string_n(code, reason, sizeof reason);
  throw CryptoError(what + ": " + reason);
}

// Many OpenSSL calls take int lengths. Anything above INT_MAX raises here instead of being
// narrowed.
int intLength(std::size_t n) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw CryptoError("Input too large");
  return static_cast<int>(n);
}

void requireP384(EVP_PKEY* key, const char* which) {
  char group[64] = {};
  std::size_t len = 0;
  // The key must be EC and its group name must read exactly secp384r1. A non-EC key and a failed
  // lookup give the same error.
  if (!EVP_PKEY_is_a(key, "EC") ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
          1 ||
      std::string_view(group, len) != kCurve) {
    ERR_clear_error();
    throw CryptoError(std::string(which) + " is not a P-384 key");
  }
}

kernel::PkeyPtr decodePrivateKey(std::string_view privateKeyB64) {
  const Bytes der = base64Decode(privateKeyB64);
  const unsigned char* p = der.data();
  // d2i advances p past what it parsed, so requiring p to reach the end rejects trailing bytes
  // after the DER structure.
  kernel::PkeyPtr key(d2i_AutoPrivateKey(nullptr, &p, intLength(der.size())));
  if (!key || p != der.data() + der.size()) fail("Invalid private key");
  requireP384(key.get(), "Private key");
  return key;
}

kernel::PkeyPtr decodePublicKey(std::string_view publicKeyB64) {
  const Bytes der = base64Decode(publicKeyB64);
  const unsigned char* p = der.data();
  kernel::PkeyPtr key(d2i_PUBKEY(nullptr, &p, intLength(der.size())));
  if (!key || p != der.data() + der.size()) fail("Invalid public key");
  requireP384(key.get(), "Public key");
  return key;
}

Bytes encodePublicKeyDer(EVP_PKEY* key) {
  // Works in two passes: a null output asks for the length, then the second call must write
  // exactly that many bytes.
  const int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) fail("Public key encoding failed");
  Bytes der(static_cast<std::size_t>(len));
  unsigned char* p = der.data();
  if (i2d_PUBKEY(key, &p) != len) fail("Public key encoding failed");
  return der;
}

Bytes bioContents(BIO* bio) {
  char* data = nullptr;
  // Copies the BIO's buffer, so the result does not depend on the BIO staying alive.
  const long len = BIO_get_mem_data(bio, &data);
  if (len < 0) fail("Reading memory BIO failed");
  return Bytes(data, data + len);
}

kernel::BioPtr memoryBio() {
  kernel::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO allocation failed");
  return bio;
}

std::string encodePrivateKeyB64(EVP_PKEY* key) {
  kernel::BioPtr bio = memoryBio();
  // A null cipher and null password give unencrypted PKCS#8 DER. The DER copy is cleansed once the
  // Base64 is made, but the returned text still holds the key.
  if (i2d_PKCS8PrivateKey_bio(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("Private key encoding failed");
  }
  Bytes der = bioContents(bio.get());
  std::string text = base64Encode(der);
  OPENSSL_cleanse(der.data(), der.size());
  return text;
}

kernel::PkeyPtr generateP384() {
  kernel::PkeyPtr key(EVP_EC_gen(kCurve));
  if (!key) fail("EC key generation failed");
  return key;
}

Bytes sha256(ByteView data) {
  // Sized for the largest digest, then cut to the 32 bytes SHA-256 writes.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
    fail("SHA-256 failed");
  }
  digest.resize(len);
  return digest;
}

// ECDSA-SHA256 verification: 1 verified, 0 not verified; a malformed signature raises.
int ecdsaVerify(EVP_PKEY* key, ByteView message, ByteView signature) {
  kernel::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    fail("Signature verification setup failed");
  }
  // EVP_DigestVerify returns 1 on a match, 0 on a mismatch and a negative value on errors. The
  // queue is cleared on the 0 path so no entry outlives the call.
  const int rc = EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                                  message.size());
  if (rc < 0) fail("Malformed signature");
  ERR_clear_error();
  return rc;
}

// Sets OAEP with SHA-256 as hash and MGF1 hash, no label.
void setOaep(EVP_PKEY_CTX* ctx) {
  // Must be called after EVP_PKEY_encrypt_init or EVP_PKEY_decrypt_init, because the padding is
  // set on an initialised context.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) != 1) {
    fail("RSA-OAEP setup failed");
  }
}

void requireRsa(EVP_PKEY* key) {
  // Also rejects a wrapper whose key pointer is null.
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) throw CryptoError("Not an RSA key");
}

}  // namespace

Bytes secureRandomBytes(std::size_t n) {
  Bytes out(n);
  // An n of 0 returns an empty vector without touching the random source.
  if (n > 0 && RAND_bytes(out.data(), intLength(n)) != 1) fail("Secure random source failed");
  return out;
}

// This is what getName reports. It differs from "CryptographyBackend", the name used to select
// this backend in CryptoInterface.
std::string CryptographyBackend::getName() const { return "cryptography"; }

KeyPairText CryptographyBackend::generateKeyPair() const {
  kernel::PkeyPtr key = generateP384();
  // Both strings come from the same generated key: the private half as Base64 PKCS#8 and the
  // public half as Base64 SubjectPublicKeyInfo.
  return {encodePrivateKeyB64(key.get()), base64Encode(encodePublicKeyDer(key.get()))};
}

std::string CryptographyBackend::signMessage(std::string_view message,
                                             std::string_view privateKeyB64) const {
  kernel::PkeyPtr key = decodePrivateKey(privateKeyB64);
  kernel::MdCtxPtr ctx(EVP_MD_CTX_new());
  std::size_t len = 0;
  // The first call, with a null buffer, only sizes the signature. ECDSA DER length varies, so the
  // resize after the second call keeps the actual length.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, ByteView(message).data(), message.size()) != 1) {
    fail("Signing failed");
  }
  Bytes signature(len);
  if (EVP_DigestSign(ctx.get(), signature.data(), &len, ByteView(message).data(), message.size()) !=
      1) {
    fail("Signing failed");
  }
  signature.resize(len);
  return base64Encode(signature);
}

bool CryptographyBackend::verifySignature(std::string_view message, std::string_view signatureB64,
                                          std::string_view publicKeyB64) const {
  kernel::PkeyPtr key = decodePublicKey(publicKeyB64);
  const Bytes signature = base64Decode(signatureB64);
  // A mismatch is logged and reported as false. A malformed key, Base64 string or signature raises
  // instead.
  if (ecdsaVerify(key.get(), message, signature) == 1) return true;
  kernel::getLogger("E2EE")->error("verifySignature failed: {}", "signature does not verify");
  return false;
}

std::string CryptographyBackend::encryptData(ByteView data, std::string_view keyB64) const {
  Bytes key = base64Decode(keyB64);
  if (key.size() < kCbcKeyLength) throw CryptoError("encryptData needs a key of 32 bytes or more");
  // The output is the IV (16 bytes) followed by the ciphertext, and the buffer leaves room for a
  // full block of padding. For example, 20 bytes of data pad to 32, giving 48 bytes before Base64.
  Bytes out = secureRandomBytes(kCbcBlock);  // IV, then ciphertext
  out.resize(kCbcBlock + data.size() + kCbcBlock);
  kernel::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int finalLen = 0;
  // Standard padding is n bytes of value n (1..16).
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), out.data()) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data() + kCbcBlock, &len, data.data(),
                        intLength(data.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out.data() + kCbcBlock + len, &finalLen) == 1;
  // Cleansed before the failure check so the key is wiped whichever way the EVP chain ends.
  // AES-256 reads only the first 32 bytes of the key.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) fail("AES-CBC encryption failed");
  out.resize(kCbcBlock + static_cast<std::size_t>(len + finalLen));
  return base64Encode(out);
}

std::string CryptographyBackend::decryptData(std::string_view encryptedB64,
                                             std::string_view keyB64) const {
  Bytes key = base64Decode(keyB64);
  const Bytes in = base64Decode(encryptedB64);
  if (key.size() < kCbcKeyLength) throw CryptoError("decryptData needs a key of 32 bytes or more");
  // The input must hold at least an IV and one block, in whole blocks. For example, 48 bytes are
  // an IV plus 32 ciphertext bytes, which decrypt to at most 31 bytes.
  if (in.size() < 2 * kCbcBlock || in.size() % kCbcBlock != 0) {
    throw CryptoError("Invalid encrypted data length");
  }
  // Sized to the whole input, which is larger than any plaintext; the plaintext is at most
  // in.size() - 17 bytes.
  std::string out(in.size(), '\0');
  kernel::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  int finalLen = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // EVP checks the padding (every pad byte equals n, 1 ≤ n ≤ 16) before removing it.
  const bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), in.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), dst, &len, in.data() + kCbcBlock,
                        intLength(in.size() - kCbcBlock)) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), dst + len, &finalLen) == 1;
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) fail("AES-CBC decryption failed");
  // Shrinks the buffer to the plaintext length once the padding is removed.
  out.resize(static_cast<std::size_t>(len + finalLen));
  return out;
}

bool CryptographyBackend::verifyVoucher(std::string_view sessionToken,
                                        std::string_view serverPublicKey,
                                        std::string_view voucherB64,
                                        std::string_view endorsementPublicKeyB64) const {
  // The endorsement covers SHA-256 of the token followed by the server key, joined with no
  // separator. ecdsaVerify then hashes that 32-byte digest once more under ECDSA-SHA256.
  std::string joined;
  joined.reserve(sessionToken.size() + serverPublicKey.size());
  joined.append(sessionToken).append(serverPublicKey);
  const Bytes digest = sha256(joined);
  kernel::PkeyPtr key = decodePublicKey(endorsementPublicKeyB64);
  const Bytes voucher = base64Decode(voucherB64);
  // Unlike verifySignature, a mismatch raises here, so the function only ever returns true.
  if (ecdsaVerify(key.get(), digest, voucher) != 1) {
    throw CryptoError("Voucher signature verification failed");
  }
  return true;
}

std::string CryptographyBackend::encryptWithPublicKey(
    ByteView data, std::string_view recipientPublicKeyB64,
    std::optional<std::string_view> /*devicePrivateKeyB64*/) const {
  kernel::PkeyPtr recipient = decodePublicKey(recipientPublicKeyB64);
  kernel::PkeyPtr ephemeral = generateP384();
  // A fresh ephemeral P-384 key agrees with the recipient's key. The first derive call sizes the
  // secret and the second fills it.
  kernel::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ephemeral.get(), nullptr));
  std::size_t secretLen = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), recipient.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &secretLen) != 1) {
    fail("ECDH failed");
  }
  Bytes secret(secretLen);  // the x coordinate of the shared point
  if (EVP_PKEY_derive(ctx.get(), secret.data(), &secretLen) != 1) fail("ECDH failed");
  secret.resize(secretLen);
  // HKDF with ECIES_INFO and no salt (which deriveKey turns into 32 zero bytes) gives the 32-byte
  // AES-GCM key. The encryption uses a random nonce and no associated data.
  Bytes aesKey = deriveKey(secret, 32, ECIES_INFO, std::nullopt);
  OPENSSL_cleanse(secret.data(), secret.size());
  const AesGcmResult sealed = encryptAESGCM(aesKey, data, std::nullopt, std::nullopt);
  OPENSSL_cleanse(aesKey.data(), aesKey.size());

  // The output is the ephemeral public key's SubjectPublicKeyInfo DER, then the nonce, then the
  // ciphertext and tag, all as one Base64 string.
  Bytes out = encodePublicKeyDer(ephemeral.get());
  out.insert(out.end(), sealed.nonce.begin(), sealed.nonce.end());
  out.insert(out.end(), sealed.ciphertext.begin(), sealed.ciphertext.end());
  return base64Encode(out);
}

Bytes CryptographyBackend::deriveKey(ByteView keyMaterial, std::size_t length, ByteView info,
                                     std::optional<ByteView> salt) const {
  // HKDF-SHA256 gives at most 255 blocks of 32 bytes, which is 8160 bytes. A zero length is
  // refused as well.
  if (length == 0 || length > 255 * 32) throw CryptoError("Invalid HKDF output length");
  kernel::KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  kernel::KdfCtxPtr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) fail("HKDF unavailable");
  // RFC 5869: a missing salt is HashLen zero bytes; pass that explicitly so an empty key
  // material or salt behaves the same in every OpenSSL version.
  static const std::uint8_t kZeroSalt[32] = {};
  // An empty salt is treated as absent and replaced by the zero salt too.
  const ByteView saltBytes = salt && !salt->empty() ? *salt : ByteView(std::span(kZeroSalt));
  static const std::uint8_t kEmpty = 0;
  // OSSL_PARAM takes non-const pointers. An empty view gets the address of a static byte with size
  // 0, so no null pointer is passed.
  auto mutablePtr = [](ByteView v) {
    return const_cast<std::uint8_t*>(v.empty() ? &kEmpty : v.data());
  };
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, mutablePtr(keyMaterial),
                                        keyMaterial.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, mutablePtr(saltBytes),
                                        saltBytes.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, mutablePtr(info), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fail("HKDF failed");
  return out;
}

AesGcmResult CryptographyBackend::encryptAESGCM(AesGcmKeyRef key, ByteView plaintext,
                                                std::optional<ByteView> nonce,
                                                std::optional<ByteView> associatedData) const {
  std::optional<AesGcm> owned;
  // Raw key bytes build a single-use AesGcm here, which raises CryptoError for a key of the wrong
  // size. A prepared cipher is used as it is.
  if (key.cipher() == nullptr) owned.emplace(key.key());
  const AesGcm& cipher = key.cipher() != nullptr ? *key.cipher() : *owned;
  AesGcmResult result;
  // A caller-supplied nonce is copied. Otherwise a fresh random nonce is drawn and returned in the
  // result.
  result.nonce = nonce ? nonce->toBytes() : secureRandomBytes(GCM_NONCE_LENGTH);
  result.ciphertext.resize(plaintext.size() + GCM_TAG_LENGTH);
  std::span<std::uint8_t> out(result.ciphertext);
  // seal writes the ciphertext into the front of the buffer and the tag into its last
  // GCM_TAG_LENGTH bytes, giving the ciphertext-then-tag layout.
  cipher.seal(result.nonce, associatedData.value_or(ByteView()), plaintext.span(),
              out.first(plaintext.size()), out.last(GCM_TAG_LENGTH));
  return result;
}

Bytes CryptographyBackend::decryptAESGCM(AesGcmKeyRef key, ByteView nonce,
                                         ByteView ciphertextWithTag,
                                         std::optional<ByteView> associatedData) const {
  std::optional<AesGcm> owned;
  if (key.cipher() == nullptr) owned.emplace(key.key());
  const AesGcm& cipher = key.cipher() != nullptr ? *key.cipher() : *owned;
  // An input too short to hold a tag gets the same message as a failed tag check.
  if (ciphertextWithTag.size() < GCM_TAG_LENGTH) throw CryptoError("AES-GCM authentication failed");
  const std::size_t n = ciphertextWithTag.size() - GCM_TAG_LENGTH;
  Bytes plaintext(n);
  // The last GCM_TAG_LENGTH bytes are the tag; the rest is ciphertext.
  cipher.open(nonce, associatedData.value_or(ByteView()), ciphertextWithTag.span().first(n),
              ciphertextWithTag.span().last(GCM_TAG_LENGTH), plaintext);
  return plaintext;
}

std::string CryptographyBackend::derivePublicKeyFromPrivate(std::string_view privateKeyB64) const {
  kernel::PkeyPtr key = decodePrivateKey(privateKeyB64);
  // Recomputes the public key from the decoded private key, in the same encoding generateKeyPair
  // uses.
  return base64Encode(encodePublicKeyDer(key.get()));
}

RSAPublicKey CryptographyBackend::loadRSAPublicKeyFromPEM(ByteView pem) const {
  kernel::BioPtr bio(BIO_new_mem_buf(pem.data(), intLength(pem.size())));
  if (!bio) fail("BIO allocation failed");
  // Reads the first PUBLIC KEY PEM block. The key type is checked only after parsing, so a
  // well-formed EC key is rejected here as not RSA.
  kernel::PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("Invalid PEM public key");
  requireRsa(key.get());
  return RSAPublicKey(std::move(key));
}

Bytes CryptographyBackend::encryptRSAOAEP(const RSAPublicKey& publicKey, ByteView plaintext) const {
  requireRsa(publicKey.get());
  kernel::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, publicKey.get(), nullptr));
  // The first encrypt call sizes the output and the second fills it. With OAEP-SHA256, the
  // plaintext is limited to k - 66 bytes, where k is the modulus length in bytes.
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1) fail("RSA-OAEP setup failed");
  setOaep(ctx.get());
  std::size_t len = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plaintext.data(), plaintext.size()) != 1) {
    fail("RSA-OAEP encryption failed");
  }
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plaintext.data(), plaintext.size()) != 1) {
    fail("RSA-OAEP encryption failed");
  }
  out.resize(len);
  return out;
}

// Key checks are left to the AesGcm constructor.
AesGcm CryptographyBackend::createAESGCM(ByteView key) const { return AesGcm(key); }

RSAKeyPair CryptographyBackend::generateRSAKeyPair(unsigned keySize) const {
  // Only sizes from 2048 to 16384 bits are accepted.
  if (keySize < 2048 || keySize > 16384) throw CryptoError("Unsupported RSA key size");
  kernel::PkeyPtr key(EVP_RSA_gen(keySize));  // public exponent 65537
  if (!key) fail("RSA key generation failed");
  // The public half as its own object, so it can be handed out without the private key.
  const Bytes der = encodePublicKeyDer(key.get());
  // Decoding the public DER back yields an EVP_PKEY that carries no private parts.
  const unsigned char* p = der.data();
  kernel::PkeyPtr pub(d2i_PUBKEY(nullptr, &p, intLength(der.size())));
  if (!pub) fail("RSA public key extraction failed");
  return RSAKeyPair{RSAPrivateKey(std::move(key)), RSAPublicKey(std::move(pub))};
}

std::string CryptographyBackend::serializeRSAPublicKey(const RSAPublicKey& publicKey) const {
  requireRsa(publicKey.get());
  kernel::BioPtr bio = memoryBio();
  // Writes a SubjectPublicKeyInfo PEM block, which starts with "BEGIN PUBLIC KEY".
  if (PEM_write_bio_PUBKEY(bio.get(), publicKey.get()) != 1) fail("PEM encoding failed");
  const Bytes pem = bioContents(bio.get());
  return std::string(pem.begin(), pem.end());
}

Bytes CryptographyBackend::decryptRSAOAEP(const RSAPrivateKey& privateKey,
                                          ByteView ciphertext) const {
  requireRsa(privateKey.get());
  kernel::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, privateKey.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) fail("RSA-OAEP setup failed");
  setOaep(ctx.get());
  std::size_t len = 0;
  // The sizing call reports an upper bound. The second call sets len to the true plaintext length,
  // which the resize keeps.
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ciphertext.data(), ciphertext.size()) != 1) {
    fail("RSA-OAEP decryption failed");
  }
  Bytes out(len);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ciphertext.data(), ciphertext.size()) != 1) {
    fail("RSA-OAEP decryption failed");
  }
  out.resize(len);
  return out;
}

}  // namespace qbm::e2ee
