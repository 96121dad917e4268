/*
 * Wraps one libnice agent that runs a single UDP stream with one component on the event loop's
 * GLib context. The constructor configures the agent, chooses the local addresses, connects signal
 * handlers that turn libnice callbacks into the `Events` callbacks, and copies the local
 * credentials. `gather`, `setRemoteCredentials`, `addRemoteCandidate` and `remoteGatheringDone`
 * then feed it the offer/answer exchange. When libnice selects a pair with a plain socket,
 * `useSelectedSocket` tunes that socket and gives `direct_` a route, which `send` tries before
 * falling back to libnice. `parseStunUrl` and `resolveStunServer` turn configured URLs into an IP
 * literal and port before the agent is built.
 */
#include "rtc/IceAgent.h"

#include <agent.h>
#include <interfaces.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "kernel/Logging.h"
#include "rtc/Errors.h"
#include "rtc/EventLoop.h"

namespace qbm::rtc {
namespace {

// The only component: it is also the component count given to `nice_agent_add_stream`, and
// candidates naming any other component are refused.
constexpr unsigned COMPONENT = 1;

// Function-local static, so the logger is fetched once on first use and shared afterwards.
auto logger() {
  static auto l = kernel::getLogger("rtc");
  return l;
}

// SDP type token for a libnice candidate type; a value outside the enum falls back to "host".
const char* typeName(NiceCandidateType type) {
  switch (type) {
    case NICE_CANDIDATE_TYPE_HOST:
      return "host";
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      return "srflx";
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      return "prflx";
    case NICE_CANDIDATE_TYPE_RELAYED:
      return "relay";
  }
  return "host";
}

bool isLoopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) ||
           (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) && v6->sin6_addr.s6_addr[12] == 127);
  }
  return false;
}

// Text of a libnice address, written into a buffer sized by libnice's own length constant.
std::string addressText(const NiceAddress& address) {
  char text[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&address, text);
  return text;
}

// A nonzero result from libnice's parser means the host is already numeric and needs no name
// lookup.
bool isIpLiteral(const std::string& host) {
  NiceAddress probe;
  nice_address_init(&probe);
  return nice_address_set_from_string(&probe, host.c_str()) != 0;
}

}  // namespace

// Traces: "stun:[::1]:19302" gives host "::1" and port 19302; "stun:example.org" gives that host
// and the default 3478.
std::optional<std::pair<std::string, std::uint16_t>> parseStunUrl(std::string_view url) {
  if (!url.starts_with("stun:")) return std::nullopt;
  std::string_view rest = url.substr(5);
  // Query parameters are dropped: "stun:h:3478?transport=udp" becomes "h:3478".
  if (auto q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  std::string host;
  std::string_view portText;
  // Bracketed IPv6 form: after ']' only nothing or ":port" is accepted.
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      portText = rest.substr(1);
    }
  } else {
    // The last colon separates the port.
    auto colon = rest.rfind(':');
    if (colon != std::string_view::npos) {
      host = std::string(rest.substr(0, colon));
      portText = rest.substr(colon + 1);
    } else {
      host = std::string(rest);
    }
  }
  // Rejects an empty host (as in "stun::3478") and anything longer than the 253 characters a DNS
  // name may have.
  if (host.empty() || host.size() > 253) return std::nullopt;
  std::uint16_t port = 3478;
  if (!portText.empty()) {
    unsigned value = 0;
    // Digits only; the limit is checked after each digit, so "70000" fails as soon as the running
    // value exceeds 65535, and port 0 is refused below.
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    port = static_cast<std::uint16_t>(value);
  } else if (rest.ends_with(":")) {
    return std::nullopt;
  }
  return std::make_pair(host, port);
}

