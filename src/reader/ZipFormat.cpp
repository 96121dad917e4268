/*
 * Writes the byte layout of each ZIP record the folder stream emits, little-endian, into a
 * caller's byte vector. Fields that can exceed 32 bits are capped at ZIP32_LIMIT, and their real
 * values go into a ZIP64 extra field whose length zip64ExtraLength predicts. It also converts
 * mtimes into DOS date and time words, re-encodes raw file-system names as valid UTF-8 and
 * computes the ZIP CRC-32 in bounded pieces.
 */
#include "reader/ZipFormat.h"

#include <isa-l/crc.h>

#include <cmath>
#include <ctime>

namespace qbm::reader::zip {
namespace {

// Writes the low bytes of v little-endian and drops the higher bits, so callers cap values before
// passing them.
void put16(std::vector<std::uint8_t>& out, std::uint64_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
}
// A value at or above the limit is written as 0xFFFFFFFF, which tells readers to take it from the
// ZIP64 extra field; this uses the same >= test as zip64ExtraLength.
std::uint64_t cap32(std::uint64_t v) { return v >= ZIP32_LIMIT ? ZIP32_LIMIT : v; }

// Files carry the data-descriptor flag because their CRC and sizes follow the data; directories
// have no data and no descriptor.
std::uint16_t flagsOf(bool isDir) {
  return isDir ? UTF8_FLAG : static_cast<std::uint16_t>(UTF8_FLAG | DATA_DESCRIPTOR_FLAG);
}

// Only called with byte values 0x80..0xFF. For example, 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 =
// 0xA9.
void appendCodePoint(std::string& out, unsigned cp) {
  out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

// Length of the well-formed UTF-8 sequence at s[i] (Unicode 15, table 3-7), or 0.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // Bounds-checked, so a sequence cut off at the end of the string counts as invalid.
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  // A second byte of at least 0xA0 rules out overlong three-byte forms.
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  // A second byte capped at 0x9F rules out encoded UTF-16 surrogates.
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  // A second byte of at least 0x90 rules out overlong four-byte forms.
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  // A second byte capped at 0x8F keeps code points at or below U+10FFFF.
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  // Lead bytes C0, C1, F5..FF and stray continuation bytes are invalid.
  return 0;
}

}  // namespace

DosDateTime dosDateTime(std::optional<double> mtime) {
  DosDateTime result;
  // A NaN fails the > 0 test, so NaN, infinities, zero and negative values all keep the 1980
  // default.
  if (!mtime || !(*mtime > 0) || !std::isfinite(*mtime)) {
    return result;
  }
  const double floored = std::floor(*mtime);
  // Rejects huge values before the conversion to time_t.
  if (floored > 9.0e15) {
    return result;
  }
  const auto t = static_cast<std::time_t>(floored);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) {
    return result;
  }
  int year = tm.tm_year + 1900;
  // Only the year is clamped; month, day and time keep their local values.
  year = year < 1980 ? 1980 : (year > 2107 ? 2107 : year);
  // Hour in bits 11..15, minute in bits 5..10 and seconds halved in bits 0..4. For example,
  // 13:45:30 gives 26624 + 1440 + 15 = 28079, and 13:45:31 gives the same value.
  result.time = static_cast<std::uint16_t>(tm.tm_hour * 2048 + tm.tm_min * 32 + tm.tm_sec / 2);
  // The year offset from 1980 goes in bits 9..15, the month (1..12) in bits 5..8 and the day in
  // bits 0..4.
  result.date = static_cast<std::uint16_t>((year - 1980) * 512 + (tm.tm_mon + 1) * 32 + tm.tm_mday);
  return result;
}

std::string toUtf8Name(std::string_view name) {
  std::string out;
  // Output is never shorter than input, since invalid bytes grow from one byte to two.
  out.reserve(name.size());
  appendUtf8Name(out, name);
  return out;
}

void appendUtf8Name(std::string& out, std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    // Invalid bytes are replaced one at a time, so valid text after a bad byte is kept unchanged.
    const std::size_t n = utf8SequenceLength(name, i);
    if (n == 0) {
      appendCodePoint(out, static_cast<unsigned char>(name[i]));
      ++i;
    } else {
      out.append(name.substr(i, n));
      i += n;
    }
  }
}

// Four header bytes (ID and length) plus eight per field over the limit. A 5 GB file at a small
// offset gives 4 + 8 + 8 = 20, because its compressed and uncompressed sizes are both over the
// limit.
std::uint64_t zip64ExtraLength(std::uint64_t compressed, std::uint64_t uncompressed,
                               std::uint64_t lfhOffset) {
  std::uint64_t data = 0;
  data += uncompressed >= ZIP32_LIMIT ? 8 : 0;
  data += compressed >= ZIP32_LIMIT ? 8 : 0;
  data += lfhOffset >= ZIP32_LIMIT ? 8 : 0;
  return data == 0 ? 0 : 4 + data;
}

// Signature, CRC and two sizes: 4 + 4 + 4 + 4 = 16 bytes, or 4 + 4 + 8 + 8 = 24 bytes with 64-bit
// sizes.
std::uint64_t descriptorLength(bool zip64) { return zip64 ? 24 : 16; }

