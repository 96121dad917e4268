#pragma once
// Optional add-ons: which exist, which are enabled, their load order and requirements, and the
// record of what loaded and what failed.
//
// Add-ons are compiled in. Each add-on library describes itself with an AddonModule (its own
// initialisation, the add-ons it requires, its load hook) and registers it with
// registerAddonModule() before the settings object is created; start-up calls each built
// add-on's registration function (or the add-on's .cpp holds a static AddonRegistrar and its
// library is linked whole-archive). An add-on of the fixed list that registered nothing is
// "missing": loading it logs "Could not import addon {name}: No module named 'addons.{name}'".
// Exported objects are published with registerObject("addons.{name}.{object}", ...) and found
// with getAddonObject.
//
// The disable configuration ("addons.json" through the storage locator, else DISABLE_ADDONS)
// is re-read whenever the enabled list is computed.
//
// Owns the loaded and failed lists. Thread-safety: none by design; used on the main thread
// (start-up) only.

#include <any>
#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/Singleton.h"

namespace qbm::kernel {

// The add-ons, in load order.
inline constexpr std::array<std::string_view, 5> ADDONS{"API", "Features", "Upload", "Tunnels",
                                                        "GUI"};

struct AddonModule {
  std::string name;
  // The module's own initialisation (publishes its objects). Throwing ModuleNotFoundError
  // marks the add-on as missing (a library it needs is absent); any other exception is a
  // load error.
  std::function<void()> initialize;
  // The add-ons this one needs (REQUIRED_ADDONS); they are loaded first when enabled.
  std::vector<std::string> requiredAddons;
  // The load hook: subscribes the add-on's observers. Optional.
  std::function<void()> load;
};

// Makes a compiled-in add-on known; a later registration of the same name replaces it.
void registerAddonModule(AddonModule module);
// True when the add-on is compiled into this program (registered a module).
bool isAddonBuilt(std::string_view name);
// Tests only: forgets a registration.
void unregisterAddonModule(std::string_view name);

// Registers an add-on from a static object in the add-on's own translation unit.
struct AddonRegistrar {
  explicit AddonRegistrar(AddonModule module) { registerAddonModule(std::move(module)); }
};

class AddonsManager : public Singleton<AddonsManager> {
 public:
  // ADDONS without the disabled ones, in list order.
  std::vector<std::string> getEnabledAddons() const;
  // The names that the disable configuration names (sorted).
  std::set<std::string> getDisabledAddons() const;

  // True when loaded now or before; false when missing, disabled dependency, or failed. With
  // RAISE_EXCEPTION=True a load error (not a missing module) is thrown again.
  bool loadAddon(const std::string& addonName);
  void loadAllAddons();

  std::vector<std::string> getLoadedAddons() const { return loaded_; }
  std::vector<std::pair<std::string, std::string>> getFailedAddons() const { return failed_; }
  bool isAddonLoaded(std::string_view addonName) const;

  // The object "addons.{addonName}.{objectName}" of a loaded add-on, or nothing.
  std::optional<std::any> getAddonObject(const std::string& addonName,
                                         const std::string& objectName) const;
  std::optional<std::any> getAddonClass(const std::string& addonName,
                                        const std::string& className) const {
    return getAddonObject(addonName, className);
  }
  // getAddonObject narrowed to T; nothing when absent or of another type.
  template <class T>
  std::optional<T> getAddonObjectAs(const std::string& addonName,
                                    const std::string& objectName) const {
    auto object = getAddonObject(addonName, objectName);
    if (!object) return std::nullopt;
    if (auto* typed = std::any_cast<T>(&*object)) return *typed;
    return std::nullopt;
  }

  // Development aid: forgets the add-on's state, re-runs its initialisation, loads it again.
  bool reloadAddon(const std::string& addonName);
  // Empties both lists.
  void reset();

 private:
  friend class Singleton<AddonsManager>;
  AddonsManager() = default;
  bool isFailed(std::string_view addonName) const;
  void recordFailure(const std::string& addonName, std::string error);

  std::vector<std::string> loaded_;
  std::vector<std::pair<std::string, std::string>> failed_;
  std::set<std::string, std::less<>> initializedModules_;  // modules whose initialisation ran
  std::set<std::string, std::less<>> inProgress_;          // guards requirement cycles
};

}  // namespace qbm::kernel
