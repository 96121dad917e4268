/*
 * Keeps one process-wide registry of dotted module names and exported objects behind a single
 * mutex. Registering an object also declares its module and every parent prefix. Unregistering
 * removes a name and everything under it, matching by dotted prefix. classForName resolves a bare
 * name to a ModuleRef. A dotted name resolves to its exported object, or to a ModuleRef when it
 * names a sub-module; an unknown parent or member throws.
 */
#include "kernel/ClassRegistry.h"

#include <map>
#include <mutex>
#include <set>

namespace qbm::kernel {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string, std::less<>> modules;            // guarded by mutex
  std::map<std::string, std::any, std::less<>> objects;  // guarded by mutex
};

Registry& registry() {
  // Allocated and never freed, so the registry stays usable during static destruction.
  static auto* instance = new Registry();
  return *instance;
}

// Inserts the name and each shorter dotted prefix: "addons.API.x" adds "addons.API.x",
// "addons.API" and "addons". The caller holds the mutex.
void registerModuleLocked(Registry& r, std::string_view name) {
  std::string_view prefix = name;
  while (!prefix.empty()) {
    r.modules.emplace(prefix);
    const auto dot = prefix.rfind('.');
    if (dot == std::string_view::npos) break;
    prefix = prefix.substr(0, dot);
  }
}

// Matches whole segments only: "addons.API" is below "addons", but "addonsX" is not, because the
// character after the prefix must be a dot.
bool isBelow(std::string_view name, std::string_view module) {
  return name == module ||
         (name.size() > module.size() && name.starts_with(module) && name[module.size()] == '.');
}

}  // namespace

void registerModule(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  registerModuleLocked(r, name);
}

void registerObject(std::string_view qualifiedName, std::any object) {
  const auto dot = qualifiedName.rfind('.');
  // Refuses "x", ".x" and "x.": the module part and the member part must both be non-empty.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == qualifiedName.size()) {
    throw QbmError("An exported object needs a 'module.member' name, got '" +
                   std::string(qualifiedName) + "'");
  }
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  registerModuleLocked(r, qualifiedName.substr(0, dot));
  r.objects.insert_or_assign(std::string(qualifiedName), std::move(object));
}

void unregisterModule(std::string_view name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.modules, [name](const std::string& m) { return isBelow(m, name); });
  std::erase_if(r.objects, [name](const auto& entry) { return isBelow(entry.first, name); });
}

std::any classForName(std::string_view qualifiedName) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const auto dot = qualifiedName.rfind('.');
  if (dot == std::string_view::npos) {
    if (!r.modules.contains(qualifiedName)) {
      throw ModuleNotFoundError("No module named '" + std::string(qualifiedName) + "'");
    }
    return ModuleRef{std::string(qualifiedName)};
  }
  const std::string_view moduleName = qualifiedName.substr(0, dot);
  if (!r.modules.contains(moduleName)) {
    throw ModuleNotFoundError("No module named '" + std::string(moduleName) + "'");
  }
  if (auto it = r.objects.find(qualifiedName); it != r.objects.end()) return it->second;
  // A sub-module is a member of its parent too.
  if (r.modules.contains(qualifiedName)) return ModuleRef{std::string(qualifiedName)};
  throw ImportError("Unable to import '" + std::string(qualifiedName) + "'.");
}

}  // namespace qbm::kernel
