#pragma once
// The few primitives the service needs beyond e2ee's: PEM key generation, key conversions,
// digests and an ECDSA check that also names a signature independently of its encoding.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

#include "e2ee/Bytes.h"

namespace qbm::service {

// A new P-384 private key, PKCS#8 PEM.
std::string generateP384KeyPem();
// The public half of a PEM private key: Base64 of its DER SubjectPublicKeyInfo. Raises
// e2ee::CryptoError for a key that is not on P-384.
std::string publicKeyOfPem(std::string_view privateKeyPem);

std::string sha256Hex(e2ee::ByteView bytes);
// BLAKE2b with the full 64-byte digest, no key, as 128 lower-case hex characters.
std::string blake2b512Hex(e2ee::ByteView bytes);

// ECDSA P-384 with SHA-256 over `message`: true when `derSignature` verifies with the public key
// (Base64 SubjectPublicKeyInfo). Raises e2ee::CryptoError for an unusable key.
bool verifyEcdsaSha256(std::string_view publicKeyBase64, std::string_view message,
                       e2ee::ByteView derSignature);

// A name for the signature that every valid encoding of it shares: (r, s) are malleable, since
// (r, n - s) verifies too, so the name is the SHA-256 of r and the smaller of s and n - s.
// Raises e2ee::CryptoError for anything but one strict DER ECDSA-Sig-Value.
std::string signatureIdentity(e2ee::ByteView derSignature);

}  // namespace qbm::service
