/*
 * Runs one SCTP association per instance over usrsctp in AF_CONN mode, carrying WebRTC data
 * channels. usrsctp hands outgoing packets to onOutput, which seals the checksum and passes them
 * to the owner's sink; the owner feeds received packets to input(). Delivered messages and
 * notifications land in a mutex-guarded inbox. drainInbox processes them on the event loop: it
 * reassembles pieces, answers DCEP opens and acknowledgements, and dispatches to DataChannel
 * objects. Sends go straight to usrsctp or wait in pending_ until send space returns. start() must
 * precede input and sends; shutdown() is final.
 */
#include "rtc/SctpTransport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

#include "kernel/Logging.h"
#include "rtc/Errors.h"
#include "rtc/EventLoop.h"
#include "rtc/SctpChecksum.h"

namespace qbm::rtc {

// The static functions usrsctp calls back; they reach the transport's private members through the
// pointer registered in start().
struct SctpCallbacks {
  static int onOutput(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);
  static int onReceive(struct socket*, union sctp_sockstore, void* data, std::size_t length,
                       struct sctp_rcvinfo info, int flags, void* self);
  static int onSendSpace(struct socket*, std::uint32_t free, void* self);
};

namespace {

// RFC 8831 8: payload protocol identifiers.
constexpr std::uint32_t PPID_DCEP = 50;
constexpr std::uint32_t PPID_STRING = 51;
constexpr std::uint32_t PPID_BINARY = 53;
constexpr std::uint32_t PPID_STRING_EMPTY = 56;
constexpr std::uint32_t PPID_BINARY_EMPTY = 57;
// RFC 8832 5: DCEP message types.
constexpr std::uint8_t DCEP_ACK = 0x02;
constexpr std::uint8_t DCEP_OPEN = 0x03;

// 1200-byte datagrams minus DTLS 1.2 AES-GCM overhead (13 header + 8 nonce + 16 tag).
constexpr std::uint32_t SCTP_PATH_MTU = 1200 - 37 - 12;
// Floor for the receive buffer; start() raises it to twice the local maximum message size when
// that is larger.
constexpr int RECEIVE_BUFFER = 2 * 1024 * 1024;
// Bounds for the send buffer, which start() sizes from the remote maximum message size.
constexpr std::uint64_t MIN_SEND_BUFFER = 1024 * 1024;
constexpr std::uint64_t MAX_SEND_BUFFER = 8 * 1024 * 1024;
constexpr std::uint32_t RTO_MAX_MS = 3000;
// A SACK per four full-sized packets instead of per two halves the packets a receiver sends
// back and the input calls a sender makes; the end of each message is still acknowledged at once
// (SCTP_SACK_IMMEDIATELY), and the timer bounds the wait at a stream's tail.
constexpr std::uint32_t SACK_FREQUENCY = 4;
constexpr std::uint32_t SACK_DELAY_MS = 20;

auto logger() {
  static auto l = kernel::getLogger("rtc");
  return l;
}

// usrsctp is process-wide: initialised once, its timers driven by one thread while any
// association exists. The registry lets the C callbacks ignore instances that are gone.
struct SctpGlobal {
  // The callbacks hold it shared while they use an instance; registering and unregistering hold it
  // exclusively, so unregistering waits for any callback still using the instance.
  std::shared_mutex registryMutex;
  std::unordered_set<void*> registry;

  std::mutex mutex;  // guards users, timer thread start/stop
  // Count of started transports; the timer thread runs while it is above zero.
  int users = 0;
  bool initialised = false;
  std::thread timer;
  std::condition_variable wake;
  bool stopTimer = false;

  static SctpGlobal& get() {
    static SctpGlobal g;
    return g;
  }

