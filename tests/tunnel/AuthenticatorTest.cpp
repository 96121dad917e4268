/*
 * Checks the tunnel's challenge-response: for a secret and a UUID challenge, answer() gives a
 * fixed lowercase hex string and validate() accepts only that string. Also covers UUID parsing in
 * several notations, canonical formatting and random version-4 generation. The cases include an
 * empty secret, the all-zero UUID and an upper-case challenge, and each answer is checked twice
 * against the same object.
 */
#include <gtest/gtest.h>

#include "tunnel/Authenticator.h"

namespace qbm::tunnel {
namespace {

// Expected values computed independently: HMAC-SHA256(key = SHA-256(secret), uuid.bytes).
TEST(AuthenticatorTest, AnswersMatchKnownVectors) {
  struct Case {
    const char* secret;
    const char* challenge;
    const char* answer;
  };
  const Case cases[] = {
      {"secret", "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
       "8f7d2bfee173b0184e2f1d28d7f32567cac3ae0cb40246c0672cd88590b71e5f"},
      {"", "00000000-0000-0000-0000-000000000000",
       "d12735575423a0e7f53a6191fd5ffe258d92297e771ff55f4ba8e4672bf05aba"},
      {"t\xc3\xb6k\xc3\xa9n", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
       "e837bbd984316e57149dfe4603ccfac766049b80dfdfa5205be0404a17368bbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    const Authenticator authenticator(c.secret);
    const Uuid uuid = parseUuid(c.challenge);
    EXPECT_EQ(authenticator.answer(uuid), c.answer);
    // The keyed state is copied per answer, so a second answer is identical.
    EXPECT_EQ(authenticator.answer(uuid), c.answer);
    EXPECT_TRUE(authenticator.validate(uuid, c.answer));
  }
}

TEST(AuthenticatorTest, ValidateRejectsOtherAnswers) {
  const Authenticator authenticator("secret");
  const Uuid uuid = parseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  std::string answer = authenticator.answer(uuid);
  // Dropping the first character, flipping one hex digit between '0' and '1', or answering for
  // another secret must each be refused.
  EXPECT_FALSE(authenticator.validate(uuid, answer.substr(1)));
  answer[10] = answer[10] == '0' ? '1' : '0';
  EXPECT_FALSE(authenticator.validate(uuid, answer));
  EXPECT_FALSE(Authenticator("other").validate(uuid, authenticator.answer(uuid)));
}

// Byte 0 comes from the first two hex digits and byte 15 from the last two. Braces, a "urn:uuid:"
// prefix and the bare 32-digit upper-case form all parse to the same value. A short string, a
// wrong separator or a non-hex digit throws invalid_argument. formatUuid writes the lower-case
// hyphenated form.
TEST(UuidTest, ParsesCanonicalFormsAndRejectsOthers) {
  const Uuid expected = parseUuid("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(expected[0], 0x6b);
  EXPECT_EQ(expected[15], 0xc8);
  for (const char* same :
       {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "6BA7B8109DAD11D180B400C04FD430C8"}) {
    SCOPED_TRACE(same);
    EXPECT_EQ(parseUuid(same), expected);
  }
  for (const char* bad :
       {"", "not-a-uuid", "6ba7b810-9dad-11d1-80b4-00c04fd430c",
        "6ba7b810x9dad-11d1-80b4-00c04fd430c8", "6ba7b810-9dad-11d1-80b4-00c04fd430cg"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parseUuid(bad), std::invalid_argument);
  }
  EXPECT_EQ(formatUuid(expected), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  const Uuid random = randomUuid();
  // The high nibble of byte 6 is the version field, which is 4 for a random UUID.
  EXPECT_EQ(random[6] >> 4, 4);
  EXPECT_EQ(parseUuid(formatUuid(random)), random);
}

}  // namespace
}  // namespace qbm::tunnel
