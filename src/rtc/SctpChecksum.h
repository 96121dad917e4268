#pragma once
// The CRC-32C of an SCTP packet (RFC 9260 Appendix A), computed by ISA-L's hardware-assisted
// routine. usrsctp leaves its checksum to us (offload mode): it is part of every packet we send
// and receive, and usrsctp's table-driven version cost more than the DTLS sealing around it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qbm::rtc {

// The checksum of `packet` with its checksum field (bytes 8..11) taken as zero, as stored in the
// field (little-endian in memory order of the CRC's bytes). `packet` holds at least 12 bytes.
std::uint32_t sctpChecksum(std::span<const std::byte> packet);

// Writes the checksum into the packet's checksum field; false for a packet shorter than its header.
bool sealSctpChecksum(std::span<std::byte> packet);

// True when the packet is long enough and its checksum field holds its checksum.
bool sctpChecksumValid(std::span<const std::byte> packet);

}  // namespace qbm::rtc
