/*
 * Tests the two-phase parse. parseGlobalArguments picks global options out of any position and
 * returns the remaining words in order. parseFullArguments then parses the command and its options
 * and is given the globals from phase one. Failures surface as CLI::ParseError, and
 * reportParseError turns them into exit status 2 with the usage line on stderr, or status 0 with
 * help on stdout. Options added to a command later are stored in extras under a camel-case
 * destination.
 */
#include <gtest/gtest.h>

#include "cli/CommandLineParser.h"

namespace qbm::cli {
namespace {

using Words = std::vector<std::string>;

// Both phases get the same argv, and the globals from phase one are passed to phase two.
Arguments parseBoth(CliParsers& parsers, const Words& argv) {
  const GlobalParse globals = parseGlobalArguments(parsers, argv);
  return parseFullArguments(parsers, argv, globals.globals);
}

TEST(CommandLineParserTest, PhaseOneTakesGlobalOptionsAnywhereAndKeepsTheRest) {
  CliParsers parsers = configureCLIParser();
  // Global options after the command word are still taken, and the level "debug" comes back
  // upper-cased.
  const GlobalParse parse =
      parseGlobalArguments(parsers, {"--proxy", "127.0.0.1:9050", "share", "f.txt", "--port",
                                     "2000", "--log-level", "debug", "--cli"});
  EXPECT_EQ(parse.globals.proxy, "127.0.0.1:9050");
  EXPECT_EQ(parse.globals.logLevel, "DEBUG");
  EXPECT_TRUE(parse.globals.cli);
  EXPECT_FALSE(parse.globals.version);
  EXPECT_EQ(parse.remaining, (Words{"share", "f.txt", "--port", "2000"}));
}

TEST(CommandLineParserTest, ShareOptionsReachTheirDestinations) {
  CliParsers parsers = configureCLIParser();
  // --version and --cli at either end are still read as global flags in the full parse.
  const Arguments args = parseBoth(
      parsers,
      {"--cli",  "share",         "dir",    "--json",          "out.json", "--upload",
       "3 days", "--pause",       "50",     "--max-downloads", "2",        "--timeout",
       "90",     "--port",        "2000",   "--auth-user",     "ann",      "--auth-password",
       "pw",     "--force-relay", "--e2ee", "--version"});
  EXPECT_EQ(args.command, "share");
  EXPECT_EQ(args.file, "dir");
  EXPECT_EQ(args.json, "out.json");
  EXPECT_EQ(args.upload, "3 days");
  EXPECT_EQ(args.pause, 50);
  EXPECT_EQ(args.maxDownloads, 2u);
  EXPECT_EQ(args.timeout, 90u);
  EXPECT_EQ(args.port, 2000);
  EXPECT_EQ(args.authUser, "ann");
  EXPECT_EQ(args.authPassword, "pw");
  EXPECT_TRUE(args.forceRelay);
  EXPECT_TRUE(args.e2ee);
  EXPECT_TRUE(args.cli);
  EXPECT_TRUE(args.version);
  EXPECT_FALSE(args.resume);
}

TEST(CommandLineParserTest, DefaultsWhenOptionsAreAbsent) {
  CliParsers parsers = configureCLIParser();
  const Arguments share = parseBoth(parsers, {"share", "f"});
  // An absent auth user becomes "qbm", counts default to 0, and optional values such as port and
  // upload stay empty.
  EXPECT_EQ(share.authUser, "qbm");
  EXPECT_EQ(share.maxDownloads, 0u);
  EXPECT_EQ(share.timeout, 0u);
  EXPECT_FALSE(share.port);
  EXPECT_FALSE(share.upload);
  EXPECT_FALSE(share.e2ee);
  EXPECT_TRUE(share.extras.empty());

  // The parser itself also turns a bare trailing --upload into "6 hours", without the rewriting
  // step.
  const Arguments bareUpload = parseBoth(parsers, {"share", "f", "--upload"});
  EXPECT_EQ(bareUpload.upload, "6 hours");

  const Arguments noFile = parseBoth(parsers, {"share"});
  EXPECT_EQ(noFile.command, "share");
  EXPECT_FALSE(noFile.file);

  // Global options alone select no command.
  const Arguments none = parseBoth(parsers, {"--cli"});
  EXPECT_FALSE(none.command);
}

TEST(CommandLineParserTest, DownloadOptionsReachTheirDestinations) {
  CliParsers parsers = configureCLIParser();
  const Arguments args = parseBoth(
      parsers, {"download", "https://h/abc", "-o", "out.bin", "--resume", "--auth-password", "pw"});
  EXPECT_EQ(args.command, "download");
  EXPECT_EQ(args.url, "https://h/abc");
  EXPECT_EQ(args.output, "out.bin");
  EXPECT_TRUE(args.resume);
  EXPECT_EQ(args.authUser, "qbm");
  EXPECT_EQ(args.authPassword, "pw");
  EXPECT_EQ(parseBoth(parsers, {"download", "https://h/abc", "--output=o"}).output, "o");
}

TEST(CommandLineParserTest, ParseErrorsCarryTheValidatorsMessage) {
  struct Case {
    Words argv;
    std::string message;  // part of the error text
  };
  // Each message is matched as a substring. Several cases expect only the offending word: an
  // upload duration outside the choices, a second file, an option unknown to share, and --json
  // without its value.
  const Case cases[] = {
      {{"share", "f", "--port", "80"}, "Port 80 is out of valid range (1024-65535)"},
      {{"share", "f", "--port", "abc"}, "Invalid port number: abc"},
      {{"share", "f", "--timeout", "-5"}, "Timeout -5 cannot be negative"},
      {{"share", "f", "--max-downloads", "x"}, "Invalid max downloads value: x"},
      {{"share", "f", "--pause", "half"}, "invalid int value: 'half'"},
      {{"share", "f", "--upload", "2 hours"}, "2 hours"},
      {{"--log-level", "loud", "share", "f"},
       "Invalid log level 'loud'. Valid levels are: DEBUG, INFO, WARNING, ERROR, CRITICAL"},
      {{"download"}, "URL"},
      {{"share", "a", "b"}, "b"},
      {{"share", "f", "--bogus"}, "--bogus"},
      {{"share", "-o", "out.bin", "https://h/abc"}, "-o"},
      {{"share", "f", "--json"}, "--json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Parsers are built anew for each case so that no parse state carries from one case into the
    // next.
    CliParsers parsers = configureCLIParser();
    try {
      parseBoth(parsers, c.argv);
      ADD_FAILURE() << "parsed";
    } catch (const CLI::ParseError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(reportParseError(parsers, error), 2);
      const std::string stderrText = ::testing::internal::GetCapturedStderr();
      // The stderr text must begin with the usage line, a newline and "qbm: error: ".
      EXPECT_EQ(stderrText.rfind(usageLine(parsers) + "\nqbm: error: ", 0), 0u) << stderrText;
    }
  }
}

TEST(CommandLineParserTest, HelpRequestShowsTheSelectedCommandsHelp) {
  CliParsers parsers = configureCLIParser();
  try {
    parseBoth(parsers, {"share", "-h"});
    ADD_FAILURE() << "no help request";
  } catch (const CLI::ParseError& error) {
    ::testing::internal::CaptureStdout();
    // A help request is reported with status 0 and printed on stdout, not on stderr.
    EXPECT_EQ(reportParseError(parsers, error), 0);
    const std::string help = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(help.find("--max-downloads"), std::string::npos) << help;
    EXPECT_NE(help.find("Choose a file or folder you want to share"), std::string::npos);
    // Global options are accepted after the command word, so they are listed there too.
    EXPECT_NE(help.find("--log-level"), std::string::npos);
  }
}

TEST(CommandLineParserTest, FullHelpListsCommandsAndDescription) {
  CliParsers parsers = configureCLIParser();
  const std::string help = helpText(parsers);
  EXPECT_NE(help.find(PROGRAM_DESCRIPTION), std::string::npos);
  EXPECT_NE(help.find("Available commands"), std::string::npos);
  // Checks that share is listed before download.
  EXPECT_LT(help.find("share"), help.find("download"));
  EXPECT_NE(help.find("Show version information and enabled addons"), std::string::npos);
  EXPECT_EQ(usageLine(parsers),
            "usage: qbm [-h] [--version] [--cli] [--log-level LEVEL_OR_FILE] [--proxy PROXY] "
            "{share,download} ...");
}

TEST(CommandLineParserTest, AddOnOptionsLandInExtrasByDestination) {
  CliParsers parsers = configureCLIParser();
  // Options are added to the share command after configuration. "--preferred-tunnel" lands under
  // "preferredTunnel" and the flag "--dry-run" under "dryRun" with the value true.
  parsers.share->add_option("--preferred-tunnel")->expected(1);
  parsers.share->add_flag("--dry-run");
  const Arguments args =
      parseBoth(parsers, {"share", "f", "--preferred-tunnel", "bore", "--dry-run"});
  EXPECT_EQ(args.extras.at("preferredTunnel"), "bore");
  EXPECT_EQ(args.extras.at("dryRun"), true);
  // destinationOf gives the same camel-case name for the built-in options.
  EXPECT_EQ(destinationOf(*parsers.share->get_option("--max-downloads")), "maxDownloads");
}

}  // namespace
}  // namespace qbm::cli
