#include "app/LazyLibrary.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace qbm::app {
namespace {

[[noreturn]] void fail(const char* message) {
  std::fflush(stdout);
  std::fprintf(stderr, "qbm: %s\n", message);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace
}  // namespace qbm::app

extern "C" void* qbm_lazy_bind(qbm::app::LazyLibrary* library, void** slot) noexcept {
  std::call_once(library->opened, [library] {
    library->handle = ::dlopen(library->file, RTLD_NOW | RTLD_LOCAL);
    if (library->handle == nullptr) {
      const char* detail = ::dlerror();
      std::snprintf(library->error, sizeof library->error, "%s", detail ? detail : "unknown error");
    }
  });
  char message[1024];
  if (library->handle == nullptr) {
    std::snprintf(message, sizeof message, "%s needs %s, which could not be loaded (%s)",
                  library->purpose, library->file, library->error);
    qbm::app::fail(message);
  }
  const char* name = reinterpret_cast<const char*>(slot + 1);
  void* target = ::dlsym(library->handle, name);
  if (target == nullptr) {
    std::snprintf(message, sizeof message, "%s needs %s from %s, which does not have it", library->purpose,
                  name, library->file);
    qbm::app::fail(message);
  }
  __atomic_store_n(slot, target, __ATOMIC_RELEASE);
  return target;
}
