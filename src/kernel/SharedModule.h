#pragma once
// Optional parts of the program built as shared modules (dlopen), so their libraries load only
// when a feature needs them and the command-line path starts small.
//
// A module is looked for beside the running program (the build tree, and a copy of the program
// with its modules) and then in the install tree's module directory, relative to the program's
// own directory (so a relocated installation still finds its modules). It stays loaded for the
// life of the process: objects it made may outlive any one user.
//
// Thread-safety: loadSharedModule may be called from any thread.

#include <filesystem>
#include <string>
#include <vector>

#include "kernel/Errors.h"

namespace qbm::kernel {

// A module that could not be found or loaded; what() names the places tried and why each failed.
class SharedModuleError : public QbmError {
 public:
  using QbmError::QbmError;
};

// Where `fileName` is looked for, in order, for a program in `programDir`.
std::vector<std::filesystem::path> sharedModuleCandidates(const std::filesystem::path& programDir,
                                                          const std::string& fileName);

// Loads the module (or finds it already loaded) and returns the address of its symbol `entry`.
// Throws SharedModuleError when no candidate loads or the symbol is missing.
void* loadSharedModule(const std::string& fileName, const char* entry);

}  // namespace qbm::kernel
