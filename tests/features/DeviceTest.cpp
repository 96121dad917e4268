/*
 * Tests how the device identifier is derived from a machine source, with every platform input
 * faked through DeviceSources. For Linux it points file reads at a temporary root and fixes the
 * MAC list; for other platforms it replaces command execution with a table of outputs. The
 * identifier is a 16-byte BLAKE2b hex digest of the chosen source, and the public id hashes the
 * raw id once more. When no source exists, a random id is kept owner-only in the storage directory
 * and replaced if damaged.
 */
#include "addons/features/Device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qbm::addons::features {
namespace {

using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

// Files are looked up under a temporary root instead of `/`, and the MAC list is fixed, so each
// case controls exactly which sources exist.
DeviceSources linuxAt(const TempDir& root, std::vector<std::string> macs = {}) {
  DeviceSources sources;
  sources.platform = "Linux";
  sources.root = root.path();
  sources.macAddresses = [macs] { return macs; };
  return sources;
}

TEST(Device, LinuxSourcesAreTriedInOrder) {
  const std::string machineId = "0123456789abcdef0123456789abcdef";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> macs;
    std::optional<std::string> expected;
  };
  // Each case removes or spoils the sources before it so that the next one in order is reached. A
  // 31-character machine-id is rejected, and the DMI uuid is then trimmed and lowercased. The
  // placeholder DMI text is rejected, which falls through to the `Serial` line of cpuinfo. The
  // first MAC is locally administered and skipped in favour of the second.
  const std::vector<Case> cases = {
      {"machine-id", {{"etc/machine-id", machineId + "\n"}, {"sys/devices/virtual/dmi/id/product_uuid", "AAA"}},
       {}, machineId},
      {"dbus machine-id", {{"var/lib/dbus/machine-id", machineId + "\n"}}, {}, machineId},
      {"31 characters skipped for the DMI uuid",
       {{"etc/machine-id", machineId.substr(1) + "\n"},
        {"sys/devices/virtual/dmi/id/product_uuid", " 4C4C4544-0042-1234-8056-B4C04F4B3232\n"}},
       {},
       "4c4c4544-0042-1234-8056-b4c04f4b3232"},
      {"placeholder uuid skipped for the cpu serial",
       {{"sys/devices/virtual/dmi/id/product_uuid", "To Be Filled By O.E.M."},
        {"proc/cpuinfo", "processor\t: 0\nSerial\t\t: 00000000ABCDEF12\n"}},
       {},
       "00000000abcdef12"},
      {"hardware address", {}, {"02:42:ac:11:00:02", "00:1A:2B:3C:4D:5E"}, "001a2b3c4d5e"},
      {"nothing", {}, {"02:00:00:00:00:01", "00:00:00:00:00:00"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& [path, content] : c.files) writeFile(root.path() / path, content);
    EXPECT_EQ(Device::machineSource(linuxAt(root, c.macs)), c.expected);
  }
}

TEST(Device, TheIdentifiersAreBlake2bOfTheSource) {
  TempDir root;
  writeFile(root.path() / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  const std::string raw = Device::generateId(linuxAt(root), std::nullopt);
  // Known answers: BLAKE2b-128 computed independently (python3 hashlib.blake2b(digest_size=16)).
  EXPECT_EQ(raw, blake2b16Hex("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(blake2b16Hex("abc"), "cf4ab791c62b8d2b2109c90275287816");
  // The public id is the same hash applied again, to the raw id's hex text.
  EXPECT_EQ(publicDeviceId(raw), blake2b16Hex(raw));
  // With a machine source the result is deterministic, with no storage needed.
  EXPECT_EQ(Device::generateId(linuxAt(root), std::nullopt), raw);
}

TEST(Device, WithoutASourceARandomIdentifierIsKeptOwnerOnly) {
  TempDir root;
  TempDir storage;
  LogCapture log("Device");
  const std::string first = Device::generateId(linuxAt(root), storage.path());
  EXPECT_NE(log.text().find("[DEVICE] No platform-specific ID found, using UUID fallback"),
            std::string::npos);
  // The random fallback is 32 characters long, the same length as a 16-byte hex digest.
  EXPECT_EQ(first.size(), 32U);
  EXPECT_EQ(Device::generateId(linuxAt(root), storage.path()), first) << "survives a restart";
  struct stat info {};
  ASSERT_EQ(::stat((storage.path() / DEVICE_ID_FILE_NAME).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // A damaged file is replaced, not trusted.
  writeFile(storage.path() / DEVICE_ID_FILE_NAME, "short");
  const std::string replaced = Device::generateId(linuxAt(root), storage.path());
  EXPECT_NE(replaced, first);
  EXPECT_EQ(readFile(storage.path() / DEVICE_ID_FILE_NAME), replaced + "\n");
  // Without a storage directory nothing is kept.
  EXPECT_NE(Device::generateId(linuxAt(root), std::nullopt),
            Device::generateId(linuxAt(root), std::nullopt));
}

TEST(Device, OtherSystemsReadTheirCommandOutputs) {
  std::vector<std::vector<std::string>> ran;
  auto sourcesFor = [&](const std::string& platform,
                        std::map<std::string, std::optional<std::string>> outputs) {
    DeviceSources sources;
    sources.platform = platform;
    // Every platform here is given a usable MAC, so a result taken from it means the platform's
    // own source failed.
    sources.macAddresses = [] { return std::vector<std::string>{"00:1a:2b:3c:4d:5e"}; };
    sources.runCommand = [&ran, outputs](const std::vector<std::string>& argv) {
      ran.push_back(argv);
      auto found = outputs.find(argv.front());
      // A command missing from the table answers nullopt, as if it could not be run.
      return found == outputs.end() ? std::nullopt : found->second;
    };
    return sources;
  };
  // ioreg is tried first; its IOPlatformUUID value is taken from between the quotes and
  // lowercased.
  EXPECT_EQ(Device::machineSource(sourcesFor(
                "Darwin", {{"/usr/sbin/ioreg", R"(  "IOPlatformUUID" = "ABCD-1234")"}})),
            "abcd-1234");
  // ioreg is absent here, so system_profiler's `Hardware UUID` line is used instead.
  EXPECT_EQ(Device::machineSource(sourcesFor(
                "Darwin", {{"/usr/sbin/system_profiler", "Hardware UUID: 00AA-11BB\n"}})),
            "00aa-11bb");
  EXPECT_EQ(Device::machineSource(sourcesFor(
                "Windows",
                {{"reg.exe", "    MachineGuid    REG_SZ    6F1D2A3B-1111-2222-3333-444455556666\n"}})),
            "6f1d2a3b-1111-2222-3333-444455556666");
  EXPECT_EQ(Device::machineSource(sourcesFor(
                "Windows",
                {{"reg.exe", "    MachineGuid    REG_SZ    00000000-0000-0000-0000-000000000000\n"}})),
            "001a2b3c4d5e")
      << "an all-zero MachineGuid falls through to the hardware address";
  // An unknown platform answers nullopt even though a usable MAC exists, so the hardware address
  // is only consulted on the platforms shown above.
  EXPECT_EQ(Device::machineSource(sourcesFor("Plan9", {})), std::nullopt);
}

TEST(Device, HardwareAddresses) {
  // Separators are removed and the hex digits lowercased.
  EXPECT_EQ(usableMacAddress("00:1A:2B:3C:4D:5E"), "001a2b3c4d5e");
  EXPECT_EQ(usableMacAddress("02:42:ac:11:00:02"), std::nullopt) << "locally administered";
  EXPECT_EQ(usableMacAddress("00:00:00:00:00:00"), std::nullopt);
  // A non-hex octet makes the whole address unusable.
  EXPECT_EQ(usableMacAddress("zz:1a:2b:3c:4d:5e"), std::nullopt);
}

}  // namespace
}  // namespace qbm::addons::features
