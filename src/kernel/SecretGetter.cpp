/*
 * Looks up secrets by key in a per-process cache, then in the environment, then in the JSON
 * secrets file, which is loaded into data_ under the mutex on first need. add and remove edit the
 * loaded table and the cache together, then rewrite the file through the atomic owner-only writer.
 */
#include "kernel/SecretGetter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "kernel/Environment.h"
#include "kernel/Logging.h"
#include "kernel/PrivateFile.h"
#include "kernel/StorageLocator.h"

namespace qbm::kernel {
namespace fs = std::filesystem;


fs::path SecretGetter::getPath() const {
  return StorageLocator::getInstance().findStorage(std::string(DEFAULT_SECRET_FILE));
}

void SecretGetter::loadLocked(const Logger& logger) {
  // Once data_ is set, the file has been read, or found missing or unreadable, so later calls
  // never read it again.
  if (data_) return;
  const fs::path path = getPath();
  // The table starts empty, so a missing or malformed file leaves an empty table rather than an
  // unset one.
  data_ = nlohmann::ordered_json::object();
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), path.string());
    std::ostringstream text;
    text << in.rdbuf();
    auto parsed = nlohmann::ordered_json::parse(text.str());
    if (!parsed.is_object()) throw std::runtime_error("the file does not hold a JSON object");
    data_ = std::move(parsed);
  } catch (const std::exception& e) {
    logger->warn("Failed to load secret file {}: {}", path.string(), e.what());
  }
  logger->info("Loaded secret file {}", path.string());
}

void SecretGetter::writeLocked() const {
  const fs::path path = getPath();
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  writePrivateFileAtomically(path, data_->dump(2, ' ', true) + "\n");
}

std::optional<std::string> SecretGetter::get(const std::string& key) {
  // The logger is taken before the lock: getLogger itself asks this object for the reporting
  // key, and the lock is not recursive.
  const auto logger = getLogger("SecretGetter");
  std::lock_guard lock(mutex_);
  // An empty cached value counts as absent, so the lookup goes on to the environment and the file.
  if (auto it = cache_.find(key); it != cache_.end() && !it->second.empty()) return it->second;
  if (auto env = envNonEmpty(key.c_str())) {
    cache_[key] = *env;
    return env;
  }
  loadLocked(logger);
  auto it = data_->find(key);
  if (it == data_->end() || !it->is_string()) return std::nullopt;
  auto value = it->get<std::string>();
  // An empty value from the file is returned but not cached, so the next call looks it up again.
  if (!value.empty()) cache_[key] = value;
  return value;
}

void SecretGetter::add(const std::string& key, const std::string& value) {
  const auto logger = getLogger("SecretGetter");
  std::lock_guard lock(mutex_);
  loadLocked(logger);
  (*data_)[key] = value;
  cache_[key] = value;
  writeLocked();
}

void SecretGetter::remove(const std::string& key) {
  const auto logger = getLogger("SecretGetter");
  std::lock_guard lock(mutex_);
  loadLocked(logger);
  data_->erase(key);
  cache_.erase(key);
  std::error_code ec;
  // The file is rewritten only when it already exists, so removing a key never creates the file.
  if (fs::exists(getPath(), ec)) writeLocked();
}

}  // namespace qbm::kernel
