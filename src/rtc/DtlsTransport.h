#pragma once
// DTLS 1.2 (RFC 6347) over datagrams that the ICE agent carries: one SSL object fed through a
// datagram-preserving memory BIO. The peer's certificate must match the SHA-256 fingerprint from
// its SDP (RFC 8122, 5764), otherwise the handshake fails.
//
// Ownership: owns its SSL_CTX and SSL; borrows nothing. Outgoing datagrams go to the sink given at
// construction, called without any lock of this object held: all the datagrams one call made
// together, and between beginBatch and endBatch all the records sealed meanwhile.
// Thread-safety: `handleDatagram`, `start`, `handleTimer` and `shutdown` run on the event-loop
// thread; `send` may be called from any thread (an internal mutex serialises the SSL object).

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kernel/OpenSslHandles.h"

namespace qbm::rtc {

// Datagrams or records packed into one buffer, reused across calls to avoid an allocation per
// packet.
struct PacketBuffer {
  std::vector<std::byte> bytes;
  std::vector<std::size_t> ends;
  void clear() {
    bytes.clear();
    ends.clear();
  }
  std::size_t size() const { return ends.size(); }
  std::span<const std::byte> operator[](std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::span(bytes.data() + begin, ends[i] - begin);
  }
  void append(const std::byte* data, std::size_t length) {
    bytes.insert(bytes.end(), data, data + length);
    ends.push_back(bytes.size());
  }
};

class DtlsTransport {
 public:
  using DatagramSink = std::function<void(const PacketBuffer&)>;
  enum class Status { Handshaking, Connected, Failed, Closed };

  DtlsTransport(bool client, std::string expectedFingerprint, DatagramSink sink);
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;
  ~DtlsTransport();

  bool isClient() const { return client_; }
  // Starts the handshake (the client sends its hello).
  void start();
  // Feeds one received datagram (any number of whole records). Decrypted application records
  // are appended to `records` (one entry per record: each is one SCTP packet). Returns the
  // status after the datagram.
  Status handleDatagram(std::span<const std::byte> datagram, PacketBuffer& records);
  // Drives handshake retransmissions; call every few tens of milliseconds.
  void handleTimer();
  // Encrypts one application record and sends it. False when not connected or on error.
  bool send(std::span<const std::byte> plaintext);
  // Sends close_notify once.
  void shutdown();
  // Between these (nestable, any thread) `send` only seals; the outermost endBatch sends every
  // record sealed meanwhile in one go, in order.
  void beginBatch();
  void endBatch();

  Status status() const;
  // Why the handshake failed (empty otherwise).
  std::string failure() const;

 private:
  friend struct DtlsBio;
  static int verifyCallback(int preverified, X509_STORE_CTX* store);
  Status stepHandshakeLocked();
  // Moves the written datagrams out (under the lock) and sends them (without it).
  PacketBuffer& takeOutbox();
  void sendAll(PacketBuffer& datagrams);

  const bool client_;
  const std::string expectedFingerprint_;
  const DatagramSink sink_;

  mutable std::mutex mutex_;  // guards everything below
  kernel::SslCtxPtr ctx_;
  kernel::SslPtr ssl_;
  Status status_ = Status::Handshaking;
  std::string failure_;
  bool started_ = false;
  bool shutdownSent_ = false;
  int batchDepth_ = 0;
  // The BIO's in/out queues: the datagram being read and the datagrams written.
  std::span<const std::byte> incoming_;
  bool incomingPending_ = false;
  PacketBuffer outbox_;
  // Where SSL_read decrypts, left uninitialised: a record is copied out at its real size, which
  // spares zero-filling the largest record size for every datagram.
  static constexpr std::size_t RECORD_MAX = 16384;
  std::unique_ptr<std::byte[]> readBuffer_;
};

}  // namespace qbm::rtc