  // usrsctp is initialised once per process and never torn down. The no-threads mode starts no
  // threads of its own, so runTimers has to drive its timers.
  void acquire() {
    std::lock_guard lock(mutex);
    if (!initialised) {
      usrsctp_init_nothreads(0, &SctpCallbacks::onOutput, nullptr);
      // onOutput seals the checksum and input() verifies it, with the hardware CRC-32C.
      usrsctp_enable_crc32c_offload();
      usrsctp_sysctl_set_sctp_ecn_enable(0);
      usrsctp_sysctl_set_sctp_init_rto_max_default(2500);
      usrsctp_sysctl_set_sctp_rto_min_default(100);
      usrsctp_sysctl_set_sctp_rto_initial_default(1000);
      // Each loss during a receiver's busy spell doubles the retransmission time-out; at the
      // default ceiling of a minute, the first retransmission after the receiver recovered could
      // come later than a receiver waits for data (the download page gives up after 10 s).
      // With this ceiling, the default 10 retransmissions still span about 20 s.
      usrsctp_sysctl_set_sctp_rto_max_default(RTO_MAX_MS);
      initialised = true;
    }
    // The first user starts the thread. stopTimer is reset so that a thread started after an
    // earlier release keeps running.
    if (users++ == 0) {
      stopTimer = false;
      timer = std::thread([this] { runTimers(); });
    }
  }

  // The thread is moved out under the lock but joined outside it, since runTimers needs the same
  // mutex to notice stopTimer.
  void release() {
    std::thread finished;
    {
      std::lock_guard lock(mutex);
      if (--users != 0) return;
      stopTimer = true;
      finished = std::move(timer);
    }
    wake.notify_all();
    if (finished.joinable()) finished.join();
  }

  // Wakes about every 10 ms and passes the whole milliseconds elapsed. Advancing last by exactly
  // that keeps the remainder: after 10.7 ms, 10 is passed and 0.7 ms carries into the next round.
  // The lock is dropped around usrsctp_handle_timers, which can call onOutput and onReceive on
  // this thread, so acquire and release are not blocked meanwhile.
  void runTimers() {
    auto last = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex);
    while (!stopTimer) {
      wake.wait_for(lock, std::chrono::milliseconds(10));
      if (stopTimer) break;
      auto now = std::chrono::steady_clock::now();
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
      if (elapsed.count() <= 0) continue;
      last += elapsed;
      lock.unlock();
      usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
      lock.lock();
    }
  }

  // Callers hold registryMutex.
  bool contains(void* p) { return registry.count(p) != 0; }
};

}  // namespace

// Brackets one call into usrsctp with the owner's batch events.
class SctpTransport::OutputBatch {
 public:
  // Brackets a scope, so endOutput runs even when the bracketed call throws. It holds a reference
  // to the owner's events, so it lives only inside the owner's methods.
  explicit OutputBatch(const Events& events) : events_(events) {
    if (events_.beginOutput) events_.beginOutput();
  }
  OutputBatch(const OutputBatch&) = delete;
  OutputBatch& operator=(const OutputBatch&) = delete;
  ~OutputBatch() {
    if (events_.endOutput) events_.endOutput();
  }

 private:
  const Events& events_;
};

// usrsctp hands over receive buffers allocated with malloc; onReceive takes ownership with this
// deleter.
void SctpTransport::FreeDeleter::operator()(std::byte* p) const { std::free(p); }

// Touches no usrsctp state; everything usrsctp needs is set up by start().
SctpTransport::SctpTransport(EventLoop& loop, PacketSink sink, Events events,
                             std::uint64_t localMaxMessage)
    : loop_(loop),
      sink_(std::move(sink)),
      events_(std::move(events)),
      localMaxMessage_(localMaxMessage) {}

void SctpTransport::SocketClose::operator()(struct socket* sock) const noexcept {
  usrsctp_close(sock);
}

SctpTransport::~SctpTransport() { shutdown(); }

// address is the sconn_addr given at bind, that is the transport itself. It is honoured only while
// registered, so a transport already shut down gets nothing. It runs on the loop inside input() or
// a send, or on the timer thread. -1 tells usrsctp the packet was not sent.
int SctpCallbacks::onOutput(void* address, void* buffer, std::size_t length, std::uint8_t,
                            std::uint8_t) {
  auto& g = SctpGlobal::get();
  std::shared_lock lock(g.registryMutex);
  if (!g.contains(address)) return -1;
  auto* self = static_cast<SctpTransport*>(address);
  std::span packet(static_cast<std::byte*>(buffer), length);
  if (!sealSctpChecksum(packet)) return -1;
  bool ok = self->sink_(packet);
  return ok ? 0 : -1;
}

