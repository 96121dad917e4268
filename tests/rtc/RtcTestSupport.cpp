/*
 * Support for the RTC tests: entering a fresh network namespace, a byte pattern keyed by stream
 * offset, and a worker thread that carries signalling between two in-process peers. It also
 * provides PeerPair, which wires an offerer and an answerer through that thread, and a Receiver
 * plus a flow-controlled sender that check transfers byte for byte. Every cross-peer call made by
 * PeerPair's callbacks is posted to the stub rather than made directly, and the stub is drained
 * before the peers are destroyed.
 */
#include "rtc/RtcTestSupport.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qbm::rtc::test {

bool enterPrivateNetwork(std::string& why) {
  // A new network namespace has only a loopback interface, and it starts down.
  if (unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    why = "socket failed";
    return false;
  }
  struct ifreq request {};
  // The zero-initialised request and the IFNAMSIZ - 1 limit keep the name NUL-terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first so that only IFF_UP is added. If the read fails, && skips the write.
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  // errno is read before close(), so it still describes the failed ioctl.
  if (!ok) why = std::string("cannot bring lo up: ") + std::strerror(errno);
  close(fd);
  return ok;
}

void fillPattern(std::vector<std::byte>& out, std::uint64_t offset) {
  // Byte i is patternByte(offset + i), so content depends on absolute stream position: with
  // 262144-byte chunks, chunk 3 starts at offset 786432.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = patternByte(offset + i);
}

// Tasks run one at a time, in posting order, on this single thread.
SignallingStub::SignallingStub() : thread_([this] { run(); }) {}

// The run loop returns at its next wake without running tasks still queued.
SignallingStub::~SignallingStub() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SignallingStub::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

// A task is popped before it runs, so busy_ is needed to wait for a running task as well as an
// empty queue; stop_ also ends the wait.
void SignallingStub::drain() {
  std::unique_lock lock(mutex_);
  wake_.wait(lock, [this] { return (tasks_.empty() && !busy_) || stop_; });
}

void SignallingStub::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
    if (stop_) return;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    busy_ = true;
    // The task runs without the lock, so it can post further tasks, as the answer task does,
    // without deadlocking.
    lock.unlock();
    try {
      task();
    } catch (const std::exception&) {
      // A peer that refuses a candidate or description shows in its state; the test checks that.
    }
    lock.lock();
    busy_ = false;
    wake_.notify_all();
  }
}

PeerPair::PeerPair(Options options) {
  offerer = std::make_unique<PeerConnection>(options.offerer);
  answerer = std::make_unique<PeerConnection>(options.answerer);
  PeerConnection* a = offerer.get();
  PeerConnection* b = answerer.get();
  // The offer goes out at once, or, with candidatesFirst, only after all of the offerer's
  // candidates, which the answerer must then queue.
  struct OfferGate {
    std::mutex mutex;
    std::string offer;
    bool gathered = false;
    bool sent = false;
  };
  auto gate = std::make_shared<OfferGate>();
  auto edit = options.editAnswer;
  // The answerer applies the offer and builds its answer, optionally rewritten by editAnswer;
  // applying the answer to the offerer is posted as a separate task.
  auto sendOffer = [this, a, b, gate, edit] {
    stub.post([this, a, b, gate, edit] {
      std::string offer;
      {
        std::lock_guard lock(gate->mutex);
        offer = gate->offer;
      }
      b->setRemoteDescription(offer, DescriptionType::Offer);
      std::string answer = b->createAnswer();
      if (edit) answer = edit(answer);
      stub.post([a, answer] { a->setRemoteDescription(answer, DescriptionType::Answer); });
    });
  };
  bool candidatesFirst = options.candidatesFirst;
  // Called with false once the offer is stored and with true when gathering ends. gate->sent
  // allows a single send, and the empty-offer check covers gathering ending before the offer was
  // stored.
  auto maybeSendOffer = [gate, sendOffer, candidatesFirst](bool gatheredNow) {
    std::lock_guard lock(gate->mutex);
    if (gatheredNow) gate->gathered = true;
    if (gate->sent || gate->offer.empty() || (candidatesFirst && !gate->gathered)) return;
    gate->sent = true;
    sendOffer();
  };
  a->onLocalCandidate([this, b](IceCandidate c) {
    {
      std::lock_guard lock(mutex);
      localCandidates.push_back(c.candidate);
    }
    stub.post([b, c] { b->addRemoteCandidate(c); });
  });
  a->onGatheringDone([this, b, maybeSendOffer] {
    stub.post([b] { b->addRemoteEndOfCandidates(); });
    maybeSendOffer(true);
  });
  b->onLocalCandidate([this, a](IceCandidate c) {
    {
      std::lock_guard lock(mutex);
      localCandidates.push_back(c.candidate);
    }
    stub.post([a, c] { a->addRemoteCandidate(c); });
  });
  b->onGatheringDone([this, a] { stub.post([a] { a->addRemoteEndOfCandidates(); }); });
  a->onStateChange([this](PeerState s) {
    std::lock_guard lock(mutex);
    offererStates.push_back(s);
    changed.notify_all();
  });
  b->onStateChange([this](PeerState s) {
    std::lock_guard lock(mutex);
    answererStates.push_back(s);
    changed.notify_all();
  });
  // onOpen is registered before the channel is published under the mutex.
  b->onDataChannel([this](std::shared_ptr<DataChannel> channel) {
    channel->onOpen([this] {
      std::lock_guard lock(mutex);
      receivingOpen = true;
      changed.notify_all();
    });
    std::lock_guard lock(mutex);
    receiving = channel;
    changed.notify_all();
  });
  sending = a->createDataChannel("filetransfer");
  sending->onOpen([this] {
    std::lock_guard lock(mutex);
    sendingOpen = true;
    changed.notify_all();
  });
  std::string offer = a->createOffer();
  {
    std::lock_guard lock(gate->mutex);
    gate->offer = offer;
  }
  maybeSendOffer(false);
}

