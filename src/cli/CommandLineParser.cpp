/*
 * Builds the qbm command-line parsers with CLI11 and turns a parse into an Arguments record.
 * configureCLIParser builds the globals parser first and lets add-ons add to it, then copies its
 * options into the full parser and into every command so that global options are accepted at any
 * level. Both parse functions reverse the words, because CLI11's vector overload consumes its
 * words from the back. After a parse, storeGiven visits each option that was given and passes it
 * through destinationOf to store. store fills a core field of Arguments or, for any other
 * destination, an entry of `extras`.
 */
#include "cli/CommandLineParser.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>

#include "cli/CliEvents.h"
#include "cli/Validators.h"
#include "kernel/Errors.h"
#include "settings/Constants.h"

namespace qbm::cli {
namespace {

// The help section under which share, download and the add-ons' commands are all listed.
constexpr const char* kCommandsGroup = "Available commands";

// A CLI11 validator running one of our value checks; `upperCase` keeps the checked value (the
// log level answers its upper-cased form).
template <class Check>
CLI::Validator validatorFor(Check check, std::string name, bool keepResult = false) {
  // An empty answer means the value was accepted, and a ParseError's message becomes CLI11's
  // failure text. With keepResult, the checked string replaces the given text, which is how
  // --log-level stores the form validateLogLevel answers.
  return CLI::Validator(
      [check, keepResult](std::string& value) -> std::string {
        try {
          auto checked = check(value);
          // Checks that answer a number (port, timeout, max downloads) never rewrite the value;
          // store converts the text again.
          if constexpr (std::is_same_v<decltype(checked), std::string>) {
            if (keepResult) value = checked;
          }
          return {};
        } catch (const ParseError& error) {
          return error.what();
        }
      },
      "", std::move(name));
}

CLI::Option* addFlag(CLI::App& app, const std::string& names, const std::string& help) {
  return app.add_flag(names)->description(help);
}

// Exactly one value per occurrence; when the option is repeated, TakeLast keeps the last value.
// The metavar only shows in help.
CLI::Option* addValueOption(CLI::App& app, const std::string& names, const std::string& help,
                            const std::string& metavar = {}) {
  // No callback is bound; the values are read back from the option's results after parsing, by
  // valueOf.
  auto* option = app.add_option(names, CLI::callback_t{}, help);
  option->expected(1);
  option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  if (!metavar.empty()) option->type_name(metavar);
  return option;
}

void addGlobalOptions(CLI::App& app) {
  addFlag(app, "--version", "Show version information and enabled addons");
  addFlag(app, "--cli", "Run in CLI mode without GUI (optional)");
  addValueOption(app, "--log-level",
                 "Set logging level (DEBUG, INFO, WARNING, ERROR) or path to logging config JSON "
                 "file (default: WARNING)",
                 "LEVEL_OR_FILE")
      ->transform(validatorFor(validateLogLevel, "LOG_LEVEL", true));
  addValueOption(
      app, "--proxy",
      "Proxy server for all outbound connections. Formats: [user:pass@]host:port (defaults to "
      "SOCKS5), socks5[h]://[user:pass@]host:port, http[s]://[user:pass@]host:port. SOCKS5 "
      "proxies work for both tunnel and HTTP requests. HTTP proxies only work for HTTP requests "
      "(not tunnel)",
      "PROXY");
}

// Deciding which options are flags matters both for copying options and for storing their values:
// a flag is stored as true rather than as text.
bool isFlag(const CLI::Option& option) { return option.get_expected_max() == 0; }

// Copies the global-options parser's options (add-ons' included) into another parser, so they
// are accepted and listed there too. Values are read from phase one, which also validated them.
void copyGlobalOptions(const CLI::App& globals, CLI::App& target) {
  // Builds a names string such as "-o,--output", which add_option accepts. The copies carry no
  // validators or transforms. Their values are never stored, because phase two skips global
  // destinations.
  for (const CLI::Option* option : globals.get_options()) {
    std::string names;
    for (const auto& shortName : option->get_snames())
      names += (names.empty() ? "-" : ",-") + shortName;
    for (const auto& longName : option->get_lnames())
      names += (names.empty() ? "--" : ",--") + longName;
    if (isFlag(*option)) {
      addFlag(target, names, option->get_description());
    } else {
      auto* copy = target.add_option(names, CLI::callback_t{}, option->get_description());
      copy->expected(option->get_expected_min(), option->get_expected_max());
      copy->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
      copy->type_name(option->get_type_name());
    }
  }
}

// --auth-password, whose value may also come from the environment, where the process list
// does not show it.
void addPasswordOption(CLI::App& app, const std::string& help) {
  addValueOption(app, "--auth-password",
                 help + ". Or set " + std::string(AUTH_PASSWORD_VARIABLE) +
                     " instead, which keeps the password out of the process list",
                 "PASSWORD")
      ->envname(std::string(AUTH_PASSWORD_VARIABLE));
}

std::string uploadHelp() {
  return "Upload file to Quillbeam server to share it (Share duration after upload). Default: " +
         std::string(settings::DEFAULT_UPLOAD_DURATION);
}

std::string authUserHelp() {
  return "Username for HTTP Basic Authentication (default: '" +
         std::string(settings::DEFAULT_AUTH_USER_NAME) + "')";
}

// A name without dashes makes FILE_OR_FOLDER a positional; destinationOf maps it to "file".
void addShareOptions(CLI::App& share, const std::vector<std::string>& uploadChoices) {
  addValueOption(share, "FILE_OR_FOLDER", "Choose a file or folder you want to share");
  addValueOption(share, "--json", "Output link and settings to a JSON file", "JSON_FILE");
  std::string choices;
  // The labels joined with commas, for example "a,b", serve both as the help placeholder "{a,b}"
  // and in the rejection message.
  for (const auto& choice : uploadChoices) choices += (choices.empty() ? "" : ",") + choice;
  auto* upload = share.add_option("--upload", CLI::callback_t{}, uploadHelp());
  upload->expected(0, 1);
  upload->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  upload->type_name("{" + choices + "}");
  // Given bare, the option receives an empty value, which stands for the default duration.
  upload->transform(CLI::Validator(
      [uploadChoices, choices](std::string& value) -> std::string {
        if (value.empty()) value = std::string(settings::DEFAULT_UPLOAD_DURATION);
        if (std::find(uploadChoices.begin(), uploadChoices.end(), value) != uploadChoices.end()) {
          return {};
        }
        return "invalid choice: '" + value + "' (choose from " + choices + ")";
      },
      "", "DURATION"));
  addFlag(share, "--resume",
          "Resume a previously interrupted upload (requires previous upload session to exist)");
  addValueOption(share, "--pause", "Pause upload at specified percentage (1-99, requires --upload)",
                 "PERCENTAGE")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // Only checks that parseWholeNumber accepts the text. An empty answer from it rejects
            // the value, and store parses the text again.
            return parseWholeNumber(value) ? std::string{} : "invalid int value: '" + value + "'";
          },
          "", "INT"));
  addValueOption(share, "--max-downloads",
                 "Maximum number of downloads before the server automatically shuts down (P2P "
                 "mode only). 0 means unlimited.",
                 "MAX_DOWNLOADS")
      ->check(validatorFor(validateMaxDownloads, "MAX_DOWNLOADS"));
  addValueOption(share, "--timeout",
                 "Timeout in seconds before the server automatically shuts down (P2P mode only). "
                 "0 means no timeout.",
                 "TIMEOUT")
      ->check(validatorFor(validateTimeout, "TIMEOUT"));
  addValueOption(share, "--port",
                 "Port number for local server (1024-65535, default: auto-detect available port)",
                 "PORT")
      ->check(validatorFor(validatePort, "PORT"));
  addValueOption(share, "--auth-user", authUserHelp(), "USERNAME");
  addPasswordOption(share, "Password for HTTP Basic Authentication (enables auth protection)");
  addFlag(share, "--force-relay",
          "Force relayed P2P mode, disable direct WebRTC connections (can be overridden by "
          "?webrtc=on URL parameter)");
  addFlag(share, "--e2ee", "Enable end-to-end encryption for file sharing (both HTTP and WebRTC)");
}