// Ownership of data is taken first, so the buffer is freed on every return path. On the loop
// thread, the caller drains the inbox right after. From the timer thread, at most one drain is
// posted until drainInbox clears drainPosted_; the weak pointer makes a task for a destroyed
// transport do nothing.
int SctpCallbacks::onReceive(struct socket*, union sctp_sockstore, void* data, std::size_t length,
                             struct sctp_rcvinfo info, int flags, void* selfPtr) {
  if (!data) return 1;
  std::unique_ptr<std::byte, SctpTransport::FreeDeleter> owned(static_cast<std::byte*>(data));
  auto& g = SctpGlobal::get();
  std::shared_lock lock(g.registryMutex);
  if (!g.contains(selfPtr)) return 1;
  auto* self = static_cast<SctpTransport*>(selfPtr);
  {
    std::lock_guard inbox(self->inboxMutex_);
    self->inbox_.push_back(SctpTransport::Inbound{info.rcv_sid, ntohl(info.rcv_ppid), flags,
                                                  std::move(owned), length});
  }
  // From inside input() the loop drains right after; from usrsctp's timer thread, post.
  if (!self->loop_.isLoopThread() && !self->drainPosted_.exchange(true)) {
    std::weak_ptr<SctpTransport> weak = self->weak_from_this();
    self->loop_.post([weak] {
      if (auto s = weak.lock()) s->drainInbox();
    });
  }
  return 1;
}

// Only raises spaceChanged_; drainInbox then retries pending sends on the loop.
int SctpCallbacks::onSendSpace(struct socket*, std::uint32_t /*free*/, void* selfPtr) {
  auto& g = SctpGlobal::get();
  std::shared_lock lock(g.registryMutex);
  if (!g.contains(selfPtr)) return 0;
  auto* self = static_cast<SctpTransport*>(selfPtr);
  self->spaceChanged_.store(true);
  if (!self->loop_.isLoopThread() && !self->drainPosted_.exchange(true)) {
    std::weak_ptr<SctpTransport> weak = self->weak_from_this();
    self->loop_.post([weak] {
      if (auto s = weak.lock()) s->drainInbox();
    });
  }
  return 0;
}

