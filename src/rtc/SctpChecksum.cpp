/*
 * Computes the SCTP CRC-32C with ISA-L's crc32_iscsi. The packet goes in three pieces, so the
 * stored checksum field counts as four zero bytes without copying or changing the packet. Sealing
 * writes the result into the field; validation compares the field with the result.
 */
#include "rtc/SctpChecksum.h"

#include <isa-l/crc.h>

#include <cstring>

namespace qbm::rtc {
namespace {

// Length of the SCTP common header; the checksum field starts at offset 8 (FIELD).
constexpr std::size_t HEADER = 12;
constexpr std::size_t FIELD = 8;

std::uint32_t crc(std::uint32_t state, const std::byte* data, std::size_t size) {
  return ::crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<std::byte*>(data)),
                       static_cast<int>(size), state);
}

}  // namespace

std::uint32_t sctpChecksum(std::span<const std::byte> packet) {
  static constexpr std::byte zero[4] = {};
  // Starting from all ones and inverting the result are CRC-32C's pre- and post-conditioning.
  // Bytes 0..7, then four zeros, then bytes 12 to the end are fed in.
  std::uint32_t state = crc(0xFFFFFFFFu, packet.data(), FIELD);
  state = crc(state, zero, sizeof zero);
  state = crc(state, packet.data() + HEADER, packet.size() - HEADER);
  return ~state;
}

bool sealSctpChecksum(std::span<std::byte> packet) {
  if (packet.size() < HEADER) return false;
  std::uint32_t sum = sctpChecksum(packet);
  std::memcpy(packet.data() + FIELD, &sum, sizeof sum);
  return true;
}

bool sctpChecksumValid(std::span<const std::byte> packet) {
  if (packet.size() < HEADER) return false;
  std::uint32_t stored;
  std::memcpy(&stored, packet.data() + FIELD, sizeof stored);
  return stored == sctpChecksum(packet);
}

}  // namespace qbm::rtc