void addDownloadOptions(CLI::App& download) {
  // Required, so "download" given without a URL is a parse error.
  addValueOption(download, "URL", "Quillbeam URL to download from")->required();
  addValueOption(download, "-o,--output", "Output file path (default: use filename from server)",
                 "PATH");
  addFlag(download, "--resume",
          "Resume incomplete download (like curl -C), otherwise overwrite existing file");
  addValueOption(download, "--auth-user", authUserHelp(), "USERNAME");
  addPasswordOption(download, "Password for HTTP Basic Authentication");
}

// The value an option received in the last parse, as JSON: true for a flag, the (last) text
// otherwise; an option given bare that takes an optional value answers an empty text.
nlohmann::json valueOf(const CLI::Option& option) {
  // A flag answers true however many times it was given.
  if (isFlag(option)) return true;
  const auto& results = option.results();
  // A bare --upload can leave no result text, which is why store also maps an empty --upload value
  // to the default duration.
  if (results.empty()) return std::string{};
  return results.back();
}

// Options with a destination of the core record; everything else lands in `extras`. Values
// reaching here passed their validators already.
void store(Arguments& args, const std::string& destination, const nlohmann::json& value) {
  using Setter = void (*)(Arguments&, const std::string&);
  // Built once per process. Flag setters ignore the text. The numeric setters rerun the validators
  // only to convert the text, since it already passed them during the parse.
  static const std::map<std::string, Setter> kCore{
      {"version", [](Arguments& a, const std::string&) { a.version = true; }},
      {"cli", [](Arguments& a, const std::string&) { a.cli = true; }},
      {"logLevel", [](Arguments& a, const std::string& v) { a.logLevel = v; }},
      {"proxy", [](Arguments& a, const std::string& v) { a.proxy = v; }},
      {"file", [](Arguments& a, const std::string& v) { a.file = v; }},
      {"json", [](Arguments& a, const std::string& v) { a.json = v; }},
      {"upload",
       [](Arguments& a, const std::string& v) {
         a.upload = v.empty() ? std::string(settings::DEFAULT_UPLOAD_DURATION) : v;
       }},
      {"resume", [](Arguments& a, const std::string&) { a.resume = true; }},
      {"pause", [](Arguments& a, const std::string& v) { a.pause = parseWholeNumber(v); }},
      {"maxDownloads",
       [](Arguments& a, const std::string& v) { a.maxDownloads = validateMaxDownloads(v); }},
      {"timeout", [](Arguments& a, const std::string& v) { a.timeout = validateTimeout(v); }},
      {"port", [](Arguments& a, const std::string& v) { a.port = validatePort(v); }},
      {"authUser", [](Arguments& a, const std::string& v) { a.authUser = v; }},
      {"authPassword", [](Arguments& a, const std::string& v) { a.authPassword = v; }},
      {"forceRelay", [](Arguments& a, const std::string&) { a.forceRelay = true; }},
      {"e2ee", [](Arguments& a, const std::string&) { a.e2ee = true; }},
      {"url", [](Arguments& a, const std::string& v) { a.url = v; }},
      {"output", [](Arguments& a, const std::string& v) { a.output = v; }},
  };
  const auto setter = kCore.find(destination);
  if (setter == kCore.end()) {
    // Extras keep the JSON value as it is: true for a flag, the text otherwise. A later store for
    // the same destination overwrites it.
    args.extras[destination] = value;
    return;
  }
  // A flag's true value reaches its setter as empty text, which flag setters ignore.
  setter->second(args, value.is_string() ? value.get<std::string>() : std::string{});
}

