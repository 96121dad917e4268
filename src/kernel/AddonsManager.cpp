/*
 * Keeps a process-wide, mutex-guarded catalogue of built-in add-on modules and an AddonsManager
 * that loads them by name. The disabled set comes from addons.json when that file is found and
 * readable, and from the DISABLE_ADDONS environment variable otherwise. The enabled list is ADDONS
 * minus that set, kept in ADDONS order. loadAddon imports a module, runs its initialize only the
 * first time, loads its required add-ons recursively and then calls load, recording the outcome in
 * loaded_ or failed_. Both lists make later calls return early until reloadAddon or reset clears
 * them.
 */
#include "kernel/AddonsManager.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kernel/ClassRegistry.h"
#include "kernel/Environment.h"
#include "kernel/Logging.h"
#include "kernel/StorageLocator.h"

namespace qbm::kernel {
namespace {

struct Catalogue {
  std::mutex mutex;
  std::map<std::string, AddonModule, std::less<>> modules;  // guarded by mutex
};

Catalogue& catalogue() {
  // Allocated and never deleted, so the catalogue stays usable during static destruction. The
  // function-local static is initialised exactly once even under concurrent first calls.
  static auto* instance = new Catalogue();
  return *instance;
}

// The registered module of an add-on; ModuleNotFoundError when none is built in.
AddonModule importAddonModule(std::string_view name) {
  Catalogue& c = catalogue();
  std::lock_guard lock(c.mutex);
  // The transparent std::less<> lets a string_view be looked up without building a string.
  auto it = c.modules.find(name);
  if (it == c.modules.end()) {
    throw ModuleNotFoundError("No module named 'addons." + std::string(name) + "'");
  }
  // A copy is returned, so the caller uses the module after the lock is released.
  return it->second;
}

Logger logger() { return getLogger("AddonsManager"); }

}  // namespace

bool isAddonBuilt(std::string_view name) {
  Catalogue& c = catalogue();
  std::lock_guard lock(c.mutex);
  return c.modules.find(name) != c.modules.end();
}

namespace {

std::string trim(std::string_view text) {
  // Example: "  x \n" gives "x"; text made only of whitespace gives an empty string.
  const auto begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(begin, end - begin + 1));
}

std::string joinNames(const auto& names, std::string_view separator = ", ") {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

// ['A', 'B'], the list form of the log texts.
std::string listForm(const auto& names) {
  std::string out = "[";
  for (const auto& name : names) {
    // A size above 1 means a name already follows the '['. Example: {"a", "b"} gives ['a', 'b'].
    if (out.size() > 1) out += ", ";
    // Appended piece by piece: GCC 12's -Wrestrict misfires on "'" + std::string(...).
    out += '\'';
    out += name;
    out += '\'';
  }
  return out + "]";
}

// The type word of the warning about a 'disabled' member that is not an array.
std::string jsonTypeWord(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "dict";
    case nlohmann::json::value_t::string:
      return "str";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "int";
    case nlohmann::json::value_t::number_float:
      return "float";
    case nlohmann::json::value_t::null:
      return "NoneType";
    // Arrays and any remaining JSON types fall through to this branch.
    default:
      return "list";
  }
}

// The names disabled by "addons.json"; nothing when the file counts as not found.
std::optional<std::set<std::string>> disabledFromFile(const Logger& log) {
  const auto path = StorageLocator::getInstance().findConfig("addons.json");
  std::error_code ec;
  // The non-throwing form is used; a missing path or a failed check counts as not found, so the
  // environment is used instead.
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  nlohmann::json content;
  try {
    std::ifstream in(path, std::ios::binary);
    // Raised so that an open failure takes the runtime_error branch below and also counts as not
    // found.
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    content = nlohmann::json::parse(text.str());
  } catch (const nlohmann::json::exception& e) {
    log->debug("Could not read addons.json config: {}", e.what());
    return std::nullopt;
  } catch (const std::runtime_error& e) {
    // Parse errors (invalid JSON or UTF-8) and read errors.
    log->debug("Could not read addons.json config: {}", e.what());
    return std::nullopt;
  } catch (const std::exception& e) {
    log->warn("Unexpected error reading addons.json config: {}", e.what());
    return std::nullopt;
  }
  // A readable file whose top level is not an object also falls back to the environment.
  if (!content.is_object()) return std::nullopt;
  std::set<std::string> disabled;
  // An object without "disabled" yields an empty set, and because that set is engaged it overrides
  // the environment.
  if (auto it = content.find("disabled"); it != content.end()) {
    if (!it->is_array()) {
      log->warn("addons.json 'disabled' field should be an array, got: {}", jsonTypeWord(*it));
      // A wrongly typed member still returns an engaged empty set, so the environment is not
      // consulted.
      return disabled;
    }
    for (const auto& member : *it) {
      // Non-string members are skipped, names are trimmed and blank ones dropped; the set removes
      // duplicates.
      if (!member.is_string()) continue;
      auto name = trim(member.get<std::string>());
      if (!name.empty()) disabled.insert(std::move(name));
    }
    if (!disabled.empty()) log->debug("Disabled addons from addons.json: {}", listForm(disabled));
  }
  return disabled;
}

std::set<std::string> disabledFromEnvironment(const Logger& log) {
  std::set<std::string> disabled;
  const auto value = envText("DISABLE_ADDONS");
  if (!value) return disabled;
  std::string_view rest = *value;
  // Example: " a, ,b " gives {"a", "b"}; empty pieces between commas are dropped.
  while (true) {
    const auto comma = rest.find(',');
    auto name = trim(rest.substr(0, comma));
    if (!name.empty()) disabled.insert(std::move(name));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (!disabled.empty()) log->debug("Disabled addons from DISABLE_ADDONS: {}", listForm(disabled));
  return disabled;
}

}  // namespace

void registerAddonModule(AddonModule module) {
  Catalogue& c = catalogue();
  std::lock_guard lock(c.mutex);
  std::string name = module.name;
  // Registering an existing name replaces its module. The name is copied first because the module
  // is moved afterwards.
  c.modules.insert_or_assign(std::move(name), std::move(module));
}

void unregisterAddonModule(std::string_view name) {
  Catalogue& c = catalogue();
  std::lock_guard lock(c.mutex);
  if (auto it = c.modules.find(name); it != c.modules.end()) c.modules.erase(it);
}

std::set<std::string> AddonsManager::getDisabledAddons() const {
  const auto log = logger();
  auto disabled = disabledFromFile(log);
  // The file, when it counts as found, wins entirely; the environment is read only otherwise.
  if (!disabled) disabled = disabledFromEnvironment(log);
  if (!disabled->empty()) log->info("Disabled addons: {}", joinNames(*disabled));
  return *disabled;
}

std::vector<std::string> AddonsManager::getEnabledAddons() const {
  const auto disabled = getDisabledAddons();
  std::vector<std::string> enabled;
  // Disabled names that are not in ADDONS have no effect.
  for (auto name : ADDONS) {
    if (!disabled.contains(std::string(name))) enabled.emplace_back(name);
  }
  return enabled;
}

bool AddonsManager::isAddonLoaded(std::string_view addonName) const {
  return std::find(loaded_.begin(), loaded_.end(), addonName) != loaded_.end();
}

bool AddonsManager::isFailed(std::string_view addonName) const {
  return std::any_of(failed_.begin(), failed_.end(),
                     [addonName](const auto& entry) { return entry.first == addonName; });
}

void AddonsManager::recordFailure(const std::string& addonName, std::string error) {
  failed_.emplace_back(addonName, std::move(error));
}

bool AddonsManager::loadAddon(const std::string& addonName) {
  const auto log = logger();
  if (isAddonLoaded(addonName)) {
    log->debug("Addon {} is already loaded, skipping", addonName);
    return true;
  }
  if (isFailed(addonName)) {
    log->debug("Addon {} previously failed to load, skipping", addonName);
    return false;
  }
  // A requirement cycle would recurse forever; the add-on being loaded counts as unavailable.
  if (inProgress_.contains(addonName)) return false;
  inProgress_.insert(addonName);
  // Removes the name from inProgress_ on every exit, whether by return or by exception.
  struct Done {
    std::set<std::string, std::less<>>& set;
    const std::string& name;
    ~Done() {
      if (auto it = set.find(name); it != set.end()) set.erase(it);
    }
  } done{inProgress_, addonName};

  try {
    log->debug("Loading addon: {}", addonName);
    AddonModule module = importAddonModule(addonName);
    registerModule("addons." + addonName);
    // The name is inserted only after initialize returns, so a throwing initialize runs again on a
    // later reload.
    if (!initializedModules_.contains(addonName)) {
      if (module.initialize) module.initialize();
      initializedModules_.insert(addonName);
    }

    const auto& required = module.requiredAddons;
    if (!required.empty()) {
      // Read only when there are requirements. This rereads the config, so each dependency check
      // sees the current settings.
      const auto enabled = getEnabledAddons();
      std::vector<std::string> missing;
      for (const auto& dependency : required) {
        // A disabled or unknown dependency is missing without any load attempt. A dependency that
        // is already in progress (a cycle) returns false below and is counted as missing.
        if (std::find(enabled.begin(), enabled.end(), dependency) == enabled.end()) {
          missing.push_back(dependency);
        } else if (!isAddonLoaded(dependency)) {
          log->debug("Loading dependency {} for {}", dependency, addonName);
          if (!loadAddon(dependency)) missing.push_back(dependency);
        }
      }
      if (!missing.empty()) {
        std::string error = "Addon " + addonName +
                            " requires unavailable addons: " + joinNames(missing) +
                            ". Required: " + joinNames(required);
        log->warn("{}", error);
        // Recorded so that later calls return early; initialize has already run by this point.
        recordFailure(addonName, std::move(error));
        return false;
      }
      log->debug("Addon {} dependency check passed: {}", addonName, listForm(required));
    }

    if (module.load) {
      log->debug("Calling load() function for addon: {}", addonName);
      module.load();
    } else {
      log->debug("Addon {} has no load() function, skipping initialization", addonName);
    }
    // Added only after load() returns, so a throwing load leaves the add-on unloaded and failed.
    loaded_.push_back(addonName);
    log->info("Successfully loaded addon: {}", addonName);
    return true;
  } catch (const ModuleNotFoundError& e) {
    log->warn("Could not import addon {}: {}", addonName, e.what());
    recordFailure(addonName, e.what());
    return false;
  } catch (const std::exception& e) {
    logException(log, fmt::format("Error loading addon {}: {}", addonName, e.what()),
                 std::current_exception());
    recordFailure(addonName, e.what());
    // The failure is recorded before rethrowing, so a caught exception still leaves the add-on
    // marked failed.
    if (envFlag("RAISE_EXCEPTION")) throw;
    return false;
  }
}

void AddonsManager::loadAllAddons() {
  const auto enabled = getEnabledAddons();
  if (enabled.empty()) return;
  for (const auto& name : enabled) loadAddon(name);
  // failed_ also holds failures from earlier calls that no reset has cleared.
  if (!failed_.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, error] : failed_) names.push_back(name);
    logger()->warn("Failed to load addons: {}", listForm(names));
  }
}

