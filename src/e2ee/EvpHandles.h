#pragma once
// The one place where OpenSSL handles of this library get their owners. Every EVP_* (and the
// few BIO/BIGNUM/ECDSA_SIG) pointer created in src/e2ee lives in one of these unique_ptr aliases,
// so no other file calls a *_free function.
//
// Thread-safety: an owner is a plain unique_ptr; sharing the pointee follows OpenSSL's own rules.

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace qbm::e2ee {

template <auto FreeFn>
struct EvpDeleter {
  template <typename T>
  void operator()(T* handle) const noexcept {
    FreeFn(handle);
  }
};

using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpDeleter<EVP_CIPHER_CTX_free>>;
using CipherPtr = std::unique_ptr<EVP_CIPHER, EvpDeleter<EVP_CIPHER_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpDeleter<EVP_MD_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpDeleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpDeleter<EVP_PKEY_CTX_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, EvpDeleter<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, EvpDeleter<EVP_KDF_CTX_free>>;
using MacPtr = std::unique_ptr<EVP_MAC, EvpDeleter<EVP_MAC_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, EvpDeleter<EVP_MAC_CTX_free>>;
using BioPtr = std::unique_ptr<BIO, EvpDeleter<BIO_free_all>>;

}  // namespace qbm::e2ee
