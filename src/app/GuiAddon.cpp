/*
 * Registers the desktop add-on and builds the host table the GUI module runs against. The add-on's
 * initialize step fails unless qbm-gui.so is found beside the executable and a display is
 * reachable; for a --cli run, it is enough that a display is named. Otherwise it registers
 * runGUIMain. When runGUIMain is called, it loads the module's entry symbol and passes it a
 * process-lifetime GuiHost of callbacks into the parser, settings, secrets, the account add-on and
 * resume state. Display probes use non-blocking sockets, so only TCP displays are waited on, and
 * only for a bounded time.
 */
#include "app/GuiAddon.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <memory>
#include <vector>

#include "addons/api/ServiceSettings.h"
#include "addons/features/AccountFeatureManager.h"
#include "addons/features/FeaturesAddon.h"
#include "addons/gui/GuiHost.h"
#include "addons/upload/ResumeTracker.h"
#include "cli/CommandLineParser.h"
#include "cli/GlobalArguments.h"
#include "cli/ShareValidation.h"
#include "kernel/AddonsManager.h"
#include "kernel/ClassRegistry.h"
#include "kernel/Environment.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "kernel/SecretGetter.h"
#include "kernel/SharedModule.h"
#include "kernel/Shutdown.h"
#include "kernel/StorageLocator.h"
#include "kernel/UniqueFd.h"
#include "settings/Constants.h"
#include "settings/SettingsGetter.h"
#include "util/Browser.h"
#include "util/Versions.h"

namespace qbm::app {
namespace {

namespace gui = addons::gui;
constexpr const char* GUI_ADDON = "GUI";
constexpr const char* MODULE_FILE = "qbm-gui.so";
// X11 display n over TCP listens on port 6000 + n, so "host:2" is probed at port 6002.
constexpr int TCP_DISPLAY_BASE = 6000;
// Bound on the wait for a TCP display's handshake (a local socket is never waited on).
constexpr int TCP_PROBE_TIMEOUT_MS = 1000;
constexpr const char* NO_DISPLAY_NAMED = "neither DISPLAY nor WAYLAND_DISPLAY is set";

std::filesystem::path runningExecutable() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

// The probes below answer why no server took the connection, or nothing when one did. They never
// wait on the server: a display that is slow to answer must not hold up start-up, and a slow
// display is still a display.
using ProbeFailure = std::optional<std::string>;

std::string errnoText(int error) { return std::strerror(error); }

// For an abstract socket, sun_path starts with the zeroed NUL byte and the name follows with no
// terminator, so the length is offset + name length. A filesystem path adds one byte for its
// terminator. A name that leaves no room for that byte is refused.
ProbeFailure connectUnix(const std::string& path, bool abstract) {
  const std::string shown = (abstract ? "@" : "") + path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (path.empty() || path.size() + offset >= sizeof address.sun_path)
    return shown + ": not a usable socket name";
  std::memcpy(address.sun_path + offset, path.data(), path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                             (abstract ? 0 : 1));
  kernel::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return shown + ": " + errnoText(errno);
  // Immediate success means a server accepted the connection; the descriptor closes when fd goes
  // out of scope.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) return std::nullopt;
  // A full accept queue answers EAGAIN at once (a blocking connect would wait for the server):
  // someone listens there, so the display is up, only busy.
  if (errno == EAGAIN) return std::nullopt;
  return shown + ": " + errnoText(errno);
}

ProbeFailure connectTcp(const std::string& host, int port) {
  const std::string shown = host + " port " + std::to_string(port);
  // Refused before htons truncates the value: display "host:60000" would give port 66000.
  if (port > 65535) return shown + ": not a port";
  sockaddr_storage address{};
  socklen_t length = 0;
  // Only "localhost" is translated. Any other host must already be a numeric IPv4 or IPv6 address,
  // so no name lookup happens here.
  const std::string numeric = host == "localhost" ? "127.0.0.1" : host;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, numeric.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, numeric.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return shown + ": a host name, not resolved at start-up";
  }
  kernel::UniqueFd fd(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return shown + ": " + errnoText(errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length) == 0) return std::nullopt;
  // EINPROGRESS means the connection is pending. The poll below waits up to TCP_PROBE_TIMEOUT_MS
  // for the socket to become writable.
  if (errno != EINPROGRESS) return shown + ": " + errnoText(errno);
  pollfd wait{fd.get(), POLLOUT, 0};
  const int ready = ::poll(&wait, 1, TCP_PROBE_TIMEOUT_MS);
  if (ready < 0) return shown + ": " + errnoText(errno);
  if (ready == 0) return shown + ": no answer within " + std::to_string(TCP_PROBE_TIMEOUT_MS) + " ms";
  int failure = 0;
  socklen_t size = sizeof failure;
  // SO_ERROR holds the pending connect's result. If getsockopt itself fails, its errno is reported
  // instead.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  if (failure != 0) return shown + ": " + errnoText(failure);
  return std::nullopt;
}

// Splits at the last colon and drops any screen suffix. For example, ":0.1" gives an empty host
// and number "0", and "host:10" gives TCP port 6010. At most five digits are accepted, so
// std::stoi cannot overflow.
ProbeFailure x11DisplayFailure(const std::string& display) {
  const auto colon = display.rfind(':');
  if (colon == std::string::npos) return std::string("no display number");
  const std::string host = display.substr(0, colon);
  std::string number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos)
    return std::string("no display number");
  // A host that starts with '/' names the socket path directly; the path is rebuilt as host:number
  // without the screen part.
  if (!host.empty() && host.front() == '/') return connectUnix(host + ":" + number, false);
  if (host.empty() || host == "unix") {
    const std::string socket = "/tmp/.X11-unix/X" + number;
    const ProbeFailure file = connectUnix(socket, false);
    if (!file) return std::nullopt;
    // Tried only when the socket file refuses. If both fail, the two reasons are joined with "; ".
    const ProbeFailure abstract = connectUnix(socket, true);
    if (!abstract) return std::nullopt;
    return *file + "; " + *abstract;
  }
  return connectTcp(host, TCP_DISPLAY_BASE + std::stoi(number));
}