// Runs once. The DTLS client takes streams 0, 2, 4 and so on, the server 1, 3, 5.
void SctpTransport::start(bool dtlsClient, std::uint16_t localPort, std::uint16_t remotePort,
                          std::uint64_t remoteMaxMessage) {
  if (started_) return;
  started_ = true;
  dtlsClient_ = dtlsClient;
  nextStream_ = dtlsClient ? 0 : 1;  // RFC 8832 6: the DTLS client uses even streams
  auto& g = SctpGlobal::get();
  g.acquire();
  {
    std::unique_lock lock(g.registryMutex);
    g.registry.insert(this);
  }
  usrsctp_register_address(this);

  // With a remote maximum of 256 KiB: wanted is 512 KiB, clamped to a 1 MiB buffer, and the send
  // limit is 256 KiB. With 0 (no value), both are 1 MiB. With 16 MiB, both are 8 MiB.
  std::uint64_t wanted = remoteMaxMessage == 0 ? MIN_SEND_BUFFER : remoteMaxMessage * 2;
  sendBufferSize_ = static_cast<int>(std::clamp(wanted, MIN_SEND_BUFFER, MAX_SEND_BUFFER));
  std::uint64_t limit = static_cast<std::uint64_t>(sendBufferSize_);
  if (remoteMaxMessage != 0) limit = std::min(limit, remoteMaxMessage);
  sendLimit_.store(limit);

  // Owned from here: a failure below closes it before the throw leaves this function.
  SocketPtr owned(usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpCallbacks::onReceive,
                                 &SctpCallbacks::onSendSpace, 0, this));
  if (!owned) throw RtcError(std::string("Cannot create SCTP socket: ") + std::strerror(errno));
  struct socket* sock = owned.get();
  // Non-blocking, so a full buffer returns EWOULDBLOCK instead of stalling the loop; send() and
  // flushPending() queue on that.
  usrsctp_set_non_blocking(sock, 1);
  struct linger lingerOption {
    1, 0
  };  // close aborts at once: teardown never waits for a dead peer
  usrsctp_setsockopt(sock, SOL_SOCKET, SO_LINGER, &lingerOption, sizeof lingerOption);
  int on = 1;
  // Makes onReceive's info carry the stream id and PPID that drainInbox dispatches on.
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  struct sctp_assoc_value reset {};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  // Lets channels be closed by resetting their stream, as resetStream and the reset notification
  // do.
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  usrsctp_setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sendBufferSize_, sizeof sendBufferSize_);
  // A local maximum of 256 KiB keeps the 2 MiB floor; one of 4 MiB gives 8 MiB.
  int receiveBuffer = std::max<int>(RECEIVE_BUFFER, static_cast<int>(localMaxMessage_ * 2));
  usrsctp_setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  struct sctp_sack_info sack {};
  sack.sack_assoc_id = SCTP_ALL_ASSOC;
  sack.sack_delay = SACK_DELAY_MS;
  sack.sack_freq = SACK_FREQUENCY;
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_DELAYED_SACK, &sack, sizeof sack) < 0) {
    logger()->debug("SCTP_DELAYED_SACK failed: {}", std::strerror(errno));
  }
  // No SCTP_SEND_FAILED_EVENT: on an ABORT usrsctp reports every queued message through the
  // receive callback while holding the association's send lock, and its timer thread takes the
  // two locks in the other order, which deadlocked a sender whose peer aborted mid-transfer.
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_SENDER_DRY_EVENT, SCTP_STREAM_RESET_EVENT,
                             SCTP_PARTIAL_DELIVERY_EVENT}) {
    struct sctp_event event {};
    event.se_assoc_id = SCTP_ALL_ASSOC;
    event.se_on = 1;
    event.se_type = type;
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
  }
  struct sctp_initmsg init {};
  // 1024 streams each way bound the stream ids openPendingChannels can assign.
  init.sinit_num_ostreams = 1024;
  init.sinit_max_instreams = 1024;
  usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);

  struct sockaddr_conn local {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(localPort);
  // The same pointer is registered with usrsctp_register_address, given to usrsctp_conninput, and
  // received by onOutput as address.
  local.sconn_addr = this;
  if (usrsctp_bind(sock, reinterpret_cast<struct sockaddr*>(&local), sizeof local) < 0) {
    int e = errno;
    throw RtcError(std::string("Cannot bind SCTP socket: ") + std::strerror(e));
  }
  struct sockaddr_conn remote = local;
  remote.sconn_port = htons(remotePort);
  // A non-blocking connect reports EINPROGRESS; the SCTP_COMM_UP notification later marks the
  // association up.
  if (usrsctp_connect(sock, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) < 0 &&
      errno != EINPROGRESS) {
    int e = errno;
    throw RtcError(std::string("Cannot connect SCTP socket: ") + std::strerror(e));
  }
  // Fixed path MTU (no PMTU discovery over DTLS) and a 1 s heartbeat, so an idle association
  // still carries traffic that shows the peer is alive.
  struct sctp_paddrparams params {};
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  params.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  params.spp_pathmtu = SCTP_PATH_MTU;
  params.spp_hbinterval = 1000;
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params) < 0) {
    logger()->debug("SCTP_PEER_ADDR_PARAMS failed: {}", std::strerror(errno));
  }
  // Published last, under the lock that send and resetStream take, so they see either no socket or
  // a fully configured one.
  std::lock_guard lock(sendMutex_);
  socket_ = std::move(owned);
}

// Ignored before start and after shutdown. The checksum is checked here because usrsctp leaves it
// to us. One batch covers the input and the drain, so replies and flushed sends go out together.
void SctpTransport::input(std::span<const std::byte> packet) {
  if (finished_.load() || !started_) return;
  if (!sctpChecksumValid(packet)) {
    logger()->debug("Dropped an SCTP packet with a wrong checksum");
    return;
  }
  OutputBatch batch(events_);
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
  drainInbox();
}

