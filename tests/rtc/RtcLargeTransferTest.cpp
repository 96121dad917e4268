/*
 * Sends 1 GiB as pattern-filled 256 KiB binary messages with flow control, then checks that the
 * total byte count, every byte, every message size and the single trailing "EOF" text arrived as
 * expected.
 */
#include <gtest/gtest.h>

#include "rtc/PeerConnection.h"
#include "rtc/RtcTestSupport.h"

namespace qbm::rtc::test {
namespace {

constexpr std::size_t CHUNK = 256 * 1024;

TEST(RtcTransfer, OneGibibyteOfChunksArrivesByteExact) {
  PeerPair pair(PeerPair::Options{});
  ASSERT_TRUE(pair.waitOpen());
  Receiver receiver;
  receiver.attach(pair.receiving, CHUNK);
  // 2^30 / 262144 = 4096 chunks, so the last chunk ends exactly at 1 GiB.
  constexpr std::size_t COUNT = (1ULL << 30) / CHUNK;
  ASSERT_TRUE(sendWithFlowControl(pair.sending, COUNT, CHUNK));
  std::unique_lock lock(receiver.mutex);
  ASSERT_TRUE(
      receiver.changed.wait_for(lock, std::chrono::minutes(25), [&] { return receiver.eof; }));
  EXPECT_EQ(receiver.bytes, 1ULL << 30);
  EXPECT_EQ(receiver.mismatches, 0u);
  EXPECT_EQ(receiver.wrongSizes, 0u);
  // Exactly one text message may arrive, and it must be the terminator.
  EXPECT_EQ(receiver.texts, std::vector<std::string>{"EOF"});
}

}  // namespace
}  // namespace qbm::rtc::test
