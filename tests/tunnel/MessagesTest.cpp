/*
 * Checks the text form of tunnel protocol messages: serializeFrame must give the exact wire text,
 * with ", " and ": " separators and escapes that keep the text ASCII, and that text must parse
 * back to the same value. It also checks how a message's type and content are read, and that the
 * log form leaves out the token.
 */
#include <gtest/gtest.h>

#include "tunnel/Messages.h"

namespace qbm::tunnel {
namespace {

TEST(MessagesTest, SerialisesWithTheWireSeparatorsAndEscapes) {
  struct Case {
    Json value;
    std::string wire;
  };
  const Case cases[] = {
      {makeHello(0), R"({"Hello": 0})"},
      {makeAccept("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
       R"({"Accept": "6ba7b810-9dad-11d1-80b4-00c04fd430c8"})"},
      {makeAuthenticateControl("ab", "tok"),
       R"({"Authenticate": "ab", "token": "tok", "role": "ctrl"})"},
      // The data role carries the port as text, the Hello as a number.
      {makeAuthenticateData("ab", "tok", 5000),
       R"({"Authenticate": "ab", "token": "tok", "role": "data", "port": "5000"})"},
      {Json("Heartbeat"), R"("Heartbeat")"},
      {Json{{"a", Json::array({1, 2.5, nullptr, true})}}, R"({"a": [1, 2.5, null, true]})"},
      // Non-ASCII as \uXXXX (surrogate pairs above U+FFFF), controls escaped, lower-case hex.
      {Json{{"t", "t\xc3\xa9\xf0\x9f\x98\x80\"\\\n\x01\x7f"}},
       R"({"t": "t\u00e9\ud83d\ude00\"\\\n\u0001\u007f"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(serializeFrame(c.value), c.wire);
    // Parsing the wire text must give back the original value, so the escapes used are ones the
    // JSON parser reads.
    EXPECT_EQ(Json::parse(serializeFrame(c.value)), c.value);
  }
  // A string holding a byte that is not valid UTF-8 is refused with invalid_argument rather than
  // written out.
  EXPECT_THROW(serializeFrame(Json("\xff")), std::invalid_argument);
}

TEST(MessagesTest, RecognisesTypesByKeyOrBareString) {
  const Json hello = Json::parse(R"({"Hello": 5000})");
  EXPECT_TRUE(isMessage(hello, "Hello"));
  EXPECT_FALSE(isMessage(hello, "Error"));
  EXPECT_EQ(messageContent(hello, "Hello"), Json(5000));
  EXPECT_TRUE(isMessage(Json("Heartbeat"), "Heartbeat"));
  // A bare string names its type but carries no content.
  EXPECT_FALSE(messageContent(Json("Heartbeat"), "Heartbeat").has_value());
  EXPECT_FALSE(isMessage(Json(5), "Hello"));
}

TEST(MessagesTest, LogFormLeavesTheTokenOut) {
  const std::string logged = describeForLog(makeAuthenticateData("ab", "s3cr3t-token", 7));
  EXPECT_EQ(logged.find("s3cr3t-token"), std::string::npos);
  EXPECT_EQ(logged, R"({"Authenticate": "ab", "role": "data", "port": "7"})");
}

}  // namespace
}  // namespace qbm::tunnel