bool isGlobalDestination(const std::string& destination, const CLI::App& globals) {
  for (const CLI::Option* option : globals.get_options()) {
    if (destinationOf(*option) == destination) return true;
  }
  return false;
}

// Options not given (a count of zero) and the help option are skipped. With `globalsToSkip`, the
// unvalidated copies of the global options are not stored. For example, "share --log-level debug"
// keeps the value phase one validated, not the raw "debug".
void storeGiven(Arguments& args, const CLI::App& app, const CLI::App* globalsToSkip) {
  for (const CLI::Option* option : app.get_options()) {
    if (option->count() == 0 || option == app.get_help_ptr()) continue;
    const std::string destination = destinationOf(*option);
    if (globalsToSkip != nullptr && isGlobalDestination(destination, *globalsToSkip)) continue;
    store(args, destination, valueOf(*option));
  }
}

std::vector<std::string> reversed(std::vector<std::string> words) {
  std::reverse(words.begin(), words.end());
  return words;
}

// CLI11 joins the words of an ExtrasError back to front; throws it again for the same parser
// with the words in command-line order. Called from a handler of that error.
[[noreturn]] void rethrowExtrasInOrder(const CLI::App& app) {
  // Collects the parser and all nested commands breadth-first. An index is used because push_back
  // can invalidate iterators while `apps` grows.
  std::vector<const CLI::App*> apps{&app};
  for (std::size_t i = 0; i < apps.size(); ++i) {
    for (const CLI::App* command : apps[i]->get_subcommands()) apps.push_back(command);
  }
  for (const CLI::App* parser : apps) {
    // The words this parser itself left unconsumed, not those of its commands. They come back to
    // front because the input was reversed.
    std::vector<std::string> words = parser->remaining(false);
    if (parser->get_allow_extras() || words.empty()) continue;
    throw CLI::ExtrasError(parser->get_name(), reversed(std::move(words)));
  }
  // Bare rethrow of the caught ExtrasError when no parser claims the words; this is only valid
  // inside a handler.
  throw;
}

}  // namespace