ProbeFailure waylandDisplayFailure(const std::string& display) {
  // Callers pass a non-empty name taken from envNonEmpty. An absolute name is used as is;
  // otherwise the name is resolved inside XDG_RUNTIME_DIR.
  if (display.front() == '/') return connectUnix(display, false);
  const auto runtime = kernel::envNonEmpty("XDG_RUNTIME_DIR");
  if (!runtime) return std::string("XDG_RUNTIME_DIR is not set");
  return connectUnix(*runtime + "/" + display, false);
}

// The share command's inputs, minus help and the global options the parser copies in.
std::vector<gui::FormOption> shareForm() {
  // The parser is given the upload retention labels so that the form lists the same retention
  // choices the command line accepts.
  cli::CliParsers parsers = cli::configureCLIParser(
      [] {
        std::vector<std::string> labels;
        for (const auto& [label, duration] :
             settings::SettingsGetter::getInstance().getFeatureManager().getUploadRetentionTimes())
          labels.push_back(label);
        return labels;
      }());
  std::set<std::string> globalNames;
  // Collects the long names of the global options, so options the share parser shares with the
  // globals are left out of the form.
  for (const CLI::Option* option : parsers.globals->get_options())
    for (const auto& name : option->get_lnames()) globalNames.insert(name);
  std::vector<gui::FormOption> form;
  for (const CLI::Option* option : parsers.share->get_options()) {
    const auto& longNames = option->get_lnames();
    if (!longNames.empty() && (longNames.front() == "help" || globalNames.count(longNames.front())))
      continue;
    // An option with only short names has no long name to show and is skipped.
    if (longNames.empty() && !option->get_snames().empty()) continue;  // "-h"
    gui::FormOption field;
    field.positional = option->nonpositional() == false;
    field.name = field.positional ? option->get_name() : "--" + longNames.front();
    field.help = option->get_description();
    // A flag takes no value. optionalValue marks options whose value may be left out.
    field.flag = option->get_expected_max() == 0;
    field.optionalValue = option->get_expected_min() == 0 && !field.flag;
    const std::string type = option->get_type_name();
    // A type name such as "{a,b}" becomes the choices "a" and "b"; "{}" is too short to qualify
    // and yields no choices.
    if (type.size() > 2 && type.front() == '{' && type.back() == '}') {
      std::stringstream choices(type.substr(1, type.size() - 2));
      for (std::string choice; std::getline(choices, choice, ',');) field.choices.push_back(choice);
    }
    form.push_back(std::move(field));
  }
  return form;
}