// Tries URLs in configured order and returns the first that parses and yields an address;
// non-"stun:" URLs and failed lookups move on to the next one.
std::optional<StunServer> resolveStunServer(const Configuration& config) {
  for (const auto& url : config.iceServers) {
    auto parsed = parseStunUrl(url);
    if (!parsed) continue;
    if (isIpLiteral(parsed->first)) return StunServer{parsed->first, parsed->second};
    // getaddrinfo has no time-out: ask asynchronously and give up after the configured wait.
    struct addrinfo hints {};
    // Only IPv4 results are asked for.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    struct gaicb request {};
    request.ar_name = parsed->first.c_str();
    request.ar_request = &hints;
    struct gaicb* list[1] = {&request};
    // A lookup that cannot even be started skips this server.
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr) != 0) continue;
    // Splits the wait into seconds and a remainder scaled by 1,000,000 to nanoseconds; with a 2500
    // ms timeout this gives 2 s and 500,000,000 ns.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(config.stunResolveTimeout);
    struct timespec timeout {
      static_cast<time_t>(seconds.count()),
          static_cast<long>((config.stunResolveTimeout - seconds).count() * 1000000)
    };
    // Returns on completion or time-out; the outcome is read from `gai_error` just below, not from
    // this return value.
    gai_suspend(list, 1, &timeout);
    int status = gai_error(&request);
    if (status == EAI_INPROGRESS) {
      gai_cancel(&request);
      // A request that cannot be cancelled must finish before `request` leaves scope.
      while (gai_error(&request) == EAI_INPROGRESS) gai_suspend(list, 1, &timeout);
      // The request may have completed during the cancel-and-wait loop, leaving a result that must
      // still be freed.
      if (request.ar_result) freeaddrinfo(request.ar_result);
      logger()->debug("STUN server {} did not resolve in time; skipped", parsed->first);
      continue;
    }
    // A failed lookup, or a success without addresses, counts as unresolved.
    if (status != 0 || !request.ar_result) {
      if (request.ar_result) freeaddrinfo(request.ar_result);
      logger()->debug("STUN server {} does not resolve; skipped", parsed->first);
      continue;
    }
    // Only the first address is used, converted to numeric text because libnice is given an IP
    // literal; if the conversion fails, the next URL is tried.
    char text[NI_MAXHOST];
    int ok = getnameinfo(request.ar_result->ai_addr, request.ar_result->ai_addrlen, text,
                         sizeof text, nullptr, 0, NI_NUMERICHOST);
    freeaddrinfo(request.ar_result);
    if (ok == 0) return StunServer{text, parsed->second};
  }
  return std::nullopt;
}

// Throws `RtcError` when the agent or its stream cannot be created. Handlers are connected before
// the stream is added, and receiving is attached to the loop's context, so every event and
// datagram arrives on the loop thread.
IceAgent::IceAgent(EventLoop& loop, const Configuration& config,
                   const std::optional<StunServer>& stun, bool controlling, Events events)
    : events_(std::move(events)), socketBuffer_(config.udpSocketBuffer) {
  agent_ = nice_agent_new_full(loop.context(), NICE_COMPATIBILITY_RFC5245,
                               NICE_AGENT_OPTION_ICE_TRICKLE);
  if (!agent_) throw RtcError("Cannot create ICE agent");
  // UPnP and ICE-TCP are off, so only UDP candidates are gathered; connectivity-check keepalives
  // stay on, and the role comes from `controlling`.
  g_object_set(agent_, "upnp", FALSE, "ice-tcp", FALSE, "keepalive-conncheck", TRUE,
               "controlling-mode", controlling ? TRUE : FALSE, nullptr);
  if (stun) {
    g_object_set(agent_, "stun-server", stun->address.c_str(), "stun-server-port",
                 static_cast<guint>(stun->port), nullptr);
  }
  // libnice skips loopback when it enumerates interfaces, and enumerates nothing once an address
  // was added by hand: so list the addresses ourselves.
  std::vector<std::string> addresses = config.localAddresses;
  if (addresses.empty()) {
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    for (GList* i = ips; i; i = i->next) {
      std::string ip = static_cast<const char*>(i->data);
      if (!ip.starts_with("fe80:")) addresses.push_back(ip);
    }
    g_list_free_full(ips, g_free);
    if (config.includeLoopback) addresses.push_back("127.0.0.1");
  }
  for (const auto& ip : addresses) {
    NiceAddress address;
    nice_address_init(&address);
    // Strings that do not parse as addresses are skipped silently.
    if (nice_address_set_from_string(&address, ip.c_str())) {
      nice_agent_add_local_address(agent_, &address);
    }
  }
  // Each handler receives `this` as its user data; the destructor disconnects them by that same
  // pointer.
  g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(&IceAgent::onCandidate), this);
  g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&IceAgent::onGatheringDone),
                   this);
  g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&IceAgent::onStateChanged), this);
  g_signal_connect(agent_, "new-selected-pair-full", G_CALLBACK(&IceAgent::onSelectedPair), this);
  stream_ = nice_agent_add_stream(agent_, COMPONENT);
  if (stream_ == 0) throw RtcError("Cannot create ICE stream");
  nice_agent_attach_recv(agent_, stream_, COMPONENT, loop.context(), &IceAgent::onReceive, this);
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  // libnice returns its credentials as newly allocated strings: they are copied, then freed, and a
  // null result becomes an empty string.
  nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
  ufrag_ = ufrag ? ufrag : "";
  pwd_ = pwd ? pwd : "";
  g_free(ufrag);
  g_free(pwd);
}

