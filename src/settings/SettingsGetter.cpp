/*
 * Holds the process-wide settings singleton and the helpers it relies on: a mutex-guarded argument
 * list that falls back to /proc/self/cmdline until start-up stores argv, executable name
 * adjustment, and a PATH search for which(). initialize() records the run mode, base directory,
 * normalised static root and platform, then takes the add-ons manager and loads every add-on. The
 * capability checks, isCLIMode(), getFeatureManager() and getAPIHandler() all go through that
 * manager afterwards. getFeatureManager() caches its first result in featureManager_, either the
 * add-on's manager or the dummy singleton.
 */
#include "settings/SettingsGetter.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "kernel/AddonsManager.h"
#include "kernel/Environment.h"
#include "kernel/Logging.h"
#include "kernel/StorageLocator.h"

namespace qbm::settings {
namespace fs = std::filesystem;

namespace {

// Shared slot for the argument list; an empty optional means setProcessArguments has not been
// called yet, so readers fall back to the kernel's command line.
struct ArgumentState {
  std::mutex mutex;
  std::optional<std::vector<std::string>> arguments;  // guarded by mutex
};

ArgumentState& argumentState() {
  // Heap-allocated and never deleted, so it is never destroyed at exit and stays valid for callers
  // that run late in shutdown.
  static auto* instance = new ArgumentState();
  return *instance;
}

// Splits the NUL-separated /proc/self/cmdline into words; e.g. the bytes prog\0--cli\0 give
// {"prog","--cli"}, and dropping the program name leaves {"--cli"}. A file that cannot be read
// yields an empty list.
std::vector<std::string> readProcCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      words.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  // Keeps a final word that has no trailing NUL.
  if (!current.empty()) words.push_back(std::move(current));
  if (!words.empty()) words.erase(words.begin());  // the program name
  return words;
}

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  // Requires a regular file (a filesystem error reads as false through ec) with execute permission
  // for this process, so executable directories are rejected.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

void setProcessArguments(std::vector<std::string> arguments) {
  auto& s = argumentState();
  std::lock_guard lock(s.mutex);
  s.arguments = std::move(arguments);
}

std::vector<std::string> processArguments() {
  auto& s = argumentState();
  std::lock_guard lock(s.mutex);
  // Nothing stored yet: the command line is re-read on every call rather than cached.
  if (!s.arguments) return readProcCmdline();
  return *s.arguments;
}

std::optional<std::string> executableNameFor(std::string_view binary, std::string_view platform,
                                             ExecutionMode mode) {
  if (binary.empty()) return std::nullopt;
  std::string name(binary);
  // Only the portable build on Windows gets a suffix: "tool" becomes "tool.exe", while "tool.exe",
  // and any name on other platforms or in other modes, stays as given.
  if (mode == ExecutionMode::COSMOPOLITAN_LIBC && platform == "Windows" &&
      !name.ends_with(".exe")) {
    name += ".exe";
  }
  return name;
}

std::string currentPlatformName() { return kernel::systemPlatformName(); }

SettingsGetter& SettingsGetter::create(ExecutionMode exeMode, std::string baseDir,
                                       std::string staticRoot, std::string platform) {
  return construct(exeMode, std::move(baseDir), std::move(staticRoot), std::move(platform));
}

SettingsGetter& SettingsGetter::getInstance() {
  if (auto* instance = existingInstance()) return *instance;
  throw QbmError("Get SettingsGetter before initialized it.");
}

void SettingsGetter::initialize(ExecutionMode exeMode, std::string baseDir, std::string staticRoot,
                                std::string platform) {
  exeMode_ = exeMode;
  baseDir_ = std::move(baseDir);
  fs::path root(staticRoot);
  // Joining keeps an absolute static root unchanged.
  if (!baseDir_.empty()) root = fs::path(baseDir_) / root;
  // e.g. base "/opt/app" and root "static" give "/opt/app/static"; with an empty base the root is
  // resolved against the current directory, and lexically_normal folds "." and ".." parts without
  // touching the disk.
  staticRoot_ = fs::absolute(root).lexically_normal();
  platform_ = std::move(platform);
  // Cleared so that a re-initialised object asks the add-ons again on the next
  // getFeatureManager().
  featureManager_ = nullptr;
  addonsManager_ = &kernel::AddonsManager::getInstance();
  // Loading happens here, so every hasSupport() query after initialize() sees the final add-on
  // set.
  addonsManager_->loadAllAddons();
}

std::optional<fs::path> SettingsGetter::which(std::string_view binary) const {
  const auto name = executableNameFor(binary, platform_, exeMode_);
  if (!name) return std::nullopt;
  // A name with a directory part is checked as it is, like a shell does.
  if (name->find('/') != std::string::npos) {
    if (isExecutableFile(*name)) return fs::path(*name);
    return std::nullopt;
  }
  // When PATH is unset, a fixed default list is searched instead.
  const auto path = kernel::envText("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty PATH entry (leading, trailing or doubled colon) means the current directory; e.g.
    // ":/bin" tries "./name" first.
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / *name;
    if (isExecutableFile(candidate)) return candidate;
    // The last segment has been tried, even when it is empty, as in "/bin:".
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool SettingsGetter::hasSupport(std::string_view addonName) const {
  // Before initialize() no manager is set, so every capability reads as absent.
  return addonsManager_ != nullptr && addonsManager_->isAddonLoaded(addonName);
}

bool SettingsGetter::isCLIMode() const {
  for (const auto& word : processArguments()) {
    if (word == "--cli") return true;
  }
  return !hasGUISupport();
}

FeatureManager& SettingsGetter::getFeatureManager() {
  if (featureManager_ != nullptr) return *featureManager_;
  // The factory is looked up only when the Features add-on is loaded; every failure below falls
  // through to the dummy.
  if (hasFeaturesSupport()) {
    auto factory =
        addonsManager_->getAddonObjectAs<CreateFeatureManager>("Features", "createFeatureManager");
    // Checks the lookup result and then the function it holds before calling it.
    if (factory && *factory) {
      if (FeatureManager* manager = (*factory)(*this)) {
        featureManager_ = manager;
        return *featureManager_;
      }
      kernel::getLogger("Settings")->warn("Error creating FeatureManager");
    }
  }
  // The dummy is cached too, so a failed factory is not retried on later calls.
  featureManager_ = &DummyFeatureManager::getInstance();
  return *featureManager_;
}

std::unique_ptr<APIHandler> SettingsGetter::getAPIHandler(const std::string& apiType,
                                                          const APIHandlerOptions& options) const {
  if (hasSupport("API")) {
    auto factory = addonsManager_->getAddonObjectAs<CreateAPIHandler>("API", "createAPIHandler");
    // Exceptions from the factory, such as for an unknown apiType, are not caught here and reach
    // the caller.
    if (factory && *factory) return (*factory)(apiType, options);
  }
  return std::make_unique<DummyAPIHandler>();
}

}  // namespace qbm::settings
