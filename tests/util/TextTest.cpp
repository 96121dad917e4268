#include <gtest/gtest.h>

#include "kernel/Errors.h"
#include "support/ScopedEnv.h"
#include "util/Text.h"

namespace qbm::util {
namespace {

TEST(Unicode, DecodesWithCallerEncodingsFirst) {
  // "café" in Latin-1 and "日本" in cp950 (Big5).
  EXPECT_EQ(decodeText("caf\xE9", {"latin1"}), "caf\xC3\xA9");
  EXPECT_EQ(decodeText("\xA4\xE9\xA5\xBB", {"cp950"}), "\xE6\x97\xA5\xE6\x9C\xAC");
  // A caller's encoding that fails falls through to the next candidates.
  EXPECT_EQ(decodeText("plain ascii", {"no-such-encoding"}), "plain ascii");
}

TEST(Unicode, DetectionDecodesUndeclaredText) {
  // Long enough Shift-JIS text for the detector to be sure.
  const std::string sjis =
      "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x83\x65\x83\x4c\x83\x58\x83\x67\x82\xc5\x82\xb7\x81"
      "\x42\x82\xb1\x82\xea\x82\xcd\x83\x65\x83\x58\x83\x67\x82\xc5\x82\xb7\x81\x42";
  const auto candidates = decodingCandidates(sjis, {});
  ASSERT_FALSE(candidates.empty());
  EXPECT_EQ(candidates.front(), "SHIFT_JIS");
  EXPECT_EQ(decodeText(sjis),
            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82"
            "\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82\xE3"
            "\x81\x93\xE3\x82\x8C\xE3\x81\xAF\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88"
            "\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82");
}

TEST(Unicode, UndecodableBytesRaiseOrAnswerNothing) {
  // A lone Big5 lead byte: too short for detection, invalid in UTF-8 and ASCII, truncated cp950.
  const std::string bad = "\x81";
  EXPECT_THROW(decodeText(bad, {"UTF-8"}), QbmError);
  EXPECT_EQ(decodeText(bad, {"UTF-8"}, false), std::nullopt);
}

TEST(Utf8, ValidTextUnchangedOtherBytesDecoded) {
  EXPECT_EQ(utf8("OK \xE2\x9C\x93"), "OK \xE2\x9C\x93");
  EXPECT_EQ(utf8("caf\xE9 cr\xE8me"), "caf\xC3\xA9 cr\xC3\xA8me");  // detected single-byte text
  // Never fails: what cannot be decoded is replaced.
  EXPECT_EQ(utf8("\x81"), "\xEF\xBF\xBD");
}

TEST(DetectOSLanguage, EnglishUnlessTheLocaleIsSupported) {
  testing::ScopedEnv all("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(detectOSLanguage(), "english");
  EXPECT_EQ(detectOSLanguage({"fr", "de"}), "de");
  EXPECT_EQ(detectOSLanguage({"fr"}), "english");
}

}  // namespace
}  // namespace qbm::util