// drainPosted_ is cleared before the inbox is swapped, so a callback arriving during the drain
// posts again instead of being lost. A shutdown during the batch stops delivery at once.
void SctpTransport::drainInbox() {
  drainPosted_.store(false);
  std::vector<Inbound> batch;
  {
    std::lock_guard lock(inboxMutex_);
    batch.swap(inbox_);
  }
  for (auto& in : batch) {
    if (finished_.load()) return;
    if (in.flags & MSG_NOTIFICATION) {
      handleNotification(in.bytes());
      continue;
    }
    auto piece = in.bytes();
    if ((in.flags & MSG_EOR) && !partial_.count(in.stream)) {
      // Whole in one delivery (small messages): no reassembly state needed.
      if (piece.size() > localMaxMessage_ + 16) {
        logger()->warn("Dropped a message above the advertised maximum on stream {}", in.stream);
        continue;
      }
      handleMessage(in.stream, in.ppid, std::vector<std::byte>(piece.begin(), piece.end()));
      continue;
    }
    // Pieces are collected per stream. Once the sum passes the limit, the buffer is freed at once
    // and later pieces are skipped; the message is dropped at its end.
    auto& buffer = partial_[in.stream];
    bool& oversized = partialOversized_[in.stream];
    if (!oversized && buffer.size() + piece.size() > localMaxMessage_ + 16) {
      oversized = true;
      buffer.clear();
      buffer.shrink_to_fit();
    }
    if (!(in.flags & MSG_EOR)) {
      if (!oversized) {
        // One allocation per message: reserve the advertised maximum (bounded) up front.
        if (buffer.empty()) buffer.reserve(std::min<std::uint64_t>(localMaxMessage_, 4 << 20));
        buffer.insert(buffer.end(), piece.begin(), piece.end());
      }
      continue;
    }
    if (oversized) {
      logger()->warn("Dropped a message above the advertised maximum on stream {}", in.stream);
      partial_.erase(in.stream);
      partialOversized_.erase(in.stream);
      continue;
    }
    buffer.insert(buffer.end(), piece.begin(), piece.end());
    std::vector<std::byte> message = std::move(buffer);
    partial_.erase(in.stream);
    partialOversized_.erase(in.stream);
    handleMessage(in.stream, in.ppid, std::move(message));
  }
  // Set by onSendSpace: the freed space lets pending sends go out, and channels then hear the new
  // buffered amount.
  if (spaceChanged_.exchange(false)) {
    flushPending();
    reportBufferedAmount();
  }
}

// Messages on an unknown stream are dropped. User data on a channel still awaiting its ACK opens
// it first.
void SctpTransport::handleMessage(std::uint16_t stream, std::uint32_t ppid,
                                  std::vector<std::byte> data) {
  if (ppid == PPID_DCEP) {
    handleDcep(stream, data);
    return;
  }
  auto channel = channelFor(stream);
  if (!channel) return;
  if (!channel->isOpen()) {
    // RFC 8832 6: user data on the stream implies the peer's ACK.
    {
      std::lock_guard lock(channelsMutex_);
      awaitingAck_.erase(stream);
    }
    channel->deliverOpen();
  }
  switch (ppid) {
    case PPID_STRING:
      channel->deliverMessage(std::string(reinterpret_cast<const char*>(data.data()), data.size()));
      break;
    case PPID_STRING_EMPTY:
      channel->deliverMessage(std::string());
      break;
    case PPID_BINARY:
      channel->deliverMessage(std::move(data));
      break;
    case PPID_BINARY_EMPTY:
      channel->deliverMessage(Binary());
      break;
    default:
      logger()->debug("Ignored a message with PPID {} on stream {}", ppid, stream);
  }
}

// An ACK counts only for a stream in awaitingAck_, so repeats are ignored. An OPEN has a 12-byte
// header, with the big-endian label length at bytes 8..9 and protocol length at 10..11; the
// protocol is only bounds-checked. With label "chat" and no protocol, 16 bytes are needed. A
// repeated OPEN for a known stream is ignored. The ACK goes out before the application hears of
// the channel, and failing to send it is only logged.
void SctpTransport::handleDcep(std::uint16_t stream, std::span<const std::byte> data) {
  if (data.empty()) return;
  auto type = static_cast<std::uint8_t>(data[0]);
  if (type == DCEP_ACK) {
    std::shared_ptr<DataChannel> channel;
    {
      std::lock_guard lock(channelsMutex_);
      if (awaitingAck_.erase(stream) == 0) return;
      auto it = channels_.find(stream);
      if (it != channels_.end()) channel = it->second;
    }
    if (channel && !channel->isOpen()) channel->deliverOpen();
    return;
  }
  if (type != DCEP_OPEN || data.size() < 12) return;
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(data[at]) << 8) |
                                      static_cast<unsigned>(data[at + 1]));
  };
  std::size_t labelLength = u16(8);
  std::size_t protocolLength = u16(10);
  if (12 + labelLength + protocolLength > data.size()) return;
  std::string label(reinterpret_cast<const char*>(data.data()) + 12, labelLength);
  {
    std::lock_guard lock(channelsMutex_);
    if (channels_.count(stream)) return;
  }
  auto channel = std::make_shared<DataChannel>(std::move(label), weak_from_this());
  channel->setStream(stream);
  {
    std::lock_guard lock(channelsMutex_);
    channels_[stream] = channel;
  }
  const std::byte ack[1] = {std::byte{DCEP_ACK}};
  try {
    send(stream, PPID_DCEP, ack);
  } catch (const std::exception& e) {
    logger()->debug("Cannot acknowledge channel open: {}", e.what());
  }
  if (events_.incomingChannel) events_.incomingChannel(channel);
  channel->deliverOpen();
}