cli::Arguments parseShare(const std::vector<std::string>& words) {
  cli::CliParsers parsers = cli::configureCLIParser();
  try {
    return cli::parseFullArguments(parsers, words, cli::Arguments{});
  } catch (const CLI::Error& error) {
    // Rethrown as std::runtime_error, so the desktop needs no CLI11 types to show the message.
    throw std::runtime_error(error.what());
  }
}

gui::EarlyGlobals applyGlobals(const std::vector<std::string>& words) {
  cli::CliParsers parsers = cli::configureCLIParser();
  cli::GlobalParse parse;
  try {
    parse = cli::parseGlobalArguments(parsers, words);
  } catch (const CLI::Error&) {
    return {};  // a parse failure counts as no early arguments
  }
  const cli::GlobalArgumentsResult result = cli::processGlobalArguments(parse.globals);
  // Only the exit code and proxy settings reach the desktop; the rest of the global result is
  // dropped.
  return {result.exitCode, result.proxyConfig};
}

// Test hook (QBM_TEST_RESUMABLE_UPLOADS names a JSON list of uploads): stands in for the upload
// add-on's list so the desktop's resume offer can be driven end to end.
class ListedResumableUploads : public gui::ResumableUploads {
 public:
  explicit ListedResumableUploads(std::filesystem::path file) : file_(std::move(file)) {}
  // The file is read again on every call. It must hold an array of objects with all six keys,
  // because at() throws when one is missing.
  std::vector<gui::ResumableUpload> list() override {
    std::ifstream in(file_);
    std::vector<gui::ResumableUpload> uploads;
    for (const auto& entry : nlohmann::json::parse(in)) {
      uploads.push_back({entry.at("path"), entry.at("name"), entry.at("size"),
                         entry.at("completedChunks"), entry.at("totalChunks"),
                         entry.at("retention")});
    }
    return uploads;
  }
  std::optional<gui::ResumableUpload> find(const std::string& path,
                                           const std::string& retention) override {
    // Each lookup re-reads the list. An entry matches only when both path and retention are equal,
    // so one file with two retentions can have two entries.
    for (auto& upload : list())
      if (upload.path == path && upload.retention == retention) return upload;
    return std::nullopt;
  }

 private:
  std::filesystem::path file_;
};

// The upload add-on's resume states, as the desktop's resume offer reads them.
class StoredResumableUploads final : public gui::ResumableUploads {
 public:
  std::vector<gui::ResumableUpload> list() override {
    std::vector<gui::ResumableUpload> uploads;
    // The resume states are read again on each call, so the desktop sees uploads that other runs
    // added or finished.
    for (const auto& state : addons::upload::listResumeStates()) {
      uploads.push_back({state.filePath, state.fileName, state.size, state.completedChunks,
                         state.totalChunks, state.retention});
    }
    return uploads;
  }
  std::optional<gui::ResumableUpload> find(const std::string& path,
                                           const std::string& retention) override {
    for (auto& upload : list()) {
      if (upload.path == path && upload.retention == retention) return upload;
    }
    return std::nullopt;
  }
};

std::shared_ptr<gui::ResumableUploads> listedResumableUploads(const std::string& file) {
  return std::make_shared<ListedResumableUploads>(file);
}

