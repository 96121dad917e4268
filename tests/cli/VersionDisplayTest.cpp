/*
 * Checks the lines versionDisplayLines builds for each version answer from the server, plus the
 * architecture text of the machine running the tests. joined turns the returned lines into one
 * text with a newline after each line, so each expected string spells out the whole screen, blank
 * lines included.
 */
#include <gtest/gtest.h>

#include "cli/VersionDisplay.h"
#include "kernel/Version.h"

namespace qbm::cli {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(VersionDisplayTest, LinesForEachServerAnswer) {
  struct Case {
    const char* name;
    util::VersionCompatibility compatibility;
    std::vector<AddonStatus> addons;
    std::string expected;
  };
  // The build's own version appears in the header and as the user's version in each notice.
  const std::string ours = PUBLIC_VERSION;
  const std::string tail = "Architecture: Linux 6.1 x86_64 - #1 (x86_64)\nSupport: https://s\n";
  // The compatibility values are given by position. A true first value adds an update notice, and
  // a false second value switches to the incompatible warning showing the fourth value as the
  // minimum. The third value is printed as the latest version. An empty add-on list prints "No
  // addons available". Names are padded to a 12-character column plus one space, and a longer name
  // is kept whole with a single space after it.
  const Case cases[] = {
      {"same version, no add-ons",
       {false, true, ours, "3.0.0"},
       {},
       "Quillbeam v" + ours + "\n\nEnabled addons:\nNo addons available\n\n" + tail},
      {"newer server",
       {true, true, "3.8.0", "3.0.0"},
       {{"API", true, ""},
        {"Features", false, "not part of this build"},
        {"Upload", false, "Addon Upload requires unavailable addons: Features"}},
       "Quillbeam v" + ours + "\n\n"
       "\U0001F504 Update available!\n"
       "   Your version: " + ours + "\n"
       "   Latest version: 3.8.0\n"
       "   Consider updating for the latest features and improvements.\n\n"
       "Enabled addons:\n"
       "  API          [OK] Loaded\n"
       "  Features     not available: not part of this build\n"
       "  Upload       not available: Addon Upload requires unavailable addons: Features\n\n" +
           tail},
      {"incompatible",
       {true, false, "4.0.0", "4.0.0"},
       {{"AVeryLongAddonName", true, ""}},
       "Quillbeam v" + ours + "\n\n"
       "\u26A0\uFE0F VERSION INCOMPATIBLE!\n"
       "   Your version: " + ours + "\n"
       "   Server Minimum required: 4.0.0\n"
       "   Latest version: 4.0.0\n"
       "   Please update to continue using the service.\n\n"
       "Enabled addons:\n"
       "  AVeryLongAddonName [OK] Loaded\n\n" +
           tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The architecture and support texts are passed in, so the tail is the same on any host.
    EXPECT_EQ(joined(versionDisplayLines(c.compatibility, c.addons,
                                         "Linux 6.1 x86_64 - #1 (x86_64)", "https://s")),
              c.expected);
  }
}

TEST(VersionDisplayTest, ArchitectureNamesThisSystem) {
  const std::string text = architectureText();
  // This expects a Linux host, whose text starts with "Linux " and contains " - ".
  EXPECT_EQ(text.rfind("Linux ", 0), 0u) << text;
  EXPECT_NE(text.find(" - "), std::string::npos) << text;
}

}  // namespace
}  // namespace qbm::cli
