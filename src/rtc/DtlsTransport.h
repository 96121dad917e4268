#pragma once
// DTLS 1.2 (RFC 6347) over datagrams that the ICE agent carries: one SSL object fed through a
// datagram-preserving memory BIO. The peer's certificate must match the SHA-256 fingerprint from
// its SDP (RFC 8122, 5764), otherwise the handshake fails.
//
// Ownership: owns its SSL_CTX and SSL; borrows nothing. Outgoing datagrams go to the sink given at
// construction, called without any lock of this object held.
// Thread-safety: `handleDatagram`, `start`, `handleTimer` and `shutdown` run on the event-loop
// thread; `send` may be called from any thread (an internal mutex serialises the SSL object).

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rtc/OpenSslHandles.h"

namespace qbm::rtc {

class DtlsTransport {
 public:
  using DatagramSink = std::function<void(std::span<const std::byte>)>;
  enum class Status { Handshaking, Connected, Failed, Closed };

  DtlsTransport(bool client, std::string expectedFingerprint, DatagramSink sink);
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;
  ~DtlsTransport();

  bool isClient() const { return client_; }
  // Starts the handshake (the client sends its hello).
  void start();
  // Feeds one received datagram. Decrypted application records are appended to `records` (one
  // entry per record: each is one SCTP packet). Returns the status after the datagram.
  Status handleDatagram(std::span<const std::byte> datagram,
                        std::vector<std::vector<std::byte>>& records);
  // Drives handshake retransmissions; call every few tens of milliseconds.
  void handleTimer();
  // Encrypts one application record and sends it. False when not connected or on error.
  bool send(std::span<const std::byte> plaintext);
  // Sends close_notify once.
  void shutdown();

  Status status() const;
  // Why the handshake failed (empty otherwise).
  std::string failure() const;

 private:
  friend struct DtlsBio;
  static int verifyCallback(int preverified, X509_STORE_CTX* store);
  Status stepHandshakeLocked();
  void flushOutbox(std::vector<std::vector<std::byte>>& out);
  void sendAll(std::vector<std::vector<std::byte>>& datagrams);

  const bool client_;
  const std::string expectedFingerprint_;
  const DatagramSink sink_;

  mutable std::mutex mutex_;  // guards everything below
  SslCtxPtr ctx_;
  SslPtr ssl_;
  Status status_ = Status::Handshaking;
  std::string failure_;
  bool started_ = false;
  bool shutdownSent_ = false;
  // The BIO's in/out queues: the datagram being read and the datagrams written.
  std::span<const std::byte> incoming_;
  bool incomingPending_ = false;
  std::vector<std::vector<std::byte>> outbox_;
};

}  // namespace qbm::rtc
