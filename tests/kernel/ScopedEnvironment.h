#pragma once
// Test isolation for kernel and settings tests: a fresh temporary directory that serves as HOME
// and working directory, chosen environment variables set or cleared for the test's duration,
// and the process-wide services reset before and after, so no test sees the real home storage
// or another test's state.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "kernel/AddonsManager.h"
#include "kernel/ClassRegistry.h"
#include "kernel/EventService.h"
#include "kernel/QBMEvent.h"
#include "kernel/SecretGetter.h"
#include "kernel/StorageLocator.h"

namespace qbm::testing {

class ScopedEnvironment {
 public:
  ScopedEnvironment() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qbm-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category());
    root_ = pattern;
    home_ = root_ / "home";
    work_ = root_ / "work";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(work_);
    oldCwd_ = std::filesystem::current_path();
    std::filesystem::current_path(work_);
    set("HOME", home_.string());
    for (const char* name :
         {"QBM_STORAGE_LOCATION", "SENTRY_DSN", "DISABLE_ADDONS", "RAISE_EXCEPTION", "APPDATA",
          "TRANSFER_CHUNK_SIZE", "STATIC_SERVER"}) {
      unset(name);
    }
    resetServices();
  }

  ~ScopedEnvironment() {
    resetServices();
    std::error_code ec;
    std::filesystem::current_path(oldCwd_, ec);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // Write tests may have removed permissions; restore them so the tree can be deleted.
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(root_, ec);
  }

  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }  // $HOME
  const std::filesystem::path& work() const { return work_; }  // working directory

  // Writes `text` to `path`, creating its directory.
  static void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  static void resetServices() {
    kernel::SecretGetter::resetForTesting();
    kernel::StorageLocator::resetForTesting();
    kernel::AddonsManager::resetForTesting();
    kernel::EventService::resetForTesting();
    for (auto name : kernel::ADDONS) kernel::unregisterAddonModule(name);
    kernel::unregisterModule("addons");
  }

 private:
  void remember(const std::string& name) {
    if (saved_.contains(name)) return;
    const char* value = ::getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  std::filesystem::path root_, home_, work_, oldCwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace qbm::testing
