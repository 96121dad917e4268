#pragma once
// The process-wide settings object: how the program was started (execution mode, base directory,
// static root, platform), which add-ons are loaded (capability questions), whether this is a
// command-line run, and where to get the feature manager and the service API client (never
// empty: stand-alone defaults when the add-ons are absent).
//
// Owns nothing but its values; borrows the add-ons manager and the feature manager (both
// process-lived singletons).
//
// Thread-safety: created on the main thread at start-up (which also loads the add-ons); the
// feature manager is first asked for on the main thread too. Afterwards every member is
// read-only and may be used from any thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Singleton.h"
#include "settings/APIHandler.h"
#include "settings/Constants.h"
#include "settings/FeatureManager.h"

namespace qbm::kernel {
class AddonsManager;
}

namespace qbm::settings {

enum class ExecutionMode {
  DEVELOPMENT = 1,        // development run from the source tree
  COSMOPOLITAN_LIBC = 2,  // portable single-file build (own files under "/zip")
  EXECUTABLE = 3,         // packaged executable
};

class SettingsGetter;

// The "Features" add-on's exported object `createFeatureManager`: answers the process-lived
// feature manager, or nullptr when it cannot build one.
using CreateFeatureManager = std::function<FeatureManager*(SettingsGetter&)>;
// The "API" add-on's exported object `createAPIHandler`: a new client of the given type
// ("default" or "device"); throws for any other type.
using CreateAPIHandler =
    std::function<std::unique_ptr<APIHandler>(const std::string&, const APIHandlerOptions&)>;

class SettingsGetter : public kernel::Singleton<SettingsGetter> {
 public:
  // First call creates and initialises the object (and loads every enabled add-on); later
  // calls return it unchanged. A relative static root is joined to a non-empty base directory,
  // then made absolute.
  static SettingsGetter& create(ExecutionMode exeMode = ExecutionMode::DEVELOPMENT,
                                std::string baseDir = {},
                                std::string staticRoot = std::string(DEFAULT_STATIC_ROOT),
                                std::string platform = {});
  // The object; throws QbmError "Get SettingsGetter before initialized it." before create().
  static SettingsGetter& getInstance();

  ExecutionMode exeMode() const noexcept { return exeMode_; }
  const std::string& baseDir() const noexcept { return baseDir_; }
  const std::filesystem::path& staticRoot() const noexcept { return staticRoot_; }
  const std::string& platform() const noexcept { return platform_; }

  bool isRunOnExecutable() const noexcept { return exeMode_ == ExecutionMode::EXECUTABLE; }
  bool isRunOnCosmopolitanLibc() const noexcept {
    return exeMode_ == ExecutionMode::COSMOPOLITAN_LIBC;
  }
  bool isRunOnDevelopment() const noexcept { return exeMode_ == ExecutionMode::DEVELOPMENT; }
  bool isWindows() const noexcept { return platform_ == "Windows"; }
  bool isLinux() const noexcept { return platform_ == "Linux"; }
  bool isDarwin() const noexcept { return platform_ == "Darwin"; }

  // Full path of an executable found on PATH, or nothing (also for an empty name). In the
  // portable build on Windows ".exe" is appended when missing.
  std::optional<std::filesystem::path> which(std::string_view binary) const;

  bool hasGUISupport() const { return hasSupport("GUI"); }
  bool hasUploadSupport() const { return hasSupport("Upload"); }
  bool hasFeaturesSupport() const { return hasSupport("Features"); }
  bool hasTunnelsSupport() const { return hasSupport("Tunnels"); }
  // The named add-on is loaded (listed but failed counts as absent).
  bool hasSupport(std::string_view addonName) const;

  // True when the process arguments contain the exact word "--cli", else exactly when the GUI
  // add-on is not loaded.
  bool isCLIMode() const;

  // The account add-on's manager, or the stand-alone default; never empty, held once found.
  FeatureManager& getFeatureManager();

  // A new API client from the API add-on, or a new DummyAPIHandler.
  std::unique_ptr<APIHandler> getAPIHandler(const std::string& apiType = "default",
                                            const APIHandlerOptions& options = {}) const;

  // Current values (the account add-on may replace them at run time).
  std::string getSupportURL() const { return SUPPORT_URL(); }
  std::string getCopyright() const { return COPYRIGHT(); }
  std::string getFooterMessageHTML() const { return FOOTER_MESSAGE_HTML(); }
  std::string getStaticServer() const { return STATIC_SERVER(); }

  kernel::AddonsManager& addonsManager() const { return *addonsManager_; }

  void initialize(ExecutionMode exeMode, std::string baseDir, std::string staticRoot,
                  std::string platform);

 private:
  friend class kernel::Singleton<SettingsGetter>;
  SettingsGetter() = default;

  ExecutionMode exeMode_ = ExecutionMode::DEVELOPMENT;
  std::string baseDir_;
  std::filesystem::path staticRoot_;
  std::string platform_;
  FeatureManager* featureManager_ = nullptr;  // borrowed, process-lived
  kernel::AddonsManager* addonsManager_ = nullptr;
};

// The process argument list (without the program name) that isCLIMode() inspects. Start-up sets
// it from main's argv; before that it is read from /proc/self/cmdline.
void setProcessArguments(std::vector<std::string> arguments);
std::vector<std::string> processArguments();

// Pure form of `which` with every input given: the name to search for on this platform/build,
// or nothing for an empty name.
std::optional<std::string> executableNameFor(std::string_view binary, std::string_view platform,
                                             ExecutionMode mode);

// The platform name as the operating system reports it ("Linux", "Darwin", "Windows").
std::string currentPlatformName();

}  // namespace qbm::settings
