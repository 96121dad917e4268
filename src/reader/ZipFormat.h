#pragma once
// The ZIP records the folder stream writes (PKWARE APPNOTE 6.3.x: 4.3.7 local file header, 4.3.9
// data descriptor, 4.3.12 central directory header, 4.5.3 ZIP64 extended information, 4.3.14-16
// ZIP64 end record, its locator and the end record), DOS timestamps and name encoding.
// All multi-byte fields are little-endian.
//
// Thread-safety: pure functions; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbm::reader::zip {

inline constexpr std::uint32_t LOCAL_HEADER_SIGNATURE = 0x04034B50;
inline constexpr std::uint32_t CENTRAL_HEADER_SIGNATURE = 0x02014B50;
inline constexpr std::uint32_t END_RECORD_SIGNATURE = 0x06054B50;
inline constexpr std::uint32_t ZIP64_END_RECORD_SIGNATURE = 0x06064B50;
inline constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064B50;
inline constexpr std::uint32_t DATA_DESCRIPTOR_SIGNATURE = 0x08074B50;
inline constexpr std::uint16_t DATA_DESCRIPTOR_FLAG = 0x0008;
inline constexpr std::uint16_t UTF8_FLAG = 0x0800;
inline constexpr std::uint16_t STORE = 0;
inline constexpr std::uint16_t DEFLATE = 8;
// A size or offset at or above this needs the ZIP64 form.
inline constexpr std::uint64_t ZIP32_LIMIT = 0xFFFFFFFF;
inline constexpr std::uint64_t ENTRY_COUNT_LIMIT = 65535;

inline constexpr std::uint64_t LOCAL_HEADER_FIXED = 30;
inline constexpr std::uint64_t CENTRAL_HEADER_FIXED = 46;
inline constexpr std::uint64_t ZIP64_END_RECORD_LENGTH = 56;
inline constexpr std::uint64_t ZIP64_LOCATOR_LENGTH = 20;
inline constexpr std::uint64_t END_RECORD_LENGTH = 22;

struct DosDateTime {
  std::uint16_t time = 0;
  std::uint16_t date = 0x0021;  // 1 January 1980
};

// Local time of `mtime` with the year clamped to 1980..2107; absent, ≤ 0 or unconvertible
// moments give 1 January 1980 00:00:00.
DosDateTime dosDateTime(std::optional<double> mtime);

// `name` as valid UTF-8: valid sequences are kept, every byte that is not part of one is taken
// as the Latin-1 character of that value (file systems store names as bytes; ZIP names carry
// the UTF-8 flag, so they must be UTF-8).
std::string toUtf8Name(std::string_view name);
// The same, appended to `out` (no allocation of its own: the folder walk calls it per entry).
void appendUtf8Name(std::string& out, std::string_view name);

// Length of the ZIP64 extended information field for these values (0 when none is needed).
std::uint64_t zip64ExtraLength(std::uint64_t compressed, std::uint64_t uncompressed,
                               std::uint64_t lfhOffset);

std::uint64_t descriptorLength(bool zip64);

// Everything a record needs to know about one entry.
struct EntryRecord {
  std::string_view name;  // UTF-8
  bool isDir = false;
  std::uint16_t method = STORE;
  std::optional<double> mtime;
  std::uint32_t crc = 0;
  std::uint64_t compressedSize = 0;
  std::uint64_t uncompressedSize = 0;
  std::uint64_t lfhOffset = 0;
};

// Appends the local header; its version is 45 when `sizeForVersion` or the header's offset
// needs ZIP64. CRC and sizes stay 0 there (they follow in the descriptor).
void appendLocalHeader(std::vector<std::uint8_t>& out, const EntryRecord& entry,
                       std::uint64_t sizeForVersion);
void appendDataDescriptor(std::vector<std::uint8_t>& out, std::uint32_t crc,
                          std::uint64_t compressed, std::uint64_t uncompressed, bool zip64);
void appendCentralHeader(std::vector<std::uint8_t>& out, const EntryRecord& entry);
void appendZip64EndRecord(std::vector<std::uint8_t>& out, std::uint64_t entryCount,
                          std::uint64_t centralDirSize, std::uint64_t centralDirStart);
void appendZip64Locator(std::vector<std::uint8_t>& out, std::uint64_t zip64EndRecordOffset);
void appendEndRecord(std::vector<std::uint8_t>& out, std::uint64_t entryCount,
                     std::uint64_t centralDirSize, std::uint64_t centralDirStart);

// ZIP-flavoured CRC-32 (ISO-HDLC, zlib's crc32), continued from `crc` (0 to start).
std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

}  // namespace qbm::reader::zip