std::vector<std::string> defaultUploadChoices() {
  std::vector<std::string> labels;
  for (const auto& retention : settings::RETENTION_TIMES) labels.emplace_back(retention.label);
  return labels;
}

// The first long name wins over a short name. Positionals are looked up in kPositionals, and a
// positional missing from it keeps its own name unchanged.
std::string destinationOf(const CLI::Option& option) {
  static const std::map<std::string, std::string> kPositionals{{"FILE_OR_FOLDER", "file"},
                                                               {"URL", "url"}};
  std::string name;
  if (!option.get_lnames().empty()) {
    name = option.get_lnames().front();
  } else if (!option.get_snames().empty()) {
    name = option.get_snames().front();
  } else {
    name = option.get_name();
    if (auto found = kPositionals.find(name); found != kPositionals.end()) return found->second;
  }
  std::string camel;
  bool upperNext = false;
  for (char c : name) {
    if (c == '-' || c == '_') {
      // A separator capitalises the next letter only once something has been written. So
      // "max-downloads" becomes "maxDownloads" and "_x" becomes "x", while "e2ee" stays "e2ee".
      upperNext = !camel.empty();
    } else {
      camel += upperNext ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upperNext = false;
    }
  }
  return camel;
}

// The order matters. Add-ons register their global options before any copy is made, so the copies
// include them. The share-options event fires after the core share options exist.
CliParsers configureCLIParser(const std::vector<std::string>& uploadChoices) {
  CliParsers parsers;
  parsers.uploadChoices = uploadChoices;
  parsers.globals = std::make_unique<CLI::App>("", PROGRAM_NAME);
  // With no arguments this removes the help option. As a result -h and --help fall through as
  // extras to the full parser, and no help option gets copied into it.
  parsers.globals->set_help_flag();
  parsers.globals->allow_extras();
  addGlobalOptions(*parsers.globals);
  triggerGlobalOptionsRegister(*parsers.globals);

  parsers.full = std::make_unique<CLI::App>(PROGRAM_DESCRIPTION, PROGRAM_NAME);
  parsers.full->set_help_flag("-h,--help", "show this help message and exit");
  // At most one command. None is also accepted, and then `command` stays empty.
  parsers.full->require_subcommand(0, 1);
  copyGlobalOptions(*parsers.globals, *parsers.full);

  // A local registry; each entry becomes a command after share and download, and its
  // setupFunction, when set, fills that command.
  CommandRegistry registry;
  triggerCommandsRegister(*parsers.full, registry);

  parsers.share = parsers.full->add_subcommand("share", "Share a file (default command)");
  parsers.share->group(kCommandsGroup);
  copyGlobalOptions(*parsers.globals, *parsers.share);
  addShareOptions(*parsers.share, uploadChoices);
  triggerShareOptionsRegister(*parsers.share);

  parsers.download = parsers.full->add_subcommand("download", "Download a file from Quillbeam URL");
  parsers.download->group(kCommandsGroup);
  copyGlobalOptions(*parsers.globals, *parsers.download);
  addDownloadOptions(*parsers.download);

  parsers.commandNames = {"share", "download"};
  for (auto& [name, entry] : registry) {
    CLI::App* command = parsers.full->add_subcommand(name, entry.help);
    command->group(kCommandsGroup);
    copyGlobalOptions(*parsers.globals, *command);
    if (entry.setupFunction) entry.setupFunction(*command);
    parsers.commandNames.push_back(name);
  }
  return parsers;
}