const gui::GuiHost& buildHost(cli::ShareFunction share) {
  // Lives to the end of the process: a sign-in thread of the window may outlast the window.
  static gui::GuiHost host;
  host.logger = kernel::getLogger("GUI");
  host.programVersion = PUBLIC_VERSION;
  host.serviceBaseURL = addons::api::SERVER();
  host.supportURL = settings::SUPPORT_URL();
  host.staticRoot = settings::SettingsGetter::getInstance().staticRoot();
  host.processArguments = settings::processArguments();
  // EXE_PATH, when set and non-empty, takes precedence over /proc/self/exe.
  host.executable = kernel::envNonEmpty("EXE_PATH").value_or(runningExecutable().string());
  host.packaged = settings::SettingsGetter::getInstance().isRunOnExecutable();
  host.shareForm = shareForm;
  host.parseShare = parseShare;
  host.applyGlobals = applyGlobals;
  host.validate = [](cli::Arguments& args) { return cli::processArgumentsAndCommands(args); };
  host.compatible = [](const std::function<void(const std::string&)>& show) {
    return util::validateCompatibleWithServer(
        [&show](std::string_view message) { show(std::string(message)); });
  };
  host.checkVersion = [] {
    const auto verdict = util::checkVersionCompatibility();
    return gui::VersionVerdict{verdict.serverIsNewer, verdict.isCompatible};
  };
  host.account = [] {
    const auto user = settings::SettingsGetter::getInstance().getFeatureManager().user();
    return gui::AccountState{!user.email.empty(), user.email, user.updateURL};
  };
  host.login = [] {
    // Sign-in needs the account feature manager; with any other manager, the call throws instead
    // of signing in.
    auto* account = dynamic_cast<addons::features::AccountFeatureManager*>(
        &settings::SettingsGetter::getInstance().getFeatureManager());
    if (account == nullptr) throw std::runtime_error("the account add-on is not loaded");
    return account->login("", "web");
  };
  host.findConfig = [](const std::string& name) {
    return kernel::StorageLocator::getInstance().findConfig(name);
  };
  host.secret = [](const std::string& key) { return kernel::SecretGetter::getInstance().get(key); };
  host.addSecret = [](const std::string& key, const std::string& value) {
    kernel::SecretGetter::getInstance().add(key, value);
  };
  host.removeSecret = [](const std::string& key) { kernel::SecretGetter::getInstance().remove(key); };
  host.secretFileExists = [] {
    std::error_code error;
    return std::filesystem::exists(kernel::SecretGetter::getInstance().getPath(), error);
  };
  // Calls getLogger with its third argument true, which restarts the GUI logger's error reporting.
  host.restartErrorReporting = [] { kernel::getLogger("GUI", PUBLIC_VERSION, true); };
  // Reports go only where this installation says (the setting --enable-reporting uses); there is
  // no built-in endpoint.
  host.errorReportingEndpoint =
      kernel::envNonEmpty(addons::features::REPORTING_DSN_SETTING).value_or("");
  host.openURL = [](const std::string& url) { return util::openInBrowser(url); };
  host.envFlag = [](const char* name) { return kernel::envFlag(name); };
  host.share = std::move(share);
  host.interruptShare = [] { kernel::Shutdown::request(); };
  host.clearInterrupt = [] { kernel::Shutdown::clear(); };
  // The test file takes precedence over stored uploads. Without either source, this call does not
  // set host.resumable.
  if (auto listed = kernel::envNonEmpty("QBM_TEST_RESUMABLE_UPLOADS")) {
    host.resumable = listedResumableUploads(*listed);
  } else if (settings::SettingsGetter::getInstance().hasUploadSupport()) {
    host.resumable = std::make_shared<StoredResumableUploads>();
  }
  return host;
}