// Copied into a zeroed union so the fields are aligned; a short notification leaves the rest zero.
void SctpTransport::handleNotification(std::span<const std::byte> data) {
  if (data.size() < sizeof(sctp_notification::sn_header)) return;
  union sctp_notification n {};
  std::memcpy(&n, data.data(), std::min(data.size(), sizeof n));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      auto state = n.sn_assoc_change.sac_state;
      if (state == SCTP_COMM_UP) {
        connected_.store(true);
        openPendingChannels();
        if (events_.connected) events_.connected();
      } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP ||
                 state == SCTP_CANT_STR_ASSOC) {
        std::string reason = state == SCTP_COMM_LOST       ? "association lost"
                             : state == SCTP_SHUTDOWN_COMP ? "association shut down"
                                                           : "association could not start";
        connected_.store(false);
        if (events_.closed) events_.closed(reason);
      }
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      if (pendingBytes_.load() == 0) reportBufferedAmount();
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& event = n.sn_strreset_event;
      // The stream ids follow the event header, two bytes each: a length of the header plus 4
      // gives 2 streams.
      std::size_t count =
          (std::min<std::size_t>(event.strreset_length, data.size()) - sizeof(event)) /
          sizeof(std::uint16_t);
      if (event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
        const auto* list = reinterpret_cast<const std::byte*>(data.data()) +
                           offsetof(struct sctp_stream_reset_event, strreset_stream_list);
        for (std::size_t i = 0; i < count; ++i) {
          std::uint16_t stream;
          std::memcpy(&stream, list + i * 2, 2);
          // The peer closed its side: finish the close by resetting ours (RFC 8831 6.7).
          resetStream(stream);
          closeChannel(stream);
        }
      }
      break;
    }
    // An interrupted partial delivery leaves every half-built message useless, so all reassembly
    // state is dropped.
    case SCTP_PARTIAL_DELIVERY_EVENT:
      partial_.clear();
      partialOversized_.clear();
      break;
    default:
      break;
  }
}

// Callable from any thread. Before the association is up, channels wait in unassigned_ until
// SCTP_COMM_UP opens them; afterwards the opening is posted to the loop.
void SctpTransport::addChannel(const std::shared_ptr<DataChannel>& channel) {
  {
    std::lock_guard lock(channelsMutex_);
    unassigned_.push_back(channel);
  }
  if (connected_.load()) {
    std::weak_ptr<SctpTransport> weak = weak_from_this();
    loop_.post([weak] {
      if (auto s = weak.lock()) s->openPendingChannels();
    });
  }
}

// Streams go up by two from nextStream_, skipping any the peer's channels already use: a client
// whose peer opened stream 2 assigns 0, 4, 6. Each OPEN is reliable and ordered, and has zero
// priority, zero reliability parameter and no protocol, since the vector starts zeroed. The open
// counts once the ACK or user data arrives.
void SctpTransport::openPendingChannels() {
  std::vector<std::shared_ptr<DataChannel>> toOpen;
  {
    std::lock_guard lock(channelsMutex_);
    for (auto& channel : unassigned_) {
      while (channels_.count(nextStream_)) nextStream_ += 2;
      std::uint16_t stream = nextStream_;
      nextStream_ += 2;
      channel->setStream(stream);
      channels_[stream] = channel;
      awaitingAck_[stream] = true;
      toOpen.push_back(channel);
    }
    unassigned_.clear();
  }
  for (auto& channel : toOpen) {
    const std::string& label = channel->label();
    std::vector<std::byte> open(12 + label.size());
    open[0] = std::byte{DCEP_OPEN};
    open[1] = std::byte{0x00};  // DATA_CHANNEL_RELIABLE (ordered)
    open[8] = std::byte(static_cast<std::uint8_t>(label.size() >> 8));
    open[9] = std::byte(static_cast<std::uint8_t>(label.size() & 0xFF));
    std::memcpy(open.data() + 12, label.data(), label.size());
    try {
      send(channel->stream(), PPID_DCEP, open);
    } catch (const std::exception& e) {
      logger()->warn("Cannot open data channel {}: {}", label, e.what());
    }
  }
}

