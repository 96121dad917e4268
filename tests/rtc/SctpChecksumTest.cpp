#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "rtc/SctpChecksum.h"

namespace qbm::rtc {
namespace {

// Bit by bit from the polynomial (reflected 0x1EDC6F41), independent of the table-free hardware
// routine under test.
std::uint32_t referenceCrc32c(const std::vector<std::byte>& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::byte b : data) {
    crc ^= static_cast<std::uint8_t>(b);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::vector<std::byte> randomPacket(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> packet(size);
  for (auto& b : packet) b = std::byte(static_cast<std::uint8_t>(rng()));
  return packet;
}

TEST(SctpChecksum, MatchesTheCrc32cCheckValue) {
  // The reference gives the published check value; packets are then compared with it.
  const char* text = "123456789";
  std::vector<std::byte> check(9);
  std::memcpy(check.data(), text, 9);
  EXPECT_EQ(referenceCrc32c(check), 0xE3069283u);

  for (std::size_t size : {12u, 13u, 28u, 100u, 1151u, 4096u}) {
    SCOPED_TRACE(size);
    auto packet = randomPacket(size, static_cast<unsigned>(size));
    std::memset(packet.data() + 8, 0, 4);
    EXPECT_EQ(sctpChecksum(packet), referenceCrc32c(packet));
  }
}

TEST(SctpChecksum, SealedPacketsValidateAndAnyFlippedBitIsCaught) {
  auto packet = randomPacket(1151, 7);
  ASSERT_TRUE(sealSctpChecksum(packet));
  std::uint32_t stored;
  std::memcpy(&stored, packet.data() + 8, 4);
  auto zeroed = packet;
  std::memset(zeroed.data() + 8, 0, 4);
  EXPECT_EQ(stored, referenceCrc32c(zeroed));  // the field's old content does not count
  EXPECT_TRUE(sctpChecksumValid(packet));
  for (std::size_t at : {0u, 8u, 11u, 12u, 600u, 1150u}) {
    SCOPED_TRACE(at);
    auto damaged = packet;
    damaged[at] ^= std::byte{0x10};
    EXPECT_FALSE(sctpChecksumValid(damaged));
  }
}

TEST(SctpChecksum, ShortPacketsAreRefused) {
  std::vector<std::byte> shortPacket(11);
  EXPECT_FALSE(sealSctpChecksum(shortPacket));
  EXPECT_FALSE(sctpChecksumValid(shortPacket));
  EXPECT_FALSE(sctpChecksumValid({}));
}

}  // namespace
}  // namespace qbm::rtc
