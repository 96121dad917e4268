#pragma once
// One SCTP association (usrsctp in AF_CONN mode, RFC 8261) over the DTLS transport, carrying the
// data channels with DCEP (RFC 8832) and the PPIDs of RFC 8831.
//
// Ownership: shared by the peer connection and (weakly) by its DataChannels. Owns the usrsctp
// socket and the channel table; borrows the event loop (must outlive it).
// Thread-safety: `send`, `bufferedAmount`, `resetStream` and `maxMessageSize` may be called from
// any thread. Everything else, and every event it raises, runs on the event-loop thread. usrsctp
// callbacks may run on usrsctp's own threads: they only copy into an inbox and post to the loop.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rtc/ChannelTransport.h"
#include "rtc/DataChannel.h"

struct socket;

namespace qbm::rtc {

class EventLoop;

class SctpTransport : public ChannelTransport,
                      public std::enable_shared_from_this<SctpTransport> {
 public:
  struct Events {
    std::function<void()> connected;
    std::function<void(std::string reason)> closed;  // association ended (abort, shutdown, lost)
    std::function<void(std::shared_ptr<DataChannel>)> incomingChannel;
    // Bracket every call into usrsctp that may emit several packets (any thread), so the layer
    // below can send them together.
    std::function<void()> beginOutput;
    std::function<void()> endOutput;
  };
  // Sends one SCTP packet through DTLS; any thread.
  using PacketSink = std::function<bool(std::span<const std::byte>)>;

  SctpTransport(EventLoop& loop, PacketSink sink, Events events, std::uint64_t localMaxMessage);
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;
  ~SctpTransport() override;

  // Creates the socket and connects (both sides connect: simultaneous open is fine).
  void start(bool dtlsClient, std::uint16_t localPort, std::uint16_t remotePort,
             std::uint64_t remoteMaxMessage);
  // One decrypted SCTP packet from DTLS.
  void input(std::span<const std::byte> packet);
  // Aborts the association and closes every channel (their onClose fires). Idempotent.
  void shutdown();
  // Called every few tens of milliseconds on the loop: retries queued messages and reports the
  // buffered amount even when usrsctp announced no send space, so a waiting sender never depends
  // on one particular acknowledgement's callback.
  void poll();

  // An offerer's channel: it gets a stream once the DTLS role is known and opens with DCEP.
  void addChannel(const std::shared_ptr<DataChannel>& channel);

  // Any thread. Throws RtcError when not connected or the message is too large.
  void send(int streamId, std::uint32_t ppid, std::span<const std::byte> payload) override;
  std::uint64_t bufferedAmount() const override;
  std::uint64_t maxMessageSize() const override { return sendLimit_.load(); }
  void resetStream(int streamId) override;

  // usrsctp glue: its C callbacks find the instance through a registry.
  friend struct SctpCallbacks;

 private:
  struct FreeDeleter {
    void operator()(std::byte* p) const;
  };
  // One delivery of usrsctp, whose buffer we own (it was malloc'd by usrsctp).
  struct Inbound {
    std::uint16_t stream;
    std::uint32_t ppid;
    int flags;
    std::unique_ptr<std::byte, FreeDeleter> data;
    std::size_t length;
    std::span<const std::byte> bytes() const { return {data.get(), length}; }
  };
  struct Pending {
    std::uint16_t stream;
    std::uint32_t ppid;
    std::vector<std::byte> data;
  };

  class OutputBatch;

  void drainInbox();
  void handleMessage(std::uint16_t stream, std::uint32_t ppid, std::vector<std::byte> data);
  void handleNotification(std::span<const std::byte> data);
  void handleDcep(std::uint16_t stream, std::span<const std::byte> data);
  void openPendingChannels();
  void flushPending();
  void reportBufferedAmount();
  int trySendLocked(std::uint16_t stream, std::uint32_t ppid, std::span<const std::byte> payload);
  std::shared_ptr<DataChannel> channelFor(std::uint16_t stream);
  void closeChannel(std::uint16_t stream);

  EventLoop& loop_;
  const PacketSink sink_;
  const Events events_;
  const std::uint64_t localMaxMessage_;
  // The usrsctp socket's one owner: closed by shutdown() (before the address is deregistered).
  struct SocketClose {
    void operator()(struct socket* sock) const noexcept;
  };
  using SocketPtr = std::unique_ptr<struct socket, SocketClose>;
  SocketPtr socket_;  // loop thread (send reads it under sendMutex_)
  bool dtlsClient_ = false;
  bool started_ = false;
  std::atomic<bool> connected_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> sendLimit_{0};
  int sendBufferSize_ = 0;

  // Inbox filled by usrsctp callbacks; drained on the loop.
  std::mutex inboxMutex_;
  std::vector<Inbound> inbox_;
  std::atomic<bool> drainPosted_{false};
  std::atomic<bool> spaceChanged_{false};

  // Reassembly of partial deliveries per stream (loop thread).
  std::map<std::uint16_t, std::vector<std::byte>> partial_;
  std::map<std::uint16_t, bool> partialOversized_;

  // Send side.
  mutable std::mutex sendMutex_;  // guards pending_ and the socket use in send
  std::deque<Pending> pending_;
  std::atomic<std::uint64_t> pendingBytes_{0};
  std::atomic<std::uint64_t> peakSinceReport_{0};
  std::uint64_t lastReported_ = 0;  // loop thread

  mutable std::mutex channelsMutex_;  // guards the channel tables
  std::map<std::uint16_t, std::shared_ptr<DataChannel>> channels_;
  std::vector<std::shared_ptr<DataChannel>> unassigned_;
  std::map<std::uint16_t, bool> awaitingAck_;
  std::uint16_t nextStream_ = 0;
};

}  // namespace qbm::rtc
