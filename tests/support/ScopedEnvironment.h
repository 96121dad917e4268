#pragma once
// Test isolation for kernel and settings tests: a fresh temporary directory that serves as HOME
// and working directory, chosen environment variables set or cleared for the test's duration,
// and the process-wide services reset before and after, so no test sees the real home storage
// or another test's state.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kernel/AddonsManager.h"
#include "kernel/ClassRegistry.h"
#include "kernel/EventService.h"
#include "kernel/QBMEvent.h"
#include "kernel/SecretGetter.h"
#include "kernel/StorageLocator.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qbm::testing {

class ScopedEnvironment {
 public:
  ScopedEnvironment() : home_(root_.path() / "home"), work_(root_.path() / "work") {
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
    // Latest first, so a variable set twice ends with the value it had before the test.
    while (!variables_.empty()) variables_.pop_back();
  }

  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

  void set(const std::string& name, const std::string& value) {
    variables_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
  }
  void unset(const std::string& name) {
    variables_.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }

  const std::filesystem::path& root() const { return root_.path(); }
  const std::filesystem::path& home() const { return home_; }  // $HOME
  const std::filesystem::path& work() const { return work_; }  // working directory

  static void writeFile(const std::filesystem::path& path, const std::string& text) {
    testing::writeFile(path, text);
  }
  static std::string readFile(const std::filesystem::path& path) { return testing::readFile(path); }

  static void resetServices() {
    kernel::SecretGetter::resetForTesting();
    kernel::StorageLocator::resetForTesting();
    kernel::AddonsManager::resetForTesting();
    kernel::EventService::resetForTesting();
    for (auto name : kernel::ADDONS) kernel::unregisterAddonModule(name);
    kernel::unregisterModule("addons");
  }

 private:
  TempDir root_;
  std::filesystem::path home_, work_, oldCwd_;
  std::vector<std::unique_ptr<ScopedEnv>> variables_;
};

}  // namespace qbm::testing
