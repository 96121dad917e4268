/*
 * Derives a stable device identifier from the machine. On Linux it reads machine-id files, the DMI
 * product UUID, the CPU serial and then network hardware addresses, all under a configurable root;
 * on macOS and Windows it runs ioreg, system_profiler or reg.exe and parses their output. The
 * first value that passes the placeholder filter is hashed with 16-byte BLAKE2b into 32 hex
 * characters. Without any source, a random identifier is kept in a private file in the storage
 * directory, or made fresh when no directory is given. DeviceSources lets tests swap the root, the
 * command runner and the address list.
 */
#include "addons/features/Device.h"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include "e2ee/Bytes.h"
#include "e2ee/CryptoBackend.h"
#include "kernel/Logging.h"
#include "kernel/PrivateFile.h"
#include "kernel/UniqueFd.h"
#include "util/Process.h"

extern char** environ;

namespace qbm::addons::features {
namespace {

namespace fs = std::filesystem;

kernel::Logger logger() { return kernel::getLogger("Device"); }

// Strips spaces, tabs, CR and LF at both ends and lower-cases ASCII letters, so " ABC\n" becomes
// "abc"; all-blank input gives an empty string. The unsigned char cast keeps std::tolower defined
// for bytes above 0x7F.
std::string trimLower(std::string_view text) {
  auto begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  std::string value(text.substr(begin, end - begin + 1));
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value;
}

// Reads the whole file in binary mode; nullopt only when it cannot be opened, while an empty file
// gives an empty string.
std::optional<std::string> readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A source value when acceptable after trimming and lower-casing.
std::optional<std::string> accepted(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string value = trimLower(*raw);
  // isAcceptableSource normalizes again, but the returned value is this normalized one, so the
  // hashed input does not depend on case or surrounding whitespace.
  if (!isAcceptableSource(value)) return std::nullopt;
  return value;
}

// relative_path drops the leading "/", because appending an absolute path would replace root; root
// "/tmp/fake" and "/etc/machine-id" give "/tmp/fake/etc/machine-id".
fs::path under(const fs::path& root, std::string_view absolute) {
  return root / fs::path(absolute).relative_path();
}

std::optional<std::string> linuxMachineId(const fs::path& root) {
  // Files are tried in order, and the first acceptable one wins.
  for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    auto text = readText(under(root, file));
    if (!text) continue;
    // The file ends with a newline; the identifier itself must be 32 characters.
    std::string value = *text;
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    if (value.size() != 32) continue;
    // A 32-character placeholder value falls through to the next file instead of ending the
    // search.
    if (auto good = accepted(value)) return good;
  }
  return std::nullopt;
}

std::optional<std::string> cpuSerial(const fs::path& root) {
  auto text = readText(under(root, "/proc/cpuinfo"));
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // Only the first line starting with "Serial" is considered; if it has no colon, the search
    // ends there.
    if (line.rfind("Serial", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) return std::nullopt;
    // The text after the colon keeps its leading whitespace until accepted trims it, so "Serial :
    // 0000abcd" yields "0000abcd".
    return accepted(line.substr(colon + 1));
  }
  return std::nullopt;
}

std::vector<std::string> sysfsMacAddresses(const fs::path& root) {
  std::vector<fs::path> interfaces;
  std::error_code ec;
  // With the error_code overload, a missing directory sets ec and the loop runs zero times, giving
  // an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(under(root, "/sys/class/net"), ec)) {
    interfaces.push_back(entry.path());
  }
  std::sort(interfaces.begin(), interfaces.end());  // a stable choice across runs
  std::vector<std::string> addresses;
  for (const auto& dir : interfaces) {
    // Interfaces without a readable address file are skipped; the values are only trimmed and
    // lower-cased here, and validity is judged later by usableMacAddress.
    if (auto text = readText(dir / "address")) addresses.push_back(trimLower(*text));
  }
  return addresses;
}