// Order matters: the direct route and socket reference go first, then the handlers and receive
// callback are detached so no libnice callback can reach this object while the stream and agent
// are torn down.
IceAgent::~IceAgent() {
  if (!agent_) return;
  releaseSelectedSocket();
  g_signal_handlers_disconnect_by_data(agent_, this);
  nice_agent_attach_recv(agent_, stream_, COMPONENT, nullptr, nullptr, nullptr);
  nice_agent_remove_stream(agent_, stream_);
  g_object_unref(agent_);
}

void IceAgent::gather() {
  // `gathering_` is set before libnice is called, so a second call, even after a failure, does
  // nothing.
  if (gathering_) return;
  gathering_ = true;
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    throw RtcError("ICE gathering failed: no usable local address");
  }
}

void IceAgent::setRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str());
}

// Type strings other than "srflx", "prflx" and "relay" are treated as host. The address must be an
// IP literal with a nonzero port, and a related port missing from the line becomes 0. The
// temporary candidate is freed on every path.
bool IceAgent::addRemoteCandidate(const CandidateLine& line) {
  if (line.transport != "udp" || line.component != COMPONENT) return false;
  NiceCandidateType type = NICE_CANDIDATE_TYPE_HOST;
  if (line.type == "srflx") type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
  if (line.type == "prflx") type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
  if (line.type == "relay") type = NICE_CANDIDATE_TYPE_RELAYED;
  NiceCandidate* candidate = nice_candidate_new(type);
  candidate->stream_id = stream_;
  candidate->component_id = COMPONENT;
  candidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  candidate->priority = line.priority;
  // Copies at most one byte less than the foundation field can hold.
  std::strncpy(candidate->foundation, line.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION - 1);
  bool usable =
      nice_address_set_from_string(&candidate->addr, line.address.c_str()) != 0 && line.port != 0;
  if (usable) {
    nice_address_set_port(&candidate->addr, line.port);
    if (line.relatedAddress &&
        nice_address_set_from_string(&candidate->base_addr, line.relatedAddress->c_str())) {
      nice_address_set_port(&candidate->base_addr, line.relatedPort.value_or(0));
    }
    GSList* list = g_slist_append(nullptr, candidate);
    // Usable only when libnice reports that it added at least one candidate.
    usable = nice_agent_set_remote_candidates(agent_, stream_, COMPONENT, list) > 0;
    g_slist_free(list);
  }
  nice_candidate_free(candidate);
  return usable;
}

void IceAgent::remoteGatheringDone() { nice_agent_peer_candidate_gathering_done(agent_, stream_); }

// `direct_` answers only while it holds a route; otherwise the batch goes through libnice as one
// message per datagram in a single nonblocking call, where any nonnegative count counts as
// success.
bool IceAgent::send(const PacketBuffer& datagrams) {
  if (auto sent = direct_.sendIfRouted(datagrams)) return *sent;
  // Per thread (senders may be on any thread), reused so a batch costs no allocation.
  thread_local std::vector<GOutputVector> vectors;
  thread_local std::vector<NiceOutputMessage> messages;
  const std::size_t count = datagrams.size();
  vectors.resize(count);
  messages.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto datagram = datagrams[i];
    vectors[i] = GOutputVector{datagram.data(), datagram.size()};
    messages[i] = NiceOutputMessage{&vectors[i], 1};
  }
  return nice_agent_send_messages_nonblocking(agent_, stream_, COMPONENT, messages.data(),
                                              static_cast<guint>(count), nullptr, nullptr) >= 0;
}

