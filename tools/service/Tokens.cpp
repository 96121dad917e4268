/*
 * Builds and checks the service's signed session tokens and device vouchers, and formats the UTC
 * time text that token expiries carry. Signing and opening build the same signing input, which
 * binds the signing key's compressed public form, so a token only verifies under the key that made
 * it. Opening reverses the wrapper: it strips the header, decodes unpadded base64url, splits the
 * fixed 96-byte raw signature off the end, rebuilds DER for OpenSSL, and parses the JSON only
 * after the signature holds.
 */
#include "tools/service/Tokens.h"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include <array>
#include <ctime>
#include <memory>

#include "e2ee/Bytes.h"
#include "kernel/OpenSslHandles.h"
#include "tools/service/ServiceCrypto.h"

namespace qbm::service {
namespace {

constexpr std::string_view kHeader = "v3.public.";
// Raw r followed by s, 48 bytes each, which is how openSessionToken splits the tail of the body.
constexpr std::size_t kSignatureLength = 96;
// Longer texts are refused before any decoding or signature work is done.
constexpr std::size_t kMaxTokenLength = 4096;

void appendLe64(std::string& out, std::uint64_t value) {
  value &= 0x7fffffffffffffffULL;  // the top bit is always clear
  // Least significant byte first, so a length of 5 becomes 05 00 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::string base64Url(e2ee::ByteView bytes) {
  std::string text = e2ee::base64Encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::optional<e2ee::Bytes> fromBase64Url(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    // Only the URL-safe, unpadded alphabet is accepted, so texts in the standard alphabet or with
    // padding are refused.
    if (c == '+' || c == '/' || c == '=') return std::nullopt;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // A length of 1 mod 4 cannot come from any byte string; other remainders are padded back to a
  // multiple of four for the standard decoder.
  if (standard.size() % 4 == 1) return std::nullopt;
  while (standard.size() % 4 != 0) standard.push_back('=');
  try {
    return e2ee::base64Decode(standard);
  } catch (const e2ee::CryptoError&) {
    return std::nullopt;
  }
}

std::string signingInput(std::string_view signingKeyPem, std::string_view message) {
  const e2ee::Bytes publicKey = compressedPublicKeyOfPem(signingKeyPem);
  const std::string_view pk(reinterpret_cast<const char*>(publicKey.data()), publicKey.size());
  // The pieces are the public key, the header, the message, an empty footer and an empty implicit
  // assertion, so a token made under one key fails under another.
  return preAuthenticationEncoding({pk, kHeader, message, "", ""});
}

}  // namespace

std::string preAuthenticationEncoding(std::initializer_list<std::string_view> pieces) {
  std::string out;
  // The piece count comes first, then each piece's length and bytes: a single piece "ab" gives 8
  // count bytes, 8 length bytes, then "ab".
  appendLe64(out, pieces.size());
  for (const auto piece : pieces) {
    appendLe64(out, piece.size());
    out += piece;
  }
  return out;
}

std::string signSessionToken(std::string_view signingKeyPem, const nlohmann::ordered_json& claims) {
  // This exact dumped text is both signed and carried in the token, so the verifier checks these
  // bytes rather than a fresh serialisation.
  const std::string message = claims.dump();
  const e2ee::Bytes signature =
      signEcdsaP384Raw(signingKeyPem, signingInput(signingKeyPem, message), Digest::Sha384);
  e2ee::Bytes body(message.begin(), message.end());
  body.insert(body.end(), signature.begin(), signature.end());
  return std::string(kHeader) + base64Url(body);
}

std::optional<nlohmann::ordered_json> openSessionToken(std::string_view signingKeyPem,
                                                       std::string_view token) {
  if (token.size() > kMaxTokenLength || !token.starts_with(kHeader)) return std::nullopt;
  const std::string_view encoded = token.substr(kHeader.size());
  // Tokens here never carry a footer, so any dot after the header means the text is refused.
  if (encoded.find('.') != std::string_view::npos) return std::nullopt;  // a footer
  const auto body = fromBase64Url(encoded);
  // At least one message byte must remain once the signature is split off.
  if (!body || body->size() <= kSignatureLength) return std::nullopt;
  const std::string message(body->begin(), body->end() - kSignatureLength);

  // Back to DER to verify with OpenSSL's one-shot API.
  kernel::EcdsaSigPtr signature(ECDSA_SIG_new());
  // r is read from the first 48 signature bytes and s from the next 48, as big-endian numbers.
  kernel::BignumPtr r(BN_bin2bn(body->data() + message.size(), 48, nullptr));
  kernel::BignumPtr s(BN_bin2bn(body->data() + message.size() + 48, 48, nullptr));
  if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) {
    return std::nullopt;
  }
  // The signature owns both numbers now.
  static_cast<void>(r.release());
  static_cast<void>(s.release());
  unsigned char* der = nullptr;
  // With a null output pointer, i2d allocates the DER buffer; it is copied out and then released
  // with OPENSSL_free.
  const int derLength = i2d_ECDSA_SIG(signature.get(), &der);
  if (derLength <= 0) return std::nullopt;
  const e2ee::Bytes derSignature(der, der + derLength);
  OPENSSL_free(der);

  const std::string input = signingInput(signingKeyPem, message);
  if (!verifyEcdsa(publicKeyOfPem(signingKeyPem), input, derSignature, Digest::Sha384)) {
    return std::nullopt;
  }
  // A parse failure yields a discarded value instead of throwing; is_object rejects it along with
  // arrays and scalars.
  auto claims = nlohmann::ordered_json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (!claims.is_object()) return std::nullopt;
  return claims;
}

std::string makeVoucher(std::string_view endorsementKeyPem, std::string_view token,
                        std::string_view servicePublicKey) {
  std::string joined(token);
  joined += servicePublicKey;
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  // The endorsement key signs the SHA-256 of the token text followed by the service key text.
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
  return e2ee::base64Encode(
      signEcdsaDer(endorsementKeyPem, std::span<const std::uint8_t>(digest), Digest::Sha256));
}

std::string rfc3339(std::int64_t unixSeconds) {
  const std::time_t time = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  // gmtime_r fills UTC fields, which is why the fixed "+00:00" offset in the format is correct.
  gmtime_r(&time, &utc);
  std::array<char, 32> text{};
  const std::size_t length =
      std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S+00:00", &utc);
  return std::string(text.data(), length);
}

}  // namespace qbm::service
