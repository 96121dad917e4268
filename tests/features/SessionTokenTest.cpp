/*
 * Tests the parsing of session tokens minted by TokenKit: `v3.public.` followed by base64url of
 * the JSON claims and then a 96-byte signature field. Decoding splits off the last 96 bytes as the
 * signature and parses the rest as claims. Malformed tokens raise SessionTokenError with one exact
 * message per kind of fault.
 */
#include "addons/features/SessionToken.h"

#include <gtest/gtest.h>

#include "TokenKit.h"

namespace qbm::addons::features {
namespace {

TEST(SessionToken, ReadsClaimsAndSignature) {
  const std::string token = testing::mintToken(testing::standardClaims("s-9"));
  const SessionToken parsed = decodeSessionToken(token);
  EXPECT_EQ(parsed.claims["serialNumber"], "s-9");
  // The signature field is taken as the final 96 bytes of the decoded body.
  EXPECT_EQ(parsed.signature.size(), 96U);
  EXPECT_EQ(tokenClaim(token, "nonce", "nonce"), "n-123");
  // tokenClaim throws rather than returning an empty value when the claim is absent.
  EXPECT_THROW(tokenClaim(testing::mintToken({{"a", 1}}), "nonce", "nonce"), SessionTokenError);
}

TEST(SessionToken, RefusesMalformedTokens) {
  const std::string good = testing::mintToken(testing::standardClaims());
  // Strips the prefix so the same body can be put behind a wrong version or purpose.
  const std::string body = good.substr(std::string("v3.public.").size());
  const e2ee::Bytes exactly96 = e2ee::secureRandomBytes(96);
  const e2ee::Bytes notJson = [] {
    e2ee::Bytes bytes{'n', 'o', 't'};
    const auto tail = e2ee::secureRandomBytes(96);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
  }();
  struct Case {
    std::string token;
    std::string message;
  };
  // Messages are compared whole, including the `[ERROR]` prefix. A footer part and base64 padding
  // are both refused as format errors. Exactly 96 bytes leave no claims at all, so the payload is
  // too short, and so is an empty body. Bytes that are not JSON fail only at claim decoding.
  const std::vector<Case> cases = {
      {"v3.local." + body, "[ERROR] Invalid PASETO v3 public token format"},
      {"v4.public." + body, "[ERROR] Invalid PASETO v3 public token format"},
      {"v3.public", "[ERROR] Invalid PASETO v3 public token format"},
      {good + ".Zm9vdGVy", "[ERROR] Invalid PASETO v3 public token format (a footer is not accepted)"},
      {good + "=", "[ERROR] Invalid PASETO v3 public token format"},
      {"v3.public." + e2ee::base64UrlEncode(exactly96),
       "[ERROR] Payload too short, invalid v3.public token"},
      {"v3.public.", "[ERROR] Payload too short, invalid v3.public token"},
      {"v3.public." + e2ee::base64UrlEncode(notJson), "[ERROR] Failed to decode session token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 40));
    try {
      decodeSessionToken(c.token);
      // Reaching this line means a malformed token decoded without an exception.
      ADD_FAILURE() << "accepted";
    } catch (const SessionTokenError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace qbm::addons::features