void IceAgent::onCandidate(NiceAgent*, void* candidatePtr, void* selfPtr) {
  auto* self = static_cast<IceAgent*>(selfPtr);
  auto* c = static_cast<NiceCandidate*>(candidatePtr);
  // TCP candidates are never reported, in line with ICE-TCP being turned off.
  if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
  CandidateLine line;
  line.foundation = c->foundation;
  line.component = c->component_id;
  line.transport = "udp";
  line.priority = c->priority;
  line.address = addressText(c->addr);
  line.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
  line.type = typeName(c->type);
  // A related address is written only for non-host candidates whose base address libnice has
  // filled in.
  if (c->type != NICE_CANDIDATE_TYPE_HOST && nice_address_is_valid(&c->base_addr)) {
    line.relatedAddress = addressText(c->base_addr);
    line.relatedPort = static_cast<std::uint16_t>(nice_address_get_port(&c->base_addr));
  }
  if (self->events_.localCandidate) self->events_.localCandidate(line);
}

void IceAgent::onGatheringDone(NiceAgent*, unsigned, void* selfPtr) {
  auto* self = static_cast<IceAgent*>(selfPtr);
  if (self->events_.gatheringDone) self->events_.gatheringDone();
}

// Only three libnice states are reported: READY maps to `Connected`, and the rest, including
// CONNECTED, are ignored.
void IceAgent::onStateChanged(NiceAgent*, unsigned, unsigned, unsigned state, void* selfPtr) {
  auto* self = static_cast<IceAgent*>(selfPtr);
  if (!self->events_.stateChanged) return;
  switch (state) {
    case NICE_COMPONENT_STATE_CONNECTING:
      self->events_.stateChanged(State::Checking);
      break;
    case NICE_COMPONENT_STATE_READY:
      self->events_.stateChanged(State::Connected);
      break;
    case NICE_COMPONENT_STATE_FAILED:
      self->events_.stateChanged(State::Failed);
      break;
    default:
      break;
  }
}

void IceAgent::onSelectedPair(NiceAgent*, unsigned, unsigned, void*, void* remote, void* selfPtr) {
  static_cast<IceAgent*>(selfPtr)->useSelectedSocket(remote);
}

// Called again on each new selection, so the previous route and reference are dropped first. On an
// address family that is neither IPv4 nor IPv6, the socket reference is given back and sending
// stays with libnice.
void IceAgent::useSelectedSocket(const void* remoteCandidate) {
  releaseSelectedSocket();
  // No socket for a pair through a relay: libnice frames those datagrams itself.
  GSocket* socket = nice_agent_get_selected_socket(agent_, stream_, COMPONENT);
  if (!socket) return;
  int fd = g_socket_get_fd(socket);
  // The same size is asked for both the receive and the send buffer.
  int size = socketBuffer_;
  // Forcing needs CAP_NET_ADMIN; otherwise the system maximum applies.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_storage peer{};
  nice_address_copy_to_sockaddr(&static_cast<const NiceCandidate*>(remoteCandidate)->addr,
                                reinterpret_cast<sockaddr*>(&peer));
  socklen_t length = peer.ss_family == AF_INET    ? sizeof(sockaddr_in)
                     : peer.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                  : 0;
  if (length == 0) {
    g_object_unref(socket);
    return;
  }
  // Received batches: the peer's offloaded sends then arrive as one buffer of whole DTLS
  // records, which the DTLS transport splits again. Only on loopback, where nothing but such a
  // send is ever merged: a network card's receive offload could also merge the peer's next STUN
  // check onto the end of a batch, where libnice would never see it.
  if (isLoopback(peer)) {
    int on = 1;
    setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  }
  selectedSocket_ = socket;
  direct_.setRoute(fd, reinterpret_cast<const sockaddr*>(&peer), length);
}

// The route is cleared before the socket reference is dropped, so `direct_` never holds a
// descriptor whose socket this object no longer keeps alive.
void IceAgent::releaseSelectedSocket() {
  direct_.clear();
  if (selectedSocket_) g_object_unref(selectedSocket_);
  selectedSocket_ = nullptr;
}

// Hands libnice's buffer to the `datagram` callback as a byte span of `length` bytes, with no
// copy.
void IceAgent::onReceive(NiceAgent*, unsigned, unsigned, unsigned length, char* data,
                         void* selfPtr) {
  auto* self = static_cast<IceAgent*>(selfPtr);
  if (self->events_.datagram) {
    self->events_.datagram(std::span(reinterpret_cast<const std::byte*>(data), length));
  }
}

}  // namespace qbm::rtc
