/*
 * Runs one DTLS 1.2 session over datagrams the caller supplies. DtlsBio's read hands OpenSSL one
 * record at a time from the current datagram (`incoming_`); its write appends each produced
 * datagram to `outbox_`. Each public operation drives OpenSSL under `mutex_`, swaps the outbox
 * into a per-thread buffer, and passes that to the sink after unlocking. `handleDatagram` advances
 * the handshake and, once connected, decrypts application records into the caller's buffer. `send`
 * seals data, holding it back while a batch is open. `verifyCallback` accepts the peer only by its
 * pinned fingerprint.
 */
#include "rtc/DtlsTransport.h"

#include <openssl/err.h>

#include <cstring>

#include "kernel/Logging.h"
#include "rtc/Certificate.h"
#include "rtc/Errors.h"

namespace qbm::rtc {
namespace {

// Datagrams stay at or below 1200 bytes (RFC 8831 6.6 leaves room for IPv6 and tunnels).
constexpr long LINK_MTU = 1200;

// One ex-data slot for the whole process; it lets the static `verifyCallback` find the
// DtlsTransport that owns an SSL object.
int exIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The first DTLS retransmission after 100 ms instead of OpenSSL's 1 s; doubling up to 2 s.
unsigned int timerCallback(SSL*, unsigned int previousMicros) {
  if (previousMicros == 0) return 100000;
  // Timeouts run 100000, 200000, 400000, 800000, 1600000, then stay at 2000000 microseconds; the
  // cap keeps the doubling far from unsigned overflow.
  return std::min(previousMicros * 2, 2000000U);
}

}  // namespace

// A BIO where each write is one datagram and each read takes the one pending datagram
// (OpenSSL 3.0's memory BIO would merge records across datagrams).
struct DtlsBio {
  static DtlsTransport* owner(BIO* bio) { return static_cast<DtlsTransport*>(BIO_get_data(bio)); }

  static int write(BIO* bio, const char* data, int length) {
    // A zero or negative length appends nothing, so no empty datagram reaches the sink.
    if (length <= 0) return 0;
    auto* bytes = reinterpret_cast<const std::byte*>(data);
    owner(bio)->outbox_.append(bytes, static_cast<std::size_t>(length));
    return length;
  }

  static int read(BIO* bio, char* data, int length) {
    DtlsTransport* t = owner(bio);
    BIO_clear_retry_flags(bio);
    if (!t->incomingPending_) {
      // With no datagram queued, the retry flag makes OpenSSL report WANT_READ instead of end of
      // file.
      BIO_set_retry_read(bio);
      return -1;
    }
    std::size_t record = nextRecordSize(t->incoming_);
    // The full record is consumed even when the caller's buffer is shorter, so only `n` bytes of
    // it are copied.
    auto n = std::min<std::size_t>(static_cast<std::size_t>(length), record);
    std::memcpy(data, t->incoming_.data(), n);
    t->incoming_ = t->incoming_.subspan(record);
    t->incomingPending_ = !t->incoming_.empty();
    return static_cast<int>(n);
  }

  // A datagram may carry several records (a handshake flight; a batch the kernel delivered as
  // one). Each read takes one whole record, so the record layer never needs a read buffer larger
  // than the largest record; bytes that do not form a whole record go together, to be dropped.
  static std::size_t nextRecordSize(std::span<const std::byte> bytes) {
    constexpr std::size_t HEADER = 13;  // type, version, epoch, sequence number, length
    if (bytes.size() < HEADER) return bytes.size();
    // Bytes 11 and 12 hold the big-endian record length. A length of 0x0040 yields 13 + 64 = 77
    // bytes; if only 50 bytes remain, all 50 go as one unit.
    std::size_t body =
        (static_cast<std::size_t>(bytes[11]) << 8) | static_cast<std::size_t>(bytes[12]);
    return HEADER + body <= bytes.size() ? HEADER + body : bytes.size();
  }

