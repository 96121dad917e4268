/*
 * Binds a library's whole group of stubs on the first call of any of them: qbm_lazy_bind runs
 * bindAll once per library, which opens the library, resolves each slot by the names stored one
 * after another, then makes the slot pages read-only. Later callers wait on the once flag and read
 * the slot. Any failure ends the process with status 1.
 */
#include "app/LazyLibrary.h"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qbm::app {
namespace {

constexpr std::uintptr_t kPage = 4096;  // the slots' alignment in LazyLibrary.h

[[noreturn]] void fail(const char* message) {
  std::fflush(stdout);
  std::fprintf(stderr, "qbm: %s\n", message);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

// Opens the library, fills every slot of the group and makes the slots read-only; ends the
// program when any step fails.
void bindAll(const LazyLibrary& library) {
  char message[1024];
  void* handle = ::dlopen(library.file, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    std::snprintf(message, sizeof message, "%s needs %s, which could not be loaded (%s)",
                  library.purpose, library.file, reason ? reason : "unknown error");
    fail(message);
  }
  const char* name = library.names;
  for (void** slot = library.slots; slot != library.slotsEnd; ++slot) {
    void* target = ::dlsym(handle, name);
    if (target == nullptr) {
      std::snprintf(message, sizeof message, "%s needs %s from %s, which does not have it",
                    library.purpose, name, library.file);
      fail(message);
    }
    __atomic_store_n(slot, target, __ATOMIC_RELEASE);
    // Steps past the terminating zero to the next name, which belongs to the next slot.
    name += std::strlen(name) + 1;
  }
  const auto begin = reinterpret_cast<std::uintptr_t>(library.slots);
  const auto end = reinterpret_cast<std::uintptr_t>(library.slotsEnd);
  // Rounds up to whole pages, since mprotect works on pages: three slots (24 bytes) give 4096.
  const std::uintptr_t length = (end - begin + kPage - 1) / kPage * kPage;
  // A group with no functions has length zero and protects nothing.
  if (length > 0 && (begin % kPage != 0 || ::mprotect(library.slots, length, PROT_READ) != 0)) {
    std::snprintf(message, sizeof message, "the table of functions of %s could not be made "
                  "read-only", library.file);
    fail(message);
  }
}

}  // namespace
}  // namespace qbm::app

extern "C" void* qbm_lazy_bind(qbm::app::LazyLibrary* library, void** slot) noexcept {
  std::call_once(library->bound, [library] { qbm::app::bindAll(*library); });
  // The acquire load pairs with the release store in bindAll.
  return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}
