#pragma once
// Helpers for the network tests of the WebRTC stack: a private network namespace for the test
// process, an asynchronous in-process signalling stub between two peer connections, and
// deterministic message contents.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/PeerConnection.h"

namespace qbm::rtc::test {

// Moves the calling process into a new network namespace with only loopback up, so ICE traffic
// never leaves the test. False (with `why`) when that is not allowed (not root).
bool enterPrivateNetwork(std::string& why);

// Byte `i` of the test stream: a pattern that differs between neighbouring messages and offsets.
inline std::byte patternByte(std::uint64_t i) {
  std::uint64_t x = i * 0x9E3779B97F4A7C15ULL;
  return std::byte(static_cast<std::uint8_t>((x >> 56) ^ (i >> 18)));
}
void fillPattern(std::vector<std::byte>& out, std::uint64_t offset);

// Delivers descriptions and candidates between two peers on its own thread (the peers' loop
// threads never block on each other). With `candidatesFirst`, candidates for a peer overtake the
// description meant for it.
class SignallingStub {
 public:
  SignallingStub();
  ~SignallingStub();
  void post(std::function<void()> task);
  // Waits until every posted task ran.
  void drain();

 private:
  void run();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  bool busy_ = false;
  std::thread thread_;
};

// Two connected peers: `offerer` created a channel "filetransfer", `answerer` receives it.
struct PeerPair {
  struct Options {
    Configuration offerer;
    Configuration answerer;
    bool candidatesFirst = false;
    // Rewrites the answer before the offerer sees it (fault injection).
    std::function<std::string(std::string)> editAnswer;
  };

  explicit PeerPair(Options options);
  ~PeerPair();

  // Waits (up to a generous bound) until both channels are open; false when that fails.
  bool waitOpen();
  // Waits until `predicate` is true under `mutex`, notified through `changed`.
  template <typename P>
  bool waitFor(P predicate, int seconds = 60) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(seconds), predicate);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PeerState> offererStates;      // guarded by mutex
  std::vector<PeerState> answererStates;     // guarded by mutex
  std::shared_ptr<DataChannel> sending;      // offerer's channel
  std::shared_ptr<DataChannel> receiving;    // answerer's channel (set when it arrives)
  bool sendingOpen = false;                  // guarded by mutex
  bool receivingOpen = false;                // guarded by mutex
  std::vector<std::string> localCandidates;  // both peers' candidate lines; guarded by mutex

  SignallingStub stub;
  std::unique_ptr<PeerConnection> offerer;
  std::unique_ptr<PeerConnection> answerer;
};

// Receives messages, checks each binary one against the pattern and records the rest.
struct Receiver {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t bytes = 0;
  std::uint64_t messages = 0;
  std::uint64_t mismatches = 0;
  std::uint64_t wrongSizes = 0;
  std::vector<std::string> texts;
  std::vector<std::size_t> emptyBinary;  // message numbers of empty binary messages
  bool eof = false;

  void attach(const std::shared_ptr<DataChannel>& channel, std::size_t expectedSize);
};

// Sends `count` pattern messages of `size` bytes, each one only after the previous drained
// (buffered-amount-low with the default threshold 0), then "EOF". False when a low event never
// came.
bool sendWithFlowControl(const std::shared_ptr<DataChannel>& channel, std::size_t count,
                         std::size_t size);

}  // namespace qbm::rtc::test