// An injected address list takes precedence over sysfs. With ["02:42:ac:11:00:02",
// "00:1a:2b:3c:4d:5e"], the first is locally administered and rejected, so "001a2b3c4d5e" is
// returned.
std::optional<std::string> macSource(const DeviceSources& sources) {
  const auto addresses = sources.macAddresses ? sources.macAddresses()
                                              : sysfsMacAddresses(sources.root);
  for (const auto& address : addresses) {
    if (auto usable = usableMacAddress(address)) return usable;
  }
  return std::nullopt;
}

// Runs argv with standard output captured; standard error discarded.
std::optional<std::string> runCapturing(const std::vector<std::string>& argv) {
  // A program that cannot be found returns nullopt without attempting a spawn.
  if (argv.empty() || !util::findProgram(argv.front())) return std::nullopt;
  std::array<int, 2> pipeFds{};
  // O_CLOEXEC keeps both pipe ends out of the child; the dup2 action still gives the child the
  // write end as its standard output.
  if (::pipe2(pipeFds.data(), O_CLOEXEC) != 0) return std::nullopt;
  kernel::UniqueFd readEnd(pipeFds[0]);
  kernel::UniqueFd writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int started = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close its copy of the write end, or read would never see end-of-file and the
  // loop below would block after the child exits.
  writeEnd.reset();
  if (started != 0) return std::nullopt;
  std::string output;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      // Output is capped near 1 MiB (1 << 20 bytes); later chunks are still read and dropped so
      // the child does not stall on a full pipe. Because the check comes before the append, the
      // total can exceed the cap by less than one buffer.
      if (output.size() < (1U << 20)) output.append(buffer.data(), static_cast<std::size_t>(n));
      continue;
    }
    // An interrupted read is retried; any other error or end-of-file ends the loop.
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  int status = 0;
  // waitpid is retried on EINTR so the child is always reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output from a command that failed or was killed by a signal is discarded.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// Returns capture group 1 of the first match, so each pattern passed in must define a group.
std::optional<std::string> firstMatch(std::string_view text, const std::regex& pattern) {
  std::match_results<std::string_view::const_iterator> match;
  if (!std::regex_search(text.begin(), text.end(), match, pattern)) return std::nullopt;
  return match[1].str();
}

// Only lower-case hex is accepted, which is why the stored value goes through trimLower first.
bool isHex32(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The kept random identifier, made (0600, written whole through a rename) when missing or bad.
std::string keptRandomId(const fs::path& storageDir) {
  const fs::path file = storageDir / DEVICE_ID_FILE_NAME;
  if (auto text = readText(file)) {
    std::string value = trimLower(*text);
    // Reusing a valid stored value keeps the identifier, and so the credential file key, the same
    // across runs.
    if (isHex32(value)) return value;
  }
  // Sixteen random bytes give 32 hex characters, the same shape as a hashed source.
  const std::string value = e2ee::toHex(e2ee::secureRandomBytes(16));
  fs::create_directories(storageDir);
  // The trailing newline is harmless because the read path above trims it.
  kernel::writePrivateFileAtomically(file, value + "\n");
  return value;
}

}  // namespace