int runDesktopModule(cli::ShareFunction share) {
  QbmGuiRunFunction entry = nullptr;
  // If the module or its symbol cannot be loaded, a warning and a console hint are produced and
  // the status is 1, with no window opened.
  try {
    entry = reinterpret_cast<QbmGuiRunFunction>(
        kernel::loadSharedModule(MODULE_FILE, QBM_GUI_ENTRY_SYMBOL));
  } catch (const kernel::SharedModuleError& e) {
    kernel::getLogger("GUI")->warn("{}", e.what());
    std::fputs("GUI support not available. Install required dependencies or use CLI mode.\n",
               stdout);
    return 1;
  }
  // The entry function receives a pointer to the static host, which stays valid after the window
  // closes.
  return entry(&buildHost(std::move(share)));
}

void initialize() {
  const auto module = findGuiModule(runningExecutable());
  if (!module) throw kernel::ModuleNotFoundError("No module named 'addons.GUI' (qbm-gui.so)");
  // A command-line run never opens a window, so it does not pay for a connection to the
  // display (measured: one connection to a busy X server costs more than the whole start-up);
  // a display that is named counts there.
  const auto arguments = settings::processArguments();
  const bool cliRun = std::find(arguments.begin(), arguments.end(), "--cli") != arguments.end();
  const bool named = kernel::envNonEmpty("DISPLAY") || kernel::envNonEmpty("WAYLAND_DISPLAY");
  // A --cli run only checks that a display is named, with no probe. Any other run probes with
  // unreachableDisplay.
  const std::optional<std::string> why =
      cliRun ? (named ? std::nullopt : std::optional<std::string>(NO_DISPLAY_NAMED))
             : unreachableDisplay();
  // The reason stays with the add-on's failure (`qbm --version` shows it).
  if (why) throw kernel::ModuleNotFoundError("no display reachable: " + *why);
  const cli::GuiMainFunction run = [](cli::ShareFunction share) {
    return runDesktopModule(std::move(share));
  };
  // Other code finds the desktop entry point under this registered name.
  kernel::registerObject("addons.GUI.runGUIMain", run);
}

}  // namespace

// The first candidate that is a regular file wins; a filesystem error counts as not found.
std::optional<std::filesystem::path> findGuiModule(const std::filesystem::path& executable) {
  const auto dir = executable.parent_path();
  for (const auto& candidate : kernel::sharedModuleCandidates(dir, MODULE_FILE)) {
    std::error_code error;
    if (std::filesystem::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

// Wayland is probed before X11, and the first display that answers ends the search with no reason.
// Otherwise the reasons are joined with ", ", for example "WAYLAND_DISPLAY=wayland-0
// (XDG_RUNTIME_DIR is not set), DISPLAY=:0 (...)".
std::optional<std::string> unreachableDisplay() {
  std::vector<std::string> reasons;
  if (const auto wayland = kernel::envNonEmpty("WAYLAND_DISPLAY")) {
    const ProbeFailure failure = waylandDisplayFailure(*wayland);
    if (!failure) return std::nullopt;
    reasons.push_back("WAYLAND_DISPLAY=" + *wayland + " (" + *failure + ")");
  }
  if (const auto display = kernel::envNonEmpty("DISPLAY")) {
    const ProbeFailure failure = x11DisplayFailure(*display);
    if (!failure) return std::nullopt;
    reasons.push_back("DISPLAY=" + *display + " (" + *failure + ")");
  }
  if (reasons.empty()) reasons.emplace_back(NO_DISPLAY_NAMED);
  std::string why;
  for (const auto& reason : reasons) why += (why.empty() ? "" : ", ") + reason;
  kernel::getLogger("GUI")->debug("No display reachable: {}", why);
  return why;
}

void registerGuiAddon() {
  std::vector<std::string> required{"Features"};
  // The upload add-on comes first when this build has it.
  if (kernel::isAddonBuilt("Upload")) required.insert(required.begin(), "Upload");
  kernel::registerAddonModule(kernel::AddonModule{GUI_ADDON, initialize, required, nullptr});
}

}  // namespace qbm::app