  static long ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        // Reports the unread bytes of the current datagram, or 0 when none is pending.
        return owner(bio)->incomingPending_ ? static_cast<long>(owner(bio)->incoming_.size()) : 0;
      case BIO_CTRL_WPENDING:
        return 0;
      // MTU queries get LINK_MTU; together with SSL_OP_NO_QUERY_MTU and DTLS_set_link_mtu this
      // keeps every flight within 1200-byte datagrams.
      case BIO_CTRL_DGRAM_QUERY_MTU:
      case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return LINK_MTU;
      case BIO_CTRL_DGRAM_GET_MTU_OVERHEAD:
        return 0;
      default:
        return 0;
    }
  }

  static int create(BIO* bio) {
    // Marking the BIO initialised at creation lets OpenSSL use it straight away; its owner is
    // attached afterwards with BIO_set_data.
    BIO_set_init(bio, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    // The method table is built once, on first use, and shared by every transport in the process.
    static kernel::BioMethodPtr m = [] {
      kernel::BioMethodPtr p(
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qbm-dtls-dgram"));
      BIO_meth_set_write(p.get(), &DtlsBio::write);
      BIO_meth_set_read(p.get(), &DtlsBio::read);
      BIO_meth_set_ctrl(p.get(), &DtlsBio::ctrl);
      BIO_meth_set_create(p.get(), &DtlsBio::create);
      return p;
    }();
    return m.get();
  }
};

DtlsTransport::DtlsTransport(bool client, std::string expectedFingerprint, DatagramSink sink)
    : client_(client),
      expectedFingerprint_(std::move(expectedFingerprint)),
      sink_(std::move(sink)),
      readBuffer_(new std::byte[RECORD_MAX]) {
  // The first use builds the shared identity, and its errors propagate out of this constructor.
  const Certificate& identity = Certificate::get();
  ctx_.reset(SSL_CTX_new(DTLS_method()));
  if (!ctx_) throw RtcError("Cannot create DTLS context");
  SSL_CTX_set_min_proto_version(ctx_.get(), DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_.get(), DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx_.get(),
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305");
  SSL_CTX_set1_groups_list(ctx_.get(), "P-256:X25519");
  // NO_QUERY_MTU makes OpenSSL rely on the link MTU set below instead of asking the BIO to
  // discover it; NO_TICKET turns off session tickets.
  SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  if (SSL_CTX_use_certificate(ctx_.get(), identity.certificate()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx_.get(), identity.key()) != 1) {
    throw RtcError("Cannot load DTLS certificate");
  }
  // Self-signed peers are expected; the fingerprint check in verifyCallback is what authenticates.
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     &DtlsTransport::verifyCallback);
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_) throw RtcError("Cannot create DTLS session");
  // Stores `this` so `verifyCallback` can reach `expectedFingerprint_` and `failure_`.
  SSL_set_ex_data(ssl_.get(), exIndex(), this);
  BIO* bio = BIO_new(DtlsBio::method());
  BIO_set_data(bio, this);
  // One BIO serves both directions; the SSL object takes it over and frees it with itself.
  SSL_set_bio(ssl_.get(), bio, bio);
  DTLS_set_link_mtu(ssl_.get(), LINK_MTU);
  DTLS_set_timer_cb(ssl_.get(), &timerCallback);
  if (client_) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
}

DtlsTransport::~DtlsTransport() = default;

int DtlsTransport::verifyCallback(int, X509_STORE_CTX* store) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* self = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, exIndex()));
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  // Certificates above the leaf pass without any check; only the leaf is compared with the
  // fingerprint.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;  // only the leaf is pinned
  if (!cert || Certificate::fingerprintOf(cert) != self->expectedFingerprint_) {
    // `failure_` is set here so that `stepHandshakeLocked` keeps this message instead of OpenSSL's
    // generic error text.
    self->failure_ = "Peer certificate does not match the fingerprint in its description";
    return 0;
  }
  // Clearing the error overrides the self-signed verification error, so the handshake continues
  // once the fingerprint matches.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

void DtlsTransport::sendAll(PacketBuffer& datagrams) {
  // The sink is skipped when nothing was written; the buffer is cleared either way, so the
  // per-thread scratch starts empty next time.
  if (datagrams.size() != 0) sink_(datagrams);
  datagrams.clear();
}

PacketBuffer& DtlsTransport::takeOutbox() {
  // Per thread, so concurrent senders never share it; swapping keeps both capacities.
  thread_local PacketBuffer scratch;
  // The returned reference stays valid after the lock is released, until the same thread takes the
  // outbox again; each caller sends it before that happens.
  scratch.clear();
  std::swap(scratch, outbox_);
  return scratch;
}

DtlsTransport::Status DtlsTransport::stepHandshakeLocked() {
  // Clearing the thread's error queue keeps a stale error from changing what SSL_get_error
  // reports.
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_.get());
  if (r == 1) {
    status_ = Status::Connected;
    return status_;
  }
  int error = SSL_get_error(ssl_.get(), r);
  // WANT_READ and WANT_WRITE leave the status at Handshaking; any other result is final.
  if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return status_;
  status_ = Status::Failed;
  if (failure_.empty()) {
    char text[256];
    ERR_error_string_n(ERR_peek_last_error(), text, sizeof text);
    failure_ = std::string("DTLS handshake failed: ") + text;
  }
  return status_;
}