// The caller holds sendMutex_. Returns 0 on success or an errno value: ENOTCONN with no socket,
// and EIO when usrsctp set no errno.
int SctpTransport::trySendLocked(std::uint16_t stream, std::uint32_t ppid,
                                 std::span<const std::byte> payload) {
  if (!socket_) return ENOTCONN;
  struct sctp_sndinfo info {};
  info.snd_sid = stream;
  // The I-bit (RFC 7053) makes the receiver acknowledge the end of every message at once, so a
  // sender that waits for an empty buffer never waits for a delayed SACK.
  info.snd_flags = SCTP_EOR | SCTP_SACK_IMMEDIATELY;
  info.snd_ppid = htonl(ppid);
  ssize_t n = usrsctp_sendv(socket_.get(), payload.data(), payload.size(), nullptr, 0, &info, sizeof info,
                            SCTP_SENDV_SNDINFO, 0);
  if (n >= 0) return 0;
  return errno == 0 ? EIO : errno;
}

// Throws when not connected or over the limit. An empty message goes out as one zero byte with an
// "empty" PPID and counts as 1 byte. While pending_ holds anything, new messages queue behind it,
// so messages leave in the order they were sent.
void SctpTransport::send(int streamId, std::uint32_t ppid, std::span<const std::byte> payload) {
  if (finished_.load() || !connected_.load()) throw RtcError("Data channel is not open");
  if (streamId < 0) throw RtcError("Data channel is not open");
  if (payload.size() > sendLimit_.load()) {
    throw RtcError("Message of " + std::to_string(payload.size()) +
                   " bytes exceeds the maximum message size " + std::to_string(sendLimit_.load()));
  }
  // RFC 8831 6.6: empty messages travel as one byte with the "empty" PPIDs.
  static const std::byte zero[1] = {std::byte{0}};
  if (payload.empty()) {
    if (ppid == PPID_STRING) ppid = PPID_STRING_EMPTY;
    if (ppid == PPID_BINARY) ppid = PPID_BINARY_EMPTY;
    payload = zero;
  }
  auto stream = static_cast<std::uint16_t>(streamId);
  std::uint64_t length = payload.size();
  OutputBatch batch(events_);
  std::lock_guard lock(sendMutex_);
  if (!socket_) throw RtcError("Data channel is not open");
  // Record the rise before the bytes can be acknowledged, so the low event cannot be missed.
  std::uint64_t peak = bufferedAmount() + length;
  std::uint64_t previous = peakSinceReport_.load();
  // Raises the recorded peak only when the new one is higher; a concurrent larger value is kept.
  while (previous < peak && !peakSinceReport_.compare_exchange_weak(previous, peak)) {
  }
  if (pending_.empty()) {
    int error = trySendLocked(stream, ppid, payload);
    if (error == 0) return;
    if (error != EWOULDBLOCK && error != EAGAIN) {
      throw RtcError(std::string("SCTP send failed: ") + std::strerror(error));
    }
  }
  pending_.push_back(Pending{stream, ppid, std::vector<std::byte>(payload.begin(), payload.end())});
  pendingBytes_.fetch_add(length);
}

// Called from the owner's periodic tick; retries queued sends and reports buffered-amount changes.
void SctpTransport::poll() {
  if (finished_.load() || !connected_.load()) return;
  if (pendingBytes_.load() > 0) flushPending();
  if (pendingBytes_.load() > 0 || peakSinceReport_.load() > 0) reportBufferedAmount();
}

