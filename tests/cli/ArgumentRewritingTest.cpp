/*
 * Checks preprocessArguments, which inserts a command word after any leading global options. It
 * inserts "download" when the first other word is an http or https URL, and "share" otherwise,
 * even before an option such as -h or -o. It also adds "6 hours" after the first bare --upload
 * when a non-option word follows. Words that already name a command, and argument lists with only
 * global options or none at all, come back unchanged. The parsers supply the command names, the
 * upload choices and the global option table, so arity decides how many words a global option
 * consumes.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "cli/ArgumentRewriting.h"
#include "cli/CommandLineParser.h"

namespace qbm::cli {
namespace {

using Words = std::vector<std::string>;

// Brackets each word so that empty words and words with spaces stay visible in failure messages.
std::string joined(const Words& words) {
  std::ostringstream out;
  for (const auto& word : words) out << '[' << word << ']';
  return out.str();
}

TEST(ArgumentRewritingTest, InsertsTheDefaultCommandAndUploadDuration) {
  const CliParsers parsers = configureCLIParser();
  struct Case {
    Words given;
    Words expected;
  };
  // "--upload" at the end or before another option gets no duration. "--upload=1 day" is one word
  // and is left as it is.
  const Case cases[] = {
      {{"report.pdf"}, {"share", "report.pdf"}},
      {{"https://host/abc"}, {"download", "https://host/abc"}},
      {{"http://host/abc"}, {"download", "http://host/abc"}},
      {{"--proxy", "127.0.0.1:9050", "report.pdf"},
       {"--proxy", "127.0.0.1:9050", "share", "report.pdf"}},
      {{"--log-level=DEBUG", "report.pdf"}, {"--log-level=DEBUG", "share", "report.pdf"}},
      {{"--upload", "report.pdf"}, {"share", "--upload", "6 hours", "report.pdf"}},
      {{"report.pdf", "--upload"}, {"share", "report.pdf", "--upload"}},
      {{"--upload", "--e2ee", "report.pdf"}, {"share", "--upload", "--e2ee", "report.pdf"}},
      {{"-h"}, {"share", "-h"}},
      {{"-o", "out.bin", "https://host/abc"}, {"share", "-o", "out.bin", "https://host/abc"}},
      // Flags take no value: the word after --cli is the file.
      {{"--cli", "--version", "report.pdf"}, {"--cli", "--version", "share", "report.pdf"}},
      // A value-taking global option followed by an option keeps the option as the next word.
      {{"--log-level", "--cli", "report.pdf"}, {"--log-level", "--cli", "share", "report.pdf"}},
      // Command words are left alone.
      {{"share", "report.pdf"}, {"share", "report.pdf"}},
      {{"--cli", "download", "https://host/abc"}, {"--cli", "download", "https://host/abc"}},
      // Only global options: nothing to insert.
      {{"--log-level", "DEBUG"}, {"--log-level", "DEBUG"}},
      {{}, {}},
      // A valid duration stays; only the first --upload is looked at.
      {{"share", "--upload", "3 days", "f"}, {"share", "--upload", "3 days", "f"}},
      {{"f", "--upload", "1 day", "--upload", "x"},
       {"share", "f", "--upload", "1 day", "--upload", "x"}},
      {{"--upload=1 day", "f"}, {"share", "--upload=1 day", "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.given));
    EXPECT_EQ(joined(preprocessArguments(c.given, parsers.commandNames, parsers.uploadChoices,
                                         *parsers.globals)),
              joined(c.expected));
  }
}

// Options added to the global table change the skipping: --enable-reporting takes no value, so "f"
// is the first other word, while --profile consumes "work". "login" is recognised only because it
// is in the command list passed in.
TEST(ArgumentRewritingTest, AddOnCommandsAndGlobalOptionsCount) {
  CliParsers parsers = configureCLIParser();
  parsers.globals->add_option("--enable-reporting")->expected(0);
  parsers.globals->add_option("--profile")->expected(1);
  const Words commands{"share", "download", "login"};
  EXPECT_EQ(
      joined(preprocessArguments({"login"}, commands, parsers.uploadChoices, *parsers.globals)),
      joined({"login"}));
  EXPECT_EQ(joined(preprocessArguments({"--enable-reporting", "f"}, commands, parsers.uploadChoices,
                                       *parsers.globals)),
            joined({"--enable-reporting", "share", "f"}));
  EXPECT_EQ(joined(preprocessArguments({"--profile", "work", "f"}, commands, parsers.uploadChoices,
                                       *parsers.globals)),
            joined({"--profile", "work", "share", "f"}));
}

}  // namespace
}  // namespace qbm::cli