void DtlsTransport::start() {
  PacketBuffer* out = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    // Only the client writes first; a server just marks itself started, which lets `handleTimer`
    // act later.
    if (client_) stepHandshakeLocked();
    out = &takeOutbox();
  }
  sendAll(*out);
}

DtlsTransport::Status DtlsTransport::handleDatagram(std::span<const std::byte> datagram,
                                                    PacketBuffer& records) {
  PacketBuffer* out = nullptr;
  Status result;
  {
    std::lock_guard lock(mutex_);
    // Datagrams arriving after a failure or close are ignored.
    if (status_ == Status::Failed || status_ == Status::Closed) return status_;
    incoming_ = datagram;
    incomingPending_ = true;
    // An incoming datagram also counts as a start, so a server's retransmission timer runs from
    // the first hello.
    started_ = true;
    while (status_ == Status::Handshaking && incomingPending_) {
      std::size_t unread = incoming_.size();
      stepHandshakeLocked();
      // A step that consumed no bytes ends the loop, so an unusable remainder cannot make it spin.
      if (incoming_.size() == unread) break;
    }
    // The datagram that completes the handshake may also carry application records, so reading
    // continues in the same call.
    if (status_ == Status::Connected) {
      for (;;) {
        ERR_clear_error();
        const std::size_t unread = incoming_.size();
        int n = SSL_read(ssl_.get(), readBuffer_.get(), static_cast<int>(RECORD_MAX));
        if (n > 0) {
          records.append(readBuffer_.get(), static_cast<std::size_t>(n));
          continue;
        }
        int error = SSL_get_error(ssl_.get(), n);
        // A record that yields no data (a stray handshake message) may be followed by more; a
        // call that read nothing ends the datagram, so it can never spin.
        if (error == SSL_ERROR_WANT_READ && incomingPending_ && incoming_.size() < unread) continue;
        if (error == SSL_ERROR_ZERO_RETURN) {
          status_ = Status::Closed;
        } else if (error == SSL_ERROR_SSL) {
          // A fatal alert from the peer; invalid records are dropped silently by OpenSSL.
          status_ = Status::Failed;
          failure_ = "DTLS connection failed";
        }
        break;
      }
    }
    // `incoming_` points into the caller's datagram; resetting it here means no reference to that
    // memory outlives the call.
    incomingPending_ = false;
    incoming_ = {};
    out = &takeOutbox();
    result = status_;
  }
  sendAll(*out);
  return result;
}

void DtlsTransport::handleTimer() {
  PacketBuffer* out = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Retransmission applies only during a started handshake; before `start` and after the
    // handshake ends this does nothing.
    if (!started_ || status_ != Status::Handshaking) return;
    DTLSv1_handle_timeout(ssl_.get());
    out = &takeOutbox();
  }
  sendAll(*out);
}

bool DtlsTransport::send(std::span<const std::byte> plaintext) {
  PacketBuffer* out = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (status_ != Status::Connected) return false;
    ERR_clear_error();
    int n = SSL_write(ssl_.get(), plaintext.data(), static_cast<int>(plaintext.size()));
    // Inside a batch the sealed datagrams stay in `outbox_` until the outermost `endBatch`;
    // success is reported without sending.
    if (batchDepth_ > 0) return n > 0;
    out = &takeOutbox();
    if (n <= 0) return false;
  }
  sendAll(*out);
  return true;
}

void DtlsTransport::beginBatch() {
  std::lock_guard lock(mutex_);
  ++batchDepth_;
}

void DtlsTransport::endBatch() {
  PacketBuffer* out = nullptr;
  {
    std::lock_guard lock(mutex_);
    // An unmatched endBatch is ignored. After two beginBatch calls, the first endBatch only lowers
    // the depth to 1; the second sends.
    if (batchDepth_ == 0 || --batchDepth_ > 0) return;
    out = &takeOutbox();
  }
  sendAll(*out);
}

void DtlsTransport::shutdown() {
  PacketBuffer* out = nullptr;
  {
    std::lock_guard lock(mutex_);
    // During the handshake this only marks the session Closed, with no alert sent; once connected,
    // close_notify goes out once.
    if (shutdownSent_ || status_ != Status::Connected) {
      if (status_ == Status::Handshaking) status_ = Status::Closed;
      return;
    }
    shutdownSent_ = true;
    ERR_clear_error();
    // A single SSL_shutdown call sends close_notify without waiting for the peer's reply.
    SSL_shutdown(ssl_.get());
    status_ = Status::Closed;
    out = &takeOutbox();
  }
  sendAll(*out);
}

DtlsTransport::Status DtlsTransport::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::string DtlsTransport::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace qbm::rtc
