/*
 * Finds a shared module by trying the program's own directory and then the module directory
 * relative to it. Each candidate is loaded with dlopen, and the entry symbol of the first one that
 * has it is returned. Each failure is added to one error message.
 */
#include "kernel/SharedModule.h"

#include <dlfcn.h>

#include <system_error>

namespace qbm::kernel {

std::vector<std::filesystem::path> sharedModuleCandidates(const std::filesystem::path& programDir,
                                                          const std::string& fileName) {
  return {programDir / fileName,
          (programDir / QBM_MODULE_DIR_FROM_BIN / fileName).lexically_normal()};
}

void* loadSharedModule(const std::string& fileName, const char* entry) {
  std::error_code error;
  // The program's directory comes from /proc/self/exe, the link to the running program's file.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw SharedModuleError("Cannot find the running program: " + error.message());
  std::string tried;
  for (const auto& candidate : sharedModuleCandidates(program.parent_path(), fileName)) {
    // RTLD_NOW: a module whose symbols do not resolve fails here, not halfway through a call.
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = ::dlerror();
      tried += "\n  " + candidate.string() + ": " + (why ? why : "cannot load");
      continue;
    }
    // A module that loads but lacks the symbol is closed, and the next candidate is tried.
    if (void* symbol = ::dlsym(handle, entry)) return symbol;
    ::dlclose(handle);
    tried += "\n  " + candidate.string() + ": no symbol " + entry;
  }
  throw SharedModuleError("Cannot load " + fileName + ", tried:" + tried);
}

}  // namespace qbm::kernel
