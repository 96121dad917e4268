#pragma once
// The local secrets file ".secret": one JSON object mapping key to value (texts), found through
// the storage locator. Environment variables of the same name win over the file.
//
// The file is read at most once per process; add/remove keep cache, table and file in step.
// The file is written with owner-only permissions (it holds secrets) and replaced atomically.
// Values are never logged.
//
// Owns its cache and the loaded table. Thread-safety: a mutex guards both, so get() may run on
// any thread; writes happen on the main thread by design.

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/Logging.h"
#include "kernel/Singleton.h"

namespace qbm::kernel {

inline constexpr std::string_view DEFAULT_SECRET_FILE = ".secret";

class SecretGetter : public Singleton<SecretGetter> {
 public:
  // findStorage(".secret").
  std::filesystem::path getPath() const;
  // Cached value; else a non-empty environment variable named `key`; else the file's value.
  std::optional<std::string> get(const std::string& key);
  // Stores the pair in the file (creating its directory). Write failures reach the caller.
  void add(const std::string& key, const std::string& value);
  // Removes the key; rewrites the file when it exists (an empty object when nothing is left).
  void remove(const std::string& key);

 private:
  friend class Singleton<SecretGetter>;
  SecretGetter() = default;
  void loadLocked(const Logger& logger);
  void writeLocked() const;

  std::mutex mutex_;
  std::map<std::string, std::string> cache_;  // guarded by mutex_
  // The file's object in its member order; members that are not texts are kept untouched.
  std::optional<nlohmann::ordered_json> data_;  // guarded by mutex_
};

}  // namespace qbm::kernel
