// What the service signs and opens for a device, checked against the client's own crypto
// (src/e2ee): vouchers pass its verifyVoucher, payloads of its encryptWithPublicKey open, and
// session tokens round-trip and refuse every change.
#include <gtest/gtest.h>

#include "e2ee/CryptoInterface.h"
#include "tools/service/Login.h"
#include "tools/service/ServiceCrypto.h"
#include "tools/service/Tokens.h"

namespace qbm::service {
namespace {

TEST(Tokens, PreAuthenticationEncodingMatchesThePublishedVectors) {
  EXPECT_EQ(preAuthenticationEncoding({}), std::string(8, '\0'));
  EXPECT_EQ(preAuthenticationEncoding({""}), std::string("\x01", 1) + std::string(15, '\0'));
  EXPECT_EQ(preAuthenticationEncoding({"test"}), std::string("\x01", 1) + std::string(7, '\0') +
                                                     std::string("\x04", 1) + std::string(7, '\0') +
                                                     "test");
}

TEST(Tokens, VoucherPassesTheClientsCheckAndOnlyForItsTokenAndKey) {
  const std::string endorsement = generateP384KeyPem();
  const std::string serviceKey = publicKeyOfPem(generateP384KeyPem());
  const std::string voucher = makeVoucher(endorsement, "v3.public.abc", serviceKey);
  const e2ee::CryptoInterface crypto;
  EXPECT_TRUE(
      crypto.verifyVoucher("v3.public.abc", serviceKey, voucher, publicKeyOfPem(endorsement)));
  EXPECT_ANY_THROW(
      crypto.verifyVoucher("v3.public.abd", serviceKey, voucher, publicKeyOfPem(endorsement)));
  EXPECT_ANY_THROW(crypto.verifyVoucher("v3.public.abc", serviceKey, voucher,
                                        publicKeyOfPem(generateP384KeyPem())));
}

TEST(Tokens, ClientSealedPayloadOpensOnlyWithTheRecipientKey) {
  const std::string key = generateP384KeyPem();
  const e2ee::CryptoInterface crypto;
  const std::string sealed = crypto.encryptWithPublicKey("dev:SN:3.7.5:KEY", publicKeyOfPem(key));
  const e2ee::Bytes plain = eciesOpen(key, sealed);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), "dev:SN:3.7.5:KEY");
  EXPECT_THROW(eciesOpen(generateP384KeyPem(), sealed), e2ee::CryptoError);
  std::string altered = sealed;
  altered[altered.size() - 6] = altered[altered.size() - 6] == 'A' ? 'B' : 'A';
  EXPECT_THROW(eciesOpen(key, altered), e2ee::CryptoError);
  EXPECT_THROW(eciesOpen(key, "AAAA"), e2ee::CryptoError);
}

TEST(Tokens, SessionTokenRoundTripsAndRefusesChanges) {
  const std::string key = generateP384KeyPem();
  const nlohmann::ordered_json claims{{"email", "a@b.test"}, {"nonce", "n1"}};
  const std::string token = signSessionToken(key, claims);
  ASSERT_TRUE(token.starts_with("v3.public."));
  EXPECT_EQ(token.find('='), std::string::npos);
  EXPECT_EQ(openSessionToken(key, token), claims);

  std::string flipped = token;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  const struct {
    const char* name;
    std::string token;
    std::string key;
  } refused[] = {
      {"another key", token, generateP384KeyPem()},
      {"a changed byte", flipped, key},
      {"a footer", token + ".Zm9v", key},
      {"local purpose", "v3.local." + token.substr(10), key},
      {"no body", "v3.public.", key},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(openSessionToken(c.key, c.token));
  }
}

TEST(Login, EmailAddressesAreNormalisedOrRefused) {
  EXPECT_EQ(normaliseEmail("  Ada@Example.TEST "), "ada@example.test");
  for (const char* bad : {"", "a", "@b.c", "a@", "a@b@c", "a b@c.d", "a@b.c\r\nBcc: x@y.z",
                          "<a@b.c>", "a@.b", "\xc3\xa9@b.c"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(normaliseEmail(bad));
  }
}

TEST(Tokens, Rfc3339IsUtc) { EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00+00:00"); }

}  // namespace
}  // namespace qbm::service
