/*
 * Keeps the download page's script in step with the C++ encryption format. It reads
 * static/js/e2ee-constants.js from the source tree and compares the literal text after each
 * constant's name with the value formatted from the C++ constant. Strings must appear in double
 * quotes and numbers in decimal, so a change on either side alone fails the test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "e2ee/E2EEConstants.h"
#include "e2ee/Framer.h"

namespace qbm::e2ee {
namespace {

std::string readPageConstants() {
  // An unreadable file gives empty text, which the test below reports as not found.
  std::ifstream in(std::string(QBM_SOURCE_DIR) + "/static/js/e2ee-constants.js");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The raw text after `NAME:` up to the end of its line, without a trailing comma.
std::string valueOf(const std::string& script, const std::string& name) {
  std::smatch m;
  // The name must start at a word boundary and be followed by ':'. The lazy capture stops before
  // an optional comma and the newline, so `NAME: "x",\n` yields `"x"`, and the line must end with
  // a newline to match.
  if (!std::regex_search(script, m, std::regex("\\b" + name + ":\\s*([^\\n]*?),?\\n"))) return "";
  return m[1].str();
}

TEST(Constants, DownloadPageUsesTheSameFormatConstants) {
  const std::string script = readPageConstants();
  ASSERT_FALSE(script.empty()) << "static/js/e2ee-constants.js not found";
  struct Case {
    const char* name;
    std::string expected;
  };
  auto quoted = [](std::string_view v) { return "\"" + std::string(v) + "\""; };
  const Case cases[] = {
      {"COMMITMENT_SALT", quoted(COMMITMENT_SALT)},
      {"COMMITMENT_INFO", quoted(COMMITMENT_INFO)},
      {"COMMITMENT_PREFIX", quoted(COMMITMENT_PREFIX)},
      {"ECIES_INFO", quoted(ECIES_INFO)},
      {"LINK_FINGERPRINT_INFO", quoted(LINK_FINGERPRINT_INFO)},
      {"LINK_FINGERPRINT_PREFIX", quoted(LINK_FINGERPRINT_PREFIX)},
      {"LINK_FINGERPRINT_LENGTH", std::to_string(LINK_FINGERPRINT_LENGTH)},
      {"CONTENT_KEY_LENGTH", std::to_string(CONTENT_KEY_LENGTH)},
      {"NONCE_BASE_LENGTH", std::to_string(NONCE_BASE_LENGTH)},
      {"GCM_TAG_LENGTH", std::to_string(GCM_TAG_LENGTH)},
      {"TAG_FETCH_BATCH", std::to_string(TAG_FETCH_BATCH)},
      {"FRAME_MAGIC", "Object.freeze([0xff, 0x4c])"},
      {"FRAME_VERSION", std::to_string(E2EEFramerBase::VERSION)},
      {"FRAME_HEADER_SIZE", std::to_string(E2EEFramerBase::HEADER_SIZE)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valueOf(script, c.name), c.expected);
  }
  // MAGIC is a byte array on the C++ side, so its bytes are checked here, while the script's
  // frozen-array text is compared as written.
  EXPECT_EQ(E2EEFramerBase::MAGIC[0], 0xff);
  EXPECT_EQ(E2EEFramerBase::MAGIC[1], 0x4c);
}

}  // namespace
}  // namespace qbm::e2ee