// Unkeyed BLAKE2b with a 16-byte output, hex-encoded to 32 lower-case characters.
std::string blake2b16Hex(std::string_view text) {
  std::array<unsigned char, 16> digest{};
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return e2ee::toHex(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

// The public identifier is a second hash over the raw one, so the raw identifier itself is never
// exposed.
std::string publicDeviceId(std::string_view rawDeviceId) { return blake2b16Hex(rawDeviceId); }

bool isAcceptableSource(std::string_view value) {
  // Comparison happens after normalizing, so "  NULL " and "To Be Filled By O.E.M." are rejected.
  const std::string lowered = trimLower(value);
  return !lowered.empty() && lowered != "to be filled by o.e.m." &&
         lowered != "00000000-0000-0000-0000-000000000000" &&
         lowered != "ffffffff-ffff-ffff-ffff-ffffffffffff" && lowered != "null";
}

std::optional<std::string> usableMacAddress(std::string_view address) {
  std::string digits;
  // ':' and '-' separators are dropped and any other non-hex character rejects the address, so
  // "00-1A-2B-3C-4D-5E" becomes "001a2b3c4d5e".
  for (char c : trimLower(address)) {
    if (c == ':' || c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += c;
  }
  if (digits.size() != 12 || digits == "000000000000") return std::nullopt;
  // std::stoi cannot fail here because both characters were already checked to be hex digits.
  const int firstOctet = std::stoi(digits.substr(0, 2), nullptr, 16);
  if ((firstOctet & 0x02) != 0) return std::nullopt;  // locally administered: not hardware
  return digits;
}

std::optional<std::string> parseRegistryMachineGuid(std::string_view regOutput) {
  // Matches "MachineGuid", whitespace, any REG_ type, whitespace, then 32 to 36 hex digits or
  // hyphens; the static regex is compiled once.
  static const std::regex pattern(R"re(MachineGuid\s+REG_\w+\s+([0-9A-Fa-f\-]{32,36}))re");
  return firstMatch(regOutput, pattern);
}

std::optional<std::string> parseIoregPlatformUuid(std::string_view ioregOutput) {
  static const std::regex pattern(R"re("IOPlatformUUID" = "([^"]+)")re");
  return firstMatch(ioregOutput, pattern);
}

std::optional<std::string> parseSystemProfilerUuid(std::string_view profilerOutput) {
  static const std::regex pattern(R"re(Hardware UUID:\s*([A-Fa-f0-9\-]+))re");
  return firstMatch(profilerOutput, pattern);
}

std::optional<std::string> Device::machineSource(const DeviceSources& sources) {
  // An empty injected runner falls back to the real spawning runner.
  const CommandRunner run = sources.runCommand ? sources.runCommand : runCapturing;
  auto fromCommand = [&](const std::vector<std::string>& argv, auto parse) {
    auto output = run(argv);
    // Parser output goes through accepted, so command-derived identifiers are trimmed, lower-cased
    // and filtered like file-derived ones.
    return output ? accepted(parse(*output)) : std::optional<std::string>();
  };
  // Platform names must match exactly; any other name returns nullopt, and generateId then uses
  // the random fallback.
  if (sources.platform == "Linux") {
    if (auto id = linuxMachineId(sources.root)) return id;
    // readText's nullopt for a missing file passes straight into accepted, which returns nullopt.
    if (auto id = accepted(readText(under(sources.root, "/sys/devices/virtual/dmi/id/product_uuid")))) {
      return id;
    }
    if (auto id = cpuSerial(sources.root)) return id;
    return macSource(sources);
  }
  if (sources.platform == "Darwin") {
    if (auto id = fromCommand({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"},
                              parseIoregPlatformUuid)) {
      return id;
    }
    if (auto id = fromCommand({"/usr/sbin/system_profiler", "SPHardwareDataType"},
                              parseSystemProfilerUuid)) {
      return id;
    }
    return macSource(sources);
  }
  if (sources.platform == "Windows") {
    // This build has no registry interface: the registry command is the first source.
    if (auto id = fromCommand({"reg.exe", "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v",
                               "MachineGuid"},
                              parseRegistryMachineGuid)) {
      return id;
    }
    return macSource(sources);
  }
  return std::nullopt;
}

std::string Device::generateId(const DeviceSources& sources,
                               const std::optional<std::filesystem::path>& storageDir) {
  // Only an acceptable machine source is hashed; the random fallbacks are returned as they are.
  if (auto source = machineSource(sources)) return blake2b16Hex(*source);
  logger()->error("[DEVICE] No platform-specific ID found, using UUID fallback");
  // With a storage directory the fallback persists; without one, each call yields a different
  // identifier.
  if (storageDir) return keptRandomId(*storageDir);
  return e2ee::toHex(e2ee::secureRandomBytes(16));
}

std::string Device::generateId(const std::optional<std::filesystem::path>& storageDir) {
  DeviceSources sources;
  // Uses the default root "/" and no injected runner or address list, so the real system is read.
  sources.platform = std::string(util::currentPlatformName());
  return generateId(sources, storageDir);
}

}  // namespace qbm::addons::features
