#pragma once
// Lookup of a module or an exported object by its dotted name, over a static registry: add-ons
// and crypto backends register what they export ("addons.API.createAPIHandler"), and the core
// resolves those names with classForName.
//
// A name without a dot denotes a module; registering an object registers every module above it.
//
// Thread-safety: a mutex guards the registry; lookups answer copies.

#include <any>
#include <string>
#include <string_view>

#include "kernel/Errors.h"

namespace qbm::kernel {

// No module of that name is registered ("No module named '{name}'").
class ModuleNotFoundError : public QbmError {
 public:
  using QbmError::QbmError;
};

// The module exists but lacks the member ("Unable to import '{qualifiedName}'.").
class ImportError : public QbmError {
 public:
  using QbmError::QbmError;
};

// What classForName answers for a module name.
struct ModuleRef {
  std::string name;
};

// Declares the module `name` (and its parents).
void registerModule(std::string_view name);
// Exports `object` as `qualifiedName` ("module.member"), replacing an earlier export.
void registerObject(std::string_view qualifiedName, std::any object);
// Removes a module with everything below it (used when an add-on is reloaded, and by tests).
void unregisterModule(std::string_view name);

// The module (as ModuleRef) or object that `qualifiedName` denotes.
std::any classForName(std::string_view qualifiedName);

// classForName narrowed to T; throws ImportError when the object has another type.
template <class T>
T classForNameAs(std::string_view qualifiedName) {
  std::any object = classForName(qualifiedName);
  if (auto* typed = std::any_cast<T>(&object)) return *typed;
  throw ImportError("Unable to import '" + std::string(qualifiedName) + "'.");
}

}  // namespace qbm::kernel
