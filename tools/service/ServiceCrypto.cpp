#include "tools/service/ServiceCrypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <array>
#include <memory>

namespace qbm::service {
namespace {

using e2ee::CryptoError;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

bool isP384(EVP_PKEY* key) {
  char group[64] = {};
  std::size_t length = 0;
  return EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof(group), &length) == 1 &&
         std::string_view(group, length) == "secp384r1";
}

PkeyPtr readPrivatePem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr,
              EVP_PKEY_free);
  if (!key || !isP384(key.get())) throw CryptoError("not a P-384 private key");
  return key;
}

}  // namespace

std::string generateP384KeyPem() {
  PkeyPtr key(EVP_EC_gen("P-384"), EVP_PKEY_free);
  if (!key) throw CryptoError("P-384 key generation failed");
  BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    throw CryptoError("cannot encode the key");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(length));
  OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  return pem;
}

std::string publicKeyOfPem(std::string_view privateKeyPem) {
  const PkeyPtr key = readPrivatePem(privateKeyPem);
  unsigned char* der = nullptr;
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
  const e2ee::Bytes der = e2ee::base64Decode(publicKeyBase64);
  const unsigned char* cursor = der.data();
  PkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())), EVP_PKEY_free);
  if (!key || cursor != der.data() + der.size() || !isP384(key.get())) {
    throw CryptoError("not a P-384 public key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context ||
      EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) {
    throw CryptoError("cannot set up the verification");
  }
  return EVP_DigestVerify(context.get(), derSignature.data(), derSignature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::string signatureIdentity(e2ee::ByteView derSignature) {
  const unsigned char* cursor = derSignature.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> signature(
      d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(derSignature.size())), ECDSA_SIG_free);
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

  std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)> group(
      EC_GROUP_new_by_curve_name(NID_secp384r1), EC_GROUP_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> lowS(BN_dup(ECDSA_SIG_get0_s(signature.get())),
                                                   BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> flipped(BN_new(), BN_free);
  const BIGNUM* order = group ? EC_GROUP_get0_order(group.get()) : nullptr;
  if (!order || !lowS || !flipped || BN_sub(flipped.get(), order, lowS.get()) != 1) {
    throw CryptoError("cannot normalise the signature");
  }
  if (BN_cmp(flipped.get(), lowS.get()) < 0) std::swap(lowS, flipped);
  std::array<std::uint8_t, 96> parts{};
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), parts.data(), 48) != 48 ||
      BN_bn2binpad(lowS.get(), parts.data() + 48, 48) != 48) {
    throw CryptoError("signature values out of range");
  }
  return sha256Hex(std::span<const std::uint8_t>(parts));
}

}  // namespace qbm::service
