/*
 * Exercises data channels between two in-process peers built by PeerPair. Covered cases are whole,
 * byte-exact delivery under flow control with both candidate orderings, failure when the answer
 * carries a wrong certificate fingerprint, the answerer's message size limit, closing
 * mid-transfer, and destroying the pair while data is still buffered. Most tests construct a
 * PeerPair, wait until both channels are open, attach a Receiver or their own handlers, then send
 * from `sending`. Results are read under the mutex that the callbacks write under: `pair.mutex`
 * for peer states and open flags, and `receiver.mutex` for Receiver counts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "rtc/Errors.h"
#include "rtc/PeerConnection.h"
#include "rtc/RtcTestSupport.h"

namespace qbm::rtc::test {
namespace {

// 256 KiB, which is 262144 bytes: sixteen chunks make the 4 MiB transfer of the first test, and
// the close test's sender pauses once 4 * CHUNK (1 MiB) is buffered.
constexpr std::size_t CHUNK = 256 * 1024;

TEST(RtcTransfer, MessagesArriveWholeAndByteExactWithFlowControl) {
  struct Case {
    const char* name;
    bool candidatesFirst;
  };
  // Both candidate orderings run through the same checks; SCOPED_TRACE tags any failure with the
  // case name.
  for (const Case& c :
       {Case{"candidates after descriptions", false}, Case{"candidates before the offer", true}}) {
    SCOPED_TRACE(c.name);
    PeerPair::Options options;
    options.candidatesFirst = c.candidatesFirst;
    PeerPair pair(options);
    ASSERT_TRUE(pair.waitOpen());
    EXPECT_EQ(pair.receiving->label(), "filetransfer");
    EXPECT_EQ(pair.offerer->state(), PeerState::Connected);
    Receiver receiver;
    // With an expected size of CHUNK, a binary message of another non-zero size is counted in
    // wrongSizes, while an empty one is listed in emptyBinary.
    receiver.attach(pair.receiving, CHUNK);
    // Empty messages travel with their own PPIDs and must arrive as empty messages.
    pair.sending->send(std::span<const std::byte>());
    pair.sending->send(std::string_view(""));
    // The é is two bytes in UTF-8, so the text must pass through byte for byte to compare equal on
    // arrival.
    pair.sending->send(std::string_view("héllo"));
    // Sends 16 chunks and then the text "EOF"; false means some buffered-amount-low event never
    // came.
    ASSERT_TRUE(sendWithFlowControl(pair.sending, 16, CHUNK));
    // The predicate form of wait_for also returns at once when eof was set before the wait
    // started.
    std::unique_lock lock(receiver.mutex);
    ASSERT_TRUE(
        receiver.changed.wait_for(lock, std::chrono::seconds(120), [&] { return receiver.eof; }));
    EXPECT_EQ(receiver.bytes, 16 * CHUNK);
    EXPECT_EQ(receiver.mismatches, 0u);
    EXPECT_EQ(receiver.wrongSizes, 0u);
    // The empty binary message was sent first, so it is message number 0, and it adds nothing to
    // bytes or wrongSizes.
    EXPECT_EQ(receiver.emptyBinary, std::vector<std::size_t>{0});
    EXPECT_EQ(receiver.texts, (std::vector<std::string>{"", "héllo", "EOF"}));
  }
}

TEST(RtcTransfer, WrongFingerprintFailsTheConnection) {
  PeerPair::Options options;
  // The answer carries a fingerprint of some other certificate.
  options.editAnswer = [](std::string answer) {
    // Swaps the first hex digit after the prefix between 'A' and 'B', so it always differs:
    // "AB:.." becomes "BB:..", and "3F:.." becomes "AF:..".
    auto at = answer.find("a=fingerprint:sha-256 ");
    at += std::string("a=fingerprint:sha-256 ").size();
    answer[at] = answer[at] == 'A' ? 'B' : 'A';
    return answer;
  };
  PeerPair pair(options);
  // waitFor holds pair.mutex while the predicate reads offererStates, with the default bound of 60
  // seconds.
  EXPECT_TRUE(pair.waitFor([&] {
    return std::find(pair.offererStates.begin(), pair.offererStates.end(), PeerState::Failed) !=
           pair.offererStates.end();
  }));
  std::lock_guard lock(pair.mutex);
  EXPECT_FALSE(pair.sendingOpen);
  EXPECT_FALSE(pair.receivingOpen);
  // Connected must never have been recorded at all, not merely left again afterwards.
  EXPECT_EQ(std::find(pair.offererStates.begin(), pair.offererStates.end(), PeerState::Connected),
            pair.offererStates.end());
}

TEST(RtcTransfer, MessageSizeLimitOfThePeerIsHonoured) {
  PeerPair::Options options;
  // The offerer's channel takes its limit from the answerer's configuration, as the check on
  // maxMessageSize shows.
  options.answerer.maxMessageSize = 65536;
  PeerPair pair(options);
  ASSERT_TRUE(pair.waitOpen());
  EXPECT_EQ(pair.sending->maxMessageSize(), 65536u);
  // One byte over the limit throws RtcError, while messages of exactly 65536 bytes go through
  // below.
  std::vector<std::byte> tooLarge(65537);
  EXPECT_THROW(pair.sending->send(std::span<const std::byte>(tooLarge)), RtcError);
  Receiver receiver;
  receiver.attach(pair.receiving, 65536);
  ASSERT_TRUE(sendWithFlowControl(pair.sending, 3, 65536));
  std::unique_lock lock(receiver.mutex);
  ASSERT_TRUE(
      receiver.changed.wait_for(lock, std::chrono::seconds(60), [&] { return receiver.eof; }));
  // 3 × 65536 = 196608 bytes.
  EXPECT_EQ(receiver.bytes, 3u * 65536);
  EXPECT_EQ(receiver.mismatches, 0u);
}

TEST(RtcTransfer, ClosingMidTransferEndsBothSidesAndStopsTheSender) {
  PeerPair pair(PeerPair::Options{});
  ASSERT_TRUE(pair.waitOpen());
  // Atomic because the message callback writes it while the main thread polls it.
  std::atomic<std::uint64_t> received{0};
  pair.receiving->onMessage([&](Message m) {
    if (auto* b = std::get_if<Binary>(&m)) received += b->size();
  });
  // A plain bool is enough here: it is written under pair.mutex and read only inside waitFor,
  // which holds the same mutex.
  bool receiverClosed = false;
  pair.receiving->onClose([&] {
    std::lock_guard lock(pair.mutex);
    receiverClosed = true;
    pair.changed.notify_all();
  });
  // A sender that ignores flow control keeps the buffers full until the connection goes away.
  std::atomic<bool> senderStopped{false};
  std::thread sender([&] {
    std::vector<std::byte> chunk(CHUNK);
    try {
      for (;;) {
        // Keeps at most 4 * CHUNK buffered and otherwise sleeps 1 ms; the endless loop ends only
        // when a call throws RtcError.
        if (pair.sending->bufferedAmount() < 4 * CHUNK) {
          pair.sending->send(std::span<const std::byte>(chunk));
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    } catch (const RtcError&) {
      senderStopped = true;
    }
  });
  while (received.load() < 2 * CHUNK) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  pair.offerer->close();
  // The join must come after close: until then send never throws, and the sender thread would
  // never finish.
  sender.join();
  EXPECT_TRUE(senderStopped.load());
  EXPECT_TRUE(pair.sending->isClosed());
  EXPECT_EQ(pair.offerer->state(), PeerState::Closed);
  EXPECT_THROW(pair.sending->send(std::string_view("late")), RtcError);
  // The peer learns of it through the association's abort.
  EXPECT_TRUE(pair.waitFor([&] { return receiverClosed; }));
  EXPECT_TRUE(pair.waitFor([&] {
    // Checks only the last recorded answerer state, so earlier states do not matter.
    return !pair.answererStates.empty() && pair.answererStates.back() == PeerState::Closed;
  }));
}

TEST(RtcTransfer, DestroyingConnectionsWithDataBufferedReturns) {
  // Held through unique_ptr so the pair can be destroyed while the test still runs.
  auto pair = std::make_unique<PeerPair>(PeerPair::Options{});
  ASSERT_TRUE(pair->waitOpen());
  std::vector<std::byte> chunk(CHUNK);
  // Fill the send buffer as far as it goes; the rest queues inside the channel.
  for (int i = 0; i < 12; ++i) pair->sending->send(std::span<const std::byte>(chunk));
  EXPECT_GT(pair->sending->bufferedAmount(), 0u);
  // This copy of the shared_ptr keeps the channel object alive after the pair is gone, so its
  // state can still be checked.
  auto channel = pair->sending;
  // The test passes only if this destruction returns despite the buffered data.
  pair.reset();
  EXPECT_TRUE(channel->isClosed());
  EXPECT_THROW(channel->send(std::span<const std::byte>(chunk)), RtcError);
}

}  // namespace
}  // namespace qbm::rtc::test
