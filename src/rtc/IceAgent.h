#pragma once
// ICE (RFC 8445, trickle per RFC 8838) for one stream with one component, on libnice.
//
// Ownership: owns the NiceAgent; borrows the event loop, whose context runs the agent (the loop
// must outlive this object's use; destroy after the loop stopped or on the loop thread).
// Thread-safety: `send` may be called from any thread; everything else on the event-loop thread.
// Events run on the event-loop thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rtc/Configuration.h"
#include "rtc/DtlsTransport.h"
#include "rtc/Sdp.h"
#include "rtc/UdpBatchSender.h"

typedef struct _NiceAgent NiceAgent;
typedef struct _GSocket GSocket;

namespace qbm::rtc {

class EventLoop;

// A STUN server address ready for libnice: an IP literal and a port.
struct StunServer {
  std::string address;
  std::uint16_t port = 3478;
};

// Host and port of a "stun:" URL ("stun:host", "stun:host:port", "stun:[v6]:port"); nothing for
// other schemes or malformed URLs.
std::optional<std::pair<std::string, std::uint16_t>> parseStunUrl(std::string_view url);

// The first of the configured STUN servers whose name resolves within the time-out (IP literals
// need no resolution); nothing when none does.
std::optional<StunServer> resolveStunServer(const Configuration& config);

class IceAgent {
 public:
  enum class State { Checking, Connected, Failed };
  struct Events {
    std::function<void(const CandidateLine&)> localCandidate;
    std::function<void()> gatheringDone;
    std::function<void(State)> stateChanged;
    std::function<void(std::span<const std::byte>)> datagram;
  };

  IceAgent(EventLoop& loop, const Configuration& config, const std::optional<StunServer>& stun,
           bool controlling, Events events);
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;
  ~IceAgent();

  const std::string& ufrag() const { return ufrag_; }
  const std::string& pwd() const { return pwd_; }

  void gather();
  void setRemoteCredentials(const std::string& ufrag, const std::string& pwd);
  // False when the candidate cannot be used (not UDP, not an IP address, another component).
  bool addRemoteCandidate(const CandidateLine& candidate);
  void remoteGatheringDone();
  // Datagrams to the selected peer, handed to the socket in one call; false when nothing is
  // selected or on error (datagrams the socket has no room for are dropped, as UDP would).
  bool send(const PacketBuffer& datagrams);

 private:
  static void onCandidate(NiceAgent*, void* candidate, void* self);
  static void onGatheringDone(NiceAgent*, unsigned stream, void* self);
  static void onStateChanged(NiceAgent*, unsigned stream, unsigned component, unsigned state,
                             void* self);
  static void onSelectedPair(NiceAgent*, unsigned stream, unsigned component, void* local,
                             void* remote, void* self);
  static void onReceive(NiceAgent*, unsigned stream, unsigned component, unsigned length,
                        char* data, void* self);
  // Tunes the selected pair's socket and sends to it directly when libnice lets us (not through a
  // relay): libnice hands each datagram to the kernel on its own.
  void useSelectedSocket(const void* remoteCandidate);
  void releaseSelectedSocket();

  const Events events_;
  const int socketBuffer_;
  NiceAgent* agent_ = nullptr;
  unsigned stream_ = 0;
  std::string ufrag_;
  std::string pwd_;
  bool gathering_ = false;
  GSocket* selectedSocket_ = nullptr;  // our reference, while `direct_` may use it
  UdpBatchSender direct_;
};

}  // namespace qbm::rtc
