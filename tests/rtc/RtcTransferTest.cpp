#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rtc/Errors.h"
#include "rtc/PeerConnection.h"
#include "rtc/RtcTestSupport.h"

namespace qbm::rtc::test {
namespace {

constexpr std::size_t CHUNK = 256 * 1024;

// Receives messages, checks each binary one against the pattern and records the rest.
struct Receiver {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t wrongSizes = 0;
  std::vector<std::string> texts;
  std::vector<std::size_t> emptyBinary;
  bool eof = false;

  void attach(const std::shared_ptr<DataChannel>& channel, std::size_t expectedSize) {
    channel->onMessage([this, expectedSize](Message m) {
      std::lock_guard lock(mutex);
      if (auto* b = std::get_if<Binary>(&m)) {
        if (b->empty()) {
          emptyBinary.push_back(messages);
        } else {
          if (b->size() != expectedSize) ++wrongSizes;
          for (std::size_t i = 0; i < b->size(); ++i) {
            if ((*b)[i] != patternByte(bytes + i)) {
              ++mismatches;
              break;
            }
          }
          bytes += b->size();
        }
      } else {
        auto& t = std::get<std::string>(m);
        texts.push_back(t);
        if (t == "EOF") eof = true;
      }
      ++messages;
      changed.notify_all();
    });
  }
};

// Sends `count` pattern messages of `size` bytes, each one only after the previous drained
// (buffered-amount-low), then "EOF".
void sendWithFlowControl(const std::shared_ptr<DataChannel>& channel, std::size_t count,
                         std::size_t size) {
  std::mutex mutex;
  std::condition_variable drained;
  bool flushed = true;
  channel->onBufferedAmountLow([&] {
    std::lock_guard lock(mutex);
    flushed = true;
    drained.notify_all();
  });
  std::vector<std::byte> chunk(size);
  auto waitFlushed = [&] {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(drained.wait_for(lock, std::chrono::seconds(60), [&] { return flushed; }))
        << "no buffered-amount-low event";
    flushed = false;
  };
  for (std::size_t i = 0; i < count; ++i) {
    waitFlushed();
    if (::testing::Test::HasFatalFailure()) return;
    fillPattern(chunk, i * size);
    channel->send(std::span<const std::byte>(chunk));
  }
  waitFlushed();
  channel->send(std::string_view("EOF"));
  channel->onBufferedAmountLow(nullptr);
}

TEST(RtcTransfer, MessagesArriveWholeAndByteExactWithFlowControl) {
  struct Case {
    const char* name;
    bool candidatesFirst;
  };
  for (const Case& c :
       {Case{"candidates after descriptions", false}, Case{"candidates before the offer", true}}) {
    SCOPED_TRACE(c.name);
    PeerPair::Options options;
    options.candidatesFirst = c.candidatesFirst;
    PeerPair pair(options);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(pair.waitOpen());
    fprintf(stderr, "DBG open %ld ms\n",
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count());
    EXPECT_EQ(pair.receiving->label(), "filetransfer");
    EXPECT_EQ(pair.offerer->state(), PeerState::Connected);
    Receiver receiver;
    receiver.attach(pair.receiving, CHUNK);
    // Empty messages travel with their own PPIDs and must arrive as empty messages.
    pair.sending->send(std::span<const std::byte>());
    pair.sending->send(std::string_view(""));
    pair.sending->send(std::string_view("héllo"));
    sendWithFlowControl(pair.sending, 40, CHUNK);
    std::unique_lock lock(receiver.mutex);
    ASSERT_TRUE(
        receiver.changed.wait_for(lock, std::chrono::seconds(120), [&] { return receiver.eof; }));
    fprintf(stderr, "DBG done %ld ms\n",
            (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - t0)
                .count());
    EXPECT_EQ(receiver.bytes, 40 * CHUNK);
    EXPECT_EQ(receiver.mismatches, 0u);
    EXPECT_EQ(receiver.wrongSizes, 0u);
    EXPECT_EQ(receiver.emptyBinary, std::vector<std::size_t>{0});
    EXPECT_EQ(receiver.texts, (std::vector<std::string>{"", "héllo", "EOF"}));
    EXPECT_EQ(pair.sending->bufferedAmount(), 0u);
  }
}

}  // namespace
}  // namespace qbm::rtc::test
