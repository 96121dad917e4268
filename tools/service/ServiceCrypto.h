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
enum class Digest { Sha256, Sha384 };
bool verifyEcdsa(std::string_view publicKeyBase64, e2ee::ByteView message,
                 e2ee::ByteView derSignature, Digest digest);

// A name for the signature that every valid encoding of it shares: (r, s) are malleable, since
// (r, n - s) verifies too, so the name is the SHA-256 of r and the smaller of s and n - s.
// Raises e2ee::CryptoError for anything but one strict DER ECDSA-Sig-Value.
std::string signatureIdentity(e2ee::ByteView derSignature);

// `count` bytes from the secure random source, as lower-case hex.
std::string randomHex(std::size_t count);
// HMAC-SHA-256 of `message` under `key`, lower-case hex.
std::string hmacSha256Hex(e2ee::ByteView key, e2ee::ByteView message);
// Equality of two texts in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

// ECDSA signature with the PEM private key over `message` hashed with SHA-256 or SHA-384.
e2ee::Bytes signEcdsaDer(std::string_view privateKeyPem, e2ee::ByteView message, Digest digest);
// The same signature as the fixed-width pair r || s (48 bytes each on P-384).
e2ee::Bytes signEcdsaP384Raw(std::string_view privateKeyPem, e2ee::ByteView message, Digest digest);
// The compressed SEC1 point (49 bytes) of the public half of a P-384 PEM private key.
e2ee::Bytes compressedPublicKeyOfPem(std::string_view privateKeyPem);

// Opens what the client's public-key encryption sealed to the public half of `privateKeyPem`:
// Base64 of (ephemeral public key DER, 12-byte nonce, AES-256-GCM ciphertext and tag), the key
// from ECDH and HKDF-SHA-256 with e2ee::ECIES_INFO. Raises e2ee::CryptoError when it does not
// open with this key.
e2ee::Bytes eciesOpen(std::string_view privateKeyPem, std::string_view sealedBase64);

}  // namespace qbm::service
