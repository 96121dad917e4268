#pragma once
// The parsers of the `qbm` command line: the global-options parser (phase one: global options
// only, unknown words kept), the full parser with the "share" and "download" commands and the
// add-ons' commands (phase two), and the conversion of a parse into an Arguments record.
//
// Owns its CLI::App objects (the command parsers belong to the full parser). Add-ons extend the
// parsers through the command-line events while configureCLIParser builds them.
//
// Thread-safety: none; the parsers are built and used on one thread.

#include <CLI/CLI.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/Arguments.h"
#include "cli/CommandRegistry.h"

namespace qbm::cli {

struct CliParsers {
  std::unique_ptr<CLI::App> full;
  std::unique_ptr<CLI::App> globals;
  // "share", "download", then the add-ons' commands in registration order.
  std::vector<std::string> commandNames;
  CLI::App* share = nullptr;     // owned by `full`
  CLI::App* download = nullptr;  // owned by `full`
  std::vector<std::string> uploadChoices;
};

inline constexpr const char* PROGRAM_NAME = "qbm";
inline constexpr const char* PROGRAM_DESCRIPTION =
    "Quillbeam makes file sharing fast, simple, and secure.";
// Where --auth-password of share and download is read from when the option is not given.
inline constexpr std::string_view AUTH_PASSWORD_VARIABLE = "QBM_AUTH_PASSWORD";

// The retention labels in table order, for when no feature manager answers them.
std::vector<std::string> defaultUploadChoices();

// Builds every parser anew; add-on observers run on each call. `uploadChoices` are the feature
// manager's retention labels in order. Parse errors are thrown (CLI::ParseError), never turned
// into a process exit here.
CliParsers configureCLIParser(
    const std::vector<std::string>& uploadChoices = defaultUploadChoices());

// Marks the share options that only the Upload add-on serves (--upload, --resume, --pause) in
// help, for a run in which that add-on is not loaded: they are still parsed, so a command line
// that uses them gets its own refusal instead of a parse error.
void markUploadOptionsUnavailable(CliParsers& parsers);

// Phase one: parses `argv` (without the program name) with the global-options parser and
// answers the global options plus the words it did not know, in their order.
struct GlobalParse {
  Arguments globals;
  std::vector<std::string> remaining;
};
GlobalParse parseGlobalArguments(CliParsers& parsers, const std::vector<std::string>& argv);

// Phase two: parses the rewritten list with the full parser. Global options are taken from
// `globals` (phase one validated them); everything else from this parse.
Arguments parseFullArguments(CliParsers& parsers, const std::vector<std::string>& argv,
                             const Arguments& globals);

// "usage: qbm [-h] [--version] ... {share,download,...} ...": the full parser's usage line.
std::string usageLine(const CliParsers& parsers);

// The full help of the parser that the last parse selected (a command's help after "share -h").
std::string helpText(const CliParsers& parsers);

// The full parser's own help, whatever the last parse selected.
std::string fullHelpText(const CliParsers& parsers);

// Reports a parse outcome the way the command line does: a help request prints the help to
// standard output and answers 0; any other parse error prints the usage and
// "qbm: error: {message}" to standard error and answers 2.
int reportParseError(const CliParsers& parsers, const CLI::Error& error);

// The destination of an option that has no core destination: its first long name in camelCase
// ("--preferred-tunnel" → "preferredTunnel"), or a positional's name.
std::string destinationOf(const CLI::Option& option);

}  // namespace qbm::cli
