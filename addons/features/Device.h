#pragma once
// The device's identity: the raw identifier that keys the credential file (never leaves the
// machine) and the public identifier the service sees.
//
// The raw identifier is the 16-byte BLAKE2b (hex) of the first acceptable machine source of the
// platform. When there is none, a random identifier is made once and kept (0600) in the storage
// directory, so the credential file stays readable across runs.
//
// Thread-safety: free functions; generateId may create one file in the storage directory.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbm::addons::features {

// Runs a command (no shell) and answers its standard output, or nothing when it cannot start
// or exits with an error.
using CommandRunner = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

// Where the sources are read from; tests point `root` at a fake file tree.
struct DeviceSources {
  std::string platform;            // "Linux", "Darwin", "Windows", anything else
  std::filesystem::path root{"/"};  // prefix of /etc, /sys, /proc, /var
  CommandRunner runCommand;         // external commands (macOS, Windows); empty = real runner
  // Hardware addresses of the network interfaces as the system reports them; empty = read
  // root/sys/class/net/*/address.
  std::function<std::vector<std::string>()> macAddresses;
};

// The file in the storage directory that keeps the random identifier of a device without a
// machine source.
inline constexpr const char* DEVICE_ID_FILE_NAME = ".device-id";

class Device {
 public:
  // The raw device identifier (32 lower-case hex characters). `storageDir` keeps the random
  // fallback; without it the fallback is fresh on every call.
  static std::string generateId(const DeviceSources& sources,
                                const std::optional<std::filesystem::path>& storageDir);
  // The real machine of this process.
  static std::string generateId(const std::optional<std::filesystem::path>& storageDir);

  // The first acceptable machine source's value (trimmed, lower-cased), or nothing.
  static std::optional<std::string> machineSource(const DeviceSources& sources);
};

// 32 lower-case hex characters: BLAKE2b with a 16-byte digest of `text`.
std::string blake2b16Hex(std::string_view text);

// BLAKE2b-16 of the raw identifier.
std::string publicDeviceId(std::string_view rawDeviceId);

// Not empty and none of the placeholders firmware writes for "unknown".
bool isAcceptableSource(std::string_view value);

// The 12 hex digits of a universally administered hardware address ("aa:bb:cc:dd:ee:ff"), or
// nothing for a locally administered, all-zero or malformed one.
std::optional<std::string> usableMacAddress(std::string_view address);

// Pure parsers of the command outputs of the other systems.
std::optional<std::string> parseRegistryMachineGuid(std::string_view regOutput);
std::optional<std::string> parseIoregPlatformUuid(std::string_view ioregOutput);
std::optional<std::string> parseSystemProfilerUuid(std::string_view profilerOutput);

}  // namespace qbm::addons::features