// Stops at the first EWOULDBLOCK, leaving that message at the front. Any other error is logged and
// the message dropped, so it cannot block the queue.
void SctpTransport::flushPending() {
  OutputBatch batch(events_);
  std::lock_guard lock(sendMutex_);
  while (!pending_.empty()) {
    auto& next = pending_.front();
    const std::uint64_t length = next.data.size();
    int error = trySendLocked(next.stream, next.ppid, next.data);
    if (error == EWOULDBLOCK || error == EAGAIN) return;
    if (error != 0) {
      logger()->warn("SCTP send failed: {}", std::strerror(error));
    }
    pendingBytes_.fetch_sub(length);
    pending_.pop_front();
  }
}

std::uint64_t SctpTransport::bufferedAmount() const {
  // As in browsers: bytes not yet handed to the association. What usrsctp holds (sent or about
  // to be, awaiting acknowledgement) is its congestion window's business; counting it made a
  // sender that waits for a drained buffer stop and wait a round trip per message.
  return pendingBytes_.load();
}

// Reports from the higher of the last report and the peak since then. If 100 KB was queued and
// then flushed before this runs, channels get (100 KB, 0) although no earlier report saw the rise.
// With no change, nothing is reported. Every channel gets the transport-wide amount.
void SctpTransport::reportBufferedAmount() {
  std::uint64_t now = bufferedAmount();
  std::uint64_t before = std::max(lastReported_, peakSinceReport_.exchange(0));
  lastReported_ = now;
  if (before == now) return;
  std::vector<std::shared_ptr<DataChannel>> open;
  {
    std::lock_guard lock(channelsMutex_);
    for (auto& [stream, channel] : channels_) open.push_back(channel);
  }
  for (auto& channel : open) channel->deliverBufferedAmount(before, now);
}

// Resets only our outgoing direction of one stream; the buffer holds the request header plus one
// stream id.
void SctpTransport::resetStream(int streamId) {
  if (streamId < 0) return;
  std::lock_guard lock(sendMutex_);
  if (!socket_ || !connected_.load()) return;
  std::byte buffer[sizeof(struct sctp_reset_streams) + sizeof(std::uint16_t)]{};
  auto* reset = reinterpret_cast<struct sctp_reset_streams*>(buffer);
  reset->srs_assoc_id = SCTP_ALL_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = 1;
  auto stream = static_cast<std::uint16_t>(streamId);
  std::memcpy(buffer + offsetof(struct sctp_reset_streams, srs_stream_list), &stream, 2);
  if (usrsctp_setsockopt(socket_.get(), IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer, sizeof buffer) < 0) {
    logger()->debug("Stream reset failed: {}", std::strerror(errno));
  }
}

std::shared_ptr<DataChannel> SctpTransport::channelFor(std::uint16_t stream) {
  std::lock_guard lock(channelsMutex_);
  auto it = channels_.find(stream);
  return it == channels_.end() ? nullptr : it->second;
}

// The channel is removed under the lock and told outside it, so its handler may call back into the
// transport.
void SctpTransport::closeChannel(std::uint16_t stream) {
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(channelsMutex_);
    auto it = channels_.find(stream);
    if (it == channels_.end()) return;
    channel = it->second;
    channels_.erase(it);
    awaitingAck_.erase(stream);
  }
  channel->deliverClosed();
}

// finished_ makes this run once. Queued sends are discarded. Every channel, including ones never
// assigned a stream, is told it closed, after the locks are released.
void SctpTransport::shutdown() {
  if (finished_.exchange(true)) return;
  connected_.store(false);
  SocketPtr sock;
  {
    std::lock_guard lock(sendMutex_);
    pending_.clear();
    pendingBytes_.store(0);
    sock = std::move(socket_);
  }
  if (started_) {
    // Closing with a zero linger sends ABORT through the still-registered output path, so the
    // socket goes before the address is deregistered.
    sock.reset();
    auto& g = SctpGlobal::get();
    {
      std::unique_lock lock(g.registryMutex);
      g.registry.erase(this);
    }
    usrsctp_deregister_address(this);
    g.release();
  }
  std::vector<std::shared_ptr<DataChannel>> all;
  {
    std::lock_guard lock(channelsMutex_);
    for (auto& [stream, channel] : channels_) all.push_back(channel);
    for (auto& channel : unassigned_) all.push_back(channel);
    channels_.clear();
    unassigned_.clear();
    awaitingAck_.clear();
  }
  for (auto& channel : all) channel->deliverClosed();
}

}  // namespace qbm::rtc