void markUploadOptionsUnavailable(CliParsers& parsers) {
  for (const char* name : {"--upload", "--resume", "--pause"}) {
    // Skips a name the share parser lacks. The options that exist keep parsing; only their help
    // text changes.
    CLI::Option* option = parsers.share->get_option_no_throw(name);
    if (option == nullptr) continue;
    option->description(option->get_description() +
                        " [not available: the Upload add-on is not loaded]");
  }
}

// Any parse error, such as a rejected --log-level, propagates to the caller. Unknown words, the
// command and -h included, stay in `remaining`.
GlobalParse parseGlobalArguments(CliParsers& parsers, const std::vector<std::string>& argv) {
  auto words = reversed(argv);
  parsers.globals->parse(words);
  GlobalParse result;
  storeGiven(result.globals, *parsers.globals, nullptr);
  result.remaining = parsers.globals->remaining();
  return result;
}

// Only ExtrasError is caught, to put its words back in command-line order; every other parse error
// propagates unchanged.
Arguments parseFullArguments(CliParsers& parsers, const std::vector<std::string>& argv,
                             const Arguments& globals) {
  auto words = reversed(argv);
  try {
    parsers.full->parse(words);
  } catch (const CLI::ExtrasError&) {
    rethrowExtrasInOrder(*parsers.full);
  }
  // Starts from the phase-one record and adds only non-global options from this parse.
  Arguments args = globals;
  storeGiven(args, *parsers.full, parsers.globals.get());
  // After a parse this lists the selected commands. Because of require_subcommand(0, 1) there is
  // at most one, and its name becomes `command`.
  for (const CLI::App* command : parsers.full->get_subcommands()) {
    args.command = command->get_name();
    storeGiven(args, *command, parsers.globals.get());
  }
  return args;
}

std::string usageLine(const CliParsers& parsers) {
  std::string usage = std::string("usage: ") + PROGRAM_NAME;
  const CLI::App& full = *parsers.full;
  // One bracket per option of the full parser, the help option included, using the short name when
  // there is one. For example: "usage: qbm [-h] [--log-level LEVEL_OR_FILE] ... {share,download}
  // ...".
  for (const CLI::Option* option : full.get_options()) {
    std::string name = option->get_snames().empty() ? "--" + option->get_lnames().front()
                                                    : "-" + option->get_snames().front();
    if (!isFlag(*option)) name += " " + option->get_type_name();
    usage += " [" + name + "]";
  }
  std::string commands;
  for (const auto& command : parsers.commandNames) {
    commands += (commands.empty() ? "" : ",") + command;
  }
  return usage + " {" + commands + "} ...";
}

// CLI11's help follows the command the last parse selected.
std::string helpText(const CliParsers& parsers) { return parsers.full->help(); }

std::string fullHelpText(const CliParsers& parsers) {
  // Calls the formatter on the full parser directly, so a selected command does not change the
  // output.
  return parsers.full->get_formatter()->make_help(parsers.full.get(), PROGRAM_NAME,
                                                  CLI::AppFormatMode::Normal);
}

int reportParseError(const CliParsers& parsers, const CLI::Error& error) {
  if (dynamic_cast<const CLI::CallForHelp*>(&error) != nullptr ||
      dynamic_cast<const CLI::CallForAllHelp*>(&error) != nullptr) {
    std::cout << helpText(parsers) << std::flush;
    return 0;
  }
  std::cerr << usageLine(parsers) << '\n'
            << PROGRAM_NAME << ": error: " << error.what() << std::endl;
  // Every parse error other than a help request answers 2.
  return 2;
}

}  // namespace qbm::cli