// The local header has no extra field, so its length is 30 + the name's length. The name is
// written as given and must already be UTF-8.
void appendLocalHeader(std::vector<std::uint8_t>& out, const EntryRecord& entry,
                       std::uint64_t sizeForVersion) {
  const DosDateTime dos = dosDateTime(entry.mtime);
  const bool large = sizeForVersion >= ZIP32_LIMIT || entry.lfhOffset >= ZIP32_LIMIT;
  put32(out, LOCAL_HEADER_SIGNATURE);
  put16(out, large ? 45 : 20);
  put16(out, flagsOf(entry.isDir));
  put16(out, entry.method);
  put16(out, dos.time);
  put16(out, dos.date);
  put32(out, 0);  // CRC, then both sizes: in the descriptor and the central header
  put32(out, 0);
  put32(out, 0);
  put16(out, entry.name.size());
  put16(out, 0);
  out.insert(out.end(), entry.name.begin(), entry.name.end());
}

void appendDataDescriptor(std::vector<std::uint8_t>& out, std::uint32_t crc,
                          std::uint64_t compressed, std::uint64_t uncompressed, bool zip64) {
  put32(out, DATA_DESCRIPTOR_SIGNATURE);
  put32(out, crc);
  if (zip64) {
    put64(out, compressed);
    put64(out, uncompressed);
  } else {
    put32(out, compressed);
    put32(out, uncompressed);
  }
}

void appendCentralHeader(std::vector<std::uint8_t>& out, const EntryRecord& entry) {
  const DosDateTime dos = dosDateTime(entry.mtime);
  const std::uint64_t extra =
      zip64ExtraLength(entry.compressedSize, entry.uncompressedSize, entry.lfhOffset);
  // Version 45 is used only when a ZIP64 extra field is present.
  const std::uint16_t version = extra > 0 ? 45 : 20;
  put32(out, CENTRAL_HEADER_SIGNATURE);
  put16(out, version);  // made by: high byte 0, MS-DOS attributes
  put16(out, version);
  put16(out, flagsOf(entry.isDir));
  put16(out, entry.method);
  put16(out, dos.time);
  put16(out, dos.date);
  put32(out, entry.crc);
  put32(out, cap32(entry.compressedSize));
  put32(out, cap32(entry.uncompressedSize));
  put16(out, entry.name.size());
  put16(out, extra);
  put16(out, 0);  // comment
  put16(out, 0);  // disk number start
  put16(out, 0);  // internal attributes
  // DOS external attributes: directory (0x10) or archive (0x20).
  put32(out, entry.isDir ? 0x10 : 0x20);
  put32(out, cap32(entry.lfhOffset));
  out.insert(out.end(), entry.name.begin(), entry.name.end());
  // Fields are written in the fixed order uncompressed, compressed, offset, and only those over
  // the limit, matching the count zip64ExtraLength made.
  if (extra > 0) {
    put16(out, 0x0001);
    put16(out, extra - 4);
    if (entry.uncompressedSize >= ZIP32_LIMIT) put64(out, entry.uncompressedSize);
    if (entry.compressedSize >= ZIP32_LIMIT) put64(out, entry.compressedSize);
    if (entry.lfhOffset >= ZIP32_LIMIT) put64(out, entry.lfhOffset);
  }
}

void appendZip64EndRecord(std::vector<std::uint8_t>& out, std::uint64_t entryCount,
                          std::uint64_t centralDirSize, std::uint64_t centralDirStart) {
  put32(out, ZIP64_END_RECORD_SIGNATURE);
  // The length excludes the 4-byte signature and this 8-byte length field itself: 56 - 12 = 44.
  put64(out, ZIP64_END_RECORD_LENGTH - 12);
  put16(out, 45);
  put16(out, 45);
  // This disk and the disk holding the central directory are both 0, because the archive has a
  // single part.
  put32(out, 0);
  put32(out, 0);
  put64(out, entryCount);
  put64(out, entryCount);
  put64(out, centralDirSize);
  put64(out, centralDirStart);
}

void appendZip64Locator(std::vector<std::uint8_t>& out, std::uint64_t zip64EndRecordOffset) {
  put32(out, ZIP64_LOCATOR_SIGNATURE);
  put32(out, 0);
  put64(out, zip64EndRecordOffset);
  // Total number of disks: one.
  put32(out, 1);
}

void appendEndRecord(std::vector<std::uint8_t>& out, std::uint64_t entryCount,
                     std::uint64_t centralDirSize, std::uint64_t centralDirStart) {
  // The count and the capped sizes below signal readers to use the ZIP64 end record for the real
  // values.
  const std::uint64_t count = entryCount > 0xFFFF ? 0xFFFF : entryCount;
  put32(out, END_RECORD_SIGNATURE);
  put16(out, 0);
  put16(out, 0);
  put16(out, count);
  put16(out, count);
  put32(out, cap32(centralDirSize));
  put32(out, cap32(centralDirStart));
  put16(out, 0);
}

std::uint32_t crc32(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  // ISA-L's folding CRC gives zlib's value several times faster, which keeps CRC-while-sending
  // from becoming the bottleneck of a stored archive.
  while (size > 0) {
    // Feeds at most 1 << 30 bytes per call; continuing from the previous CRC makes the split
    // result equal to a single pass, and size 0 returns crc unchanged.
    const auto n = static_cast<std::uint64_t>(size > (1u << 30) ? (1u << 30) : size);
    crc = ::crc32_gzip_refl(crc, data, n);
    data += n;
    size -= n;
  }
  return crc;
}

}  // namespace qbm::reader::zip
