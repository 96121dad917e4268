/*
 * Resolves per-user storage paths, working out the home and platform directories from the
 * environment on every call. findStorage looks for an existing file in the override, then the
 * preferred location, then the working, home and platform candidates. ensureStorageDir picks the
 * first directory that can be created and written. The platform name is fixed by initialize and
 * only selects the layout of the platform directory.
 */
#include "kernel/StorageLocator.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "kernel/Environment.h"
#include "kernel/Logging.h"

namespace qbm::kernel {
namespace fs = std::filesystem;

std::filesystem::path userHomeDir() {
  // $HOME wins when it is set and non-empty. The password entry of the real user id comes next,
  // and the working directory is the last resort.
  if (auto home = envNonEmpty("HOME")) return fs::path(*home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return fs::path(entry->pw_dir);
  }
  return fs::current_path();
}

std::filesystem::path platformStorageDir(std::string_view platform,
                                         const std::filesystem::path& home,
                                         const std::optional<std::string>& appData) {
  const std::string app(StorageLocator::APP_NAME);
  // On Windows a missing APPDATA falls back to the home directory; for example, with APPDATA unset
  // and home /h the result is /h/quillbeam.
  if (platform == "Windows") return (appData ? fs::path(*appData) : home) / app;
  if (platform == "Darwin") return home / "Library" / "Application Support" / app;
  return home / ".config" / app;
}

std::string systemPlatformName() {
  utsname info{};
  // When uname fails the name defaults to Linux, which selects the ~/.config layout.
  if (::uname(&info) != 0) return "Linux";
  return info.sysname;
}

std::string_view StorageLocator::locationName(Location location) noexcept {
  switch (location) {
    case Location::CURRENT:
      return "current";
    case Location::HOME:
      return "home";
    case Location::PLATFORM:
      return "platform";
  }
  return "home";
}

void StorageLocator::initialize(std::string platform) {
  // An empty argument, which is what getInstance passes, asks the operating system for the name.
  platform_ = platform.empty() ? systemPlatformName() : std::move(platform);
}

fs::path StorageLocator::homeDir() const { return userHomeDir() / ("." + std::string(APP_NAME)); }

fs::path StorageLocator::platformDir() const {
  return platformStorageDir(platform_, userHomeDir(), envText("APPDATA"));
}

std::optional<fs::path> StorageLocator::overrideDir() const {
  auto value = envNonEmpty("QBM_STORAGE_LOCATION");
  if (!value) return std::nullopt;
  std::error_code ec;
  // A value that names no existing directory is ignored, as if the variable were unset.
  if (!fs::is_directory(*value, ec)) return std::nullopt;
  return fs::path(*value);
}

fs::path StorageLocator::candidate(Location location, const std::string& filename) const {
  switch (location) {
    case Location::CURRENT:
      // The working-directory candidate is made absolute, so the answer stays valid if the working
      // directory changes later.
      return fs::absolute(fs::path(filename));
    case Location::HOME:
      return homeDir() / filename;
    case Location::PLATFORM:
      return platformDir() / filename;
  }
  return homeDir() / filename;
}

fs::path StorageLocator::findStorage(const std::string& filename,
                                     std::optional<Location> prefer) const {
  std::error_code ec;
  const auto override = overrideDir();
  if (override && fs::exists(*override / filename, ec)) return *override / filename;
  if (prefer) {
    auto preferred = candidate(*prefer, filename);
    if (fs::exists(preferred, ec)) return preferred;
  }
  for (Location location : {Location::CURRENT, Location::HOME, Location::PLATFORM}) {
    auto path = candidate(location, filename);
    if (fs::exists(path, ec)) return path;
  }
  // When nothing exists, the path for a new file lies in the override when it is valid, else in
  // the home directory.
  return override ? *override / filename : homeDir() / filename;
}

fs::path StorageLocator::ensureStorageDir(std::optional<Location> prefer) const {
  std::vector<fs::path> tries;
  if (auto override = overrideDir()) {
    getLogger("StorageLocator")
        ->info("Using QBM_STORAGE_LOCATION environment override: {}", override->string());
    tries.push_back(*override);
  } else if (prefer == Location::PLATFORM) {
    tries = {platformDir(), homeDir(), fs::current_path()};
  } else if (prefer == Location::CURRENT) {
    tries = {fs::current_path(), homeDir(), platformDir()};
  } else {
    tries = {homeDir(), platformDir(), fs::current_path()};
  }
  for (const auto& dir : tries) {
    const fs::path probe = dir / ".write_test";
    std::string failure;
    try {
      fs::create_directories(dir);
      // errno is cleared so that a failing write reports its own cause, or "write failed" when the
      // stream set none.
      errno = 0;
      std::ofstream out(probe, std::ios::binary | std::ios::trunc);
      out << "test";
      out.close();
      if (!out) {
        const int err = errno;
        failure = (err != 0 ? std::generic_category().message(err) : std::string("write failed")) +
                  ": '" + probe.string() + "'";
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    std::error_code ec;
    // The probe is removed whether the test passed or failed, and the error code keeps a failed
    // removal silent.
    fs::remove(probe, ec);
    if (failure.empty()) return dir;
    getLogger("StorageLocator")
        ->warn("Unable to use {} as storage directory => {}.", dir.string(), failure);
  }
  // When every directory fails, the working directory is returned without a further test.
  return fs::current_path();
}

}  // namespace qbm::kernel
