#pragma once
// The per-user storage directory and the search for files in it.
//
// Candidates, in order: the working directory, the home directory (~/.quillbeam) and the
// platform directory (%APPDATA%\quillbeam on Windows, ~/Library/Application Support/quillbeam on
// macOS, ~/.config/quillbeam elsewhere). QBM_STORAGE_LOCATION overrides them when it names an
// existing directory; it is read again at every lookup.
//
// Owns nothing but the platform name. Thread-safety: const after creation; lookups may run on
// any thread (they read the environment and the file system).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Singleton.h"

namespace qbm::kernel {

class StorageLocator : public Singleton<StorageLocator> {
 public:
  enum class Location { CURRENT, HOME, PLATFORM };
  static constexpr std::string_view APP_NAME = "quillbeam";

  // "current", "home", "platform".
  static std::string_view locationName(Location location) noexcept;

  // Where to read `filename` (it may not exist). An existing file in a valid override wins; then
  // the `prefer`red candidate when it exists; then the first existing candidate; else the path
  // inside the override (when valid) or the home directory.
  std::filesystem::path findStorage(const std::string& filename,
                                    std::optional<Location> prefer = std::nullopt) const;
  // The same search, for configuration files.
  std::filesystem::path findConfig(const std::string& filename,
                                   std::optional<Location> prefer = std::nullopt) const {
    return findStorage(filename, prefer);
  }
  // A directory that exists and passed a write test; the working directory when none did.
  std::filesystem::path ensureStorageDir(std::optional<Location> prefer = std::nullopt) const;

  std::filesystem::path homeDir() const;      // ~/.quillbeam
  std::filesystem::path platformDir() const;  // per platform, see above
  // The override directory when QBM_STORAGE_LOCATION names an existing directory.
  std::optional<std::filesystem::path> overrideDir() const;

  const std::string& platform() const noexcept { return platform_; }

  // `platform` defaults to the name the operating system reports ("Linux", "Darwin", ...).
  void initialize(std::string platform = {});

 private:
  friend class Singleton<StorageLocator>;
  StorageLocator() = default;
  std::filesystem::path candidate(Location location, const std::string& filename) const;

  std::string platform_;
};

// The user's home directory: $HOME, else the password database entry.
std::filesystem::path userHomeDir();

// The platform directory for `platform` given the home directory and %APPDATA% (pure).
std::filesystem::path platformStorageDir(std::string_view platform,
                                         const std::filesystem::path& home,
                                         const std::optional<std::string>& appData);

// The operating system's name for itself, as uname reports it ("Linux", "Darwin").
std::string systemPlatformName();

}  // namespace qbm::kernel
