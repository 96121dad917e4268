#pragma once
// CRC-32C (Castagnoli), the checksum of uploaded chunks, computed with ISA-L.
//
// Thread-safety: pure function.

#include <cstdint>
#include <span>

namespace qbm::reader {

// The finished CRC-32C of `data` (initial value and final XOR applied): "123456789" gives
// 0xE3069283.
std::uint32_t crc32c(std::span<const std::uint8_t> data);

}  // namespace qbm::reader