// Both peers are closed first, then the stub is drained so no queued task still uses the raw
// pointers, and only then are they destroyed.
PeerPair::~PeerPair() {
  offerer->close();
  answerer->close();
  stub.drain();
  offerer.reset();
  answerer.reset();
}

bool PeerPair::waitOpen() {
  // receiving must also be set, since the channel's open may be seen before it is stored.
  return waitFor([this] { return sendingOpen && receivingOpen && receiving; });
}

void Receiver::attach(const std::shared_ptr<DataChannel>& channel, std::size_t expectedSize) {
  channel->onMessage([this, expectedSize](Message m) {
    std::lock_guard lock(mutex);
    if (auto* b = std::get_if<Binary>(&m)) {
      if (b->empty()) {
        // Empty binaries are not checked against the pattern; only their message index is
        // recorded.
        emptyBinary.push_back(messages);
      } else {
        if (b->size() != expectedSize) ++wrongSizes;
        // The expected byte uses bytes + i, the running count of earlier payload bytes. A lost or
        // reordered chunk shifts all later offsets, so later chunks mismatch too; each message
        // counts at most once.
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

bool sendWithFlowControl(const std::shared_ptr<DataChannel>& channel, std::size_t count,
                         std::size_t size) {
  // Shared ownership is needed because, on an early false return, the callback stays registered
  // and must not refer to a dead frame.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  // Starts true, so the first chunk goes out without waiting.
  auto flushed = std::make_shared<bool>(true);
  channel->onBufferedAmountLow([state, flushed] {
    std::lock_guard lock(state->first);
    *flushed = true;
    state->second.notify_all();
  });
  // Each wait consumes the event by resetting flushed, so every send needs a new low notification;
  // a wait longer than 60 s fails.
  auto waitFlushed = [&] {
    std::unique_lock lock(state->first);
    bool ok = state->second.wait_for(lock, std::chrono::seconds(60), [&] { return *flushed; });
    *flushed = false;
    return ok;
  };
  std::vector<std::byte> chunk(size);
  for (std::size_t i = 0; i < count; ++i) {
    if (!waitFlushed()) return false;
    // The offset i * size matches Receiver's running byte count, because every chunk has the same
    // size.
    fillPattern(chunk, i * size);
    channel->send(std::span<const std::byte>(chunk));
  }
  // Waiting before "EOF" lets the last binary drain first.
  if (!waitFlushed()) return false;
  channel->send(std::string_view("EOF"));
  channel->onBufferedAmountLow(nullptr);
  return true;
}

}  // namespace qbm::rtc::test
