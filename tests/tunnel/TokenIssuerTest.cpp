/*
 * Tests that a TokenIssuer accepts its own tokens until their expiry, and rejects tokens from
 * another issuer, altered tokens and malformed text.
 */
#include <gtest/gtest.h>

#include "tools/relay/TokenIssuer.h"

namespace qbm::relay {
namespace {

using namespace std::chrono_literals;

TEST(TokenIssuerTest, AcceptsItsOwnTokensUntilTheyExpire) {
  const TokenIssuer issuer;
  const auto now = TokenIssuer::Clock::now();
  const std::string token = issuer.issue(300s, now);
  EXPECT_TRUE(issuer.verify(token, now));
  EXPECT_TRUE(issuer.verify(token, now + 299s));
  EXPECT_FALSE(issuer.verify(token, now + 301s));
  // Short enough for a 256-byte Authenticate frame.
  EXPECT_LT(token.size(), 100u);
}

TEST(TokenIssuerTest, RejectsForgedAndForeignTokens) {
  const TokenIssuer issuer;
  const TokenIssuer other;
  const auto now = TokenIssuer::Clock::now();
  const std::string token = issuer.issue(300s, now);
  // A token from another TokenIssuer instance is rejected, so a token is tied to the issuer that
  // made it.
  EXPECT_FALSE(other.verify(token, now));
  std::string laterExpiry = token;
  laterExpiry[2] = laterExpiry[2] == '9' ? '8' : '9';  // first expiry digit changed
  // Changing one expiry digit without reissuing makes the token invalid, so the expiry cannot be
  // edited.
  EXPECT_FALSE(issuer.verify(laterExpiry, now));
  for (const char* bad : {"", "1.", "x", "1.123.ab.", "2.99999999999.00.AAAA"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(issuer.verify(bad, now));
  }
}

}  // namespace
}  // namespace qbm::relay