std::optional<std::any> AddonsManager::getAddonObject(const std::string& addonName,
                                                      const std::string& objectName) const {
  if (!isAddonLoaded(addonName)) {
    logger()->warn("Addon {} is not loaded", addonName);
    return std::nullopt;
  }
  const std::string qualifiedName = "addons." + addonName + "." + objectName;
  try {
    return classForName(qualifiedName);
  } catch (const std::exception& e) {
    logger()->debug("Could not import {}: {}", qualifiedName, e.what());
    return std::nullopt;
  }
}

bool AddonsManager::reloadAddon(const std::string& addonName) {
  try {
    // Both lists are cleared for this name so that loadAddon does not return early. initialize
    // reruns only if it completed earlier.
    std::erase(loaded_, addonName);
    std::erase_if(failed_, [&addonName](const auto& entry) { return entry.first == addonName; });
    if (initializedModules_.contains(addonName)) {
      AddonModule module = importAddonModule(addonName);
      if (module.initialize) module.initialize();
    }
    return loadAddon(addonName);
  } catch (const std::exception& e) {
    logException(logger(), fmt::format("Error reloading addon {}: {}", addonName, e.what()),
                 std::current_exception());
    return false;
  }
}

void AddonsManager::reset() {
  // initializedModules_ is kept, so add-ons loaded after a reset skip initialize.
  loaded_.clear();
  failed_.clear();
}

}  // namespace qbm::kernel
