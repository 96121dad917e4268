#pragma once
// qbm-relay's server: one TLS port, the TLS server name decides the role of each connection.
//   0.<domain>       the tunnel protocol (control and data connections)
//   <port>.<domain>  a visitor, spliced to the data connection its tunnel opens for it
//   <domain>         the relay's HTTP side (reachability and the tunnel token endpoint)
//
// Threading: the io_context may run on several threads. Each connection runs on its own strand
// (its socket's executor), and a visitor spliced to a data connection is copied on the data
// connection's strand, so one pair never runs on two threads at once. What connections share
// (the tunnels, their pending visitors, the port ledger, the connection counts) is guarded by a
// mutex held only between suspension points; a timer or socket of another connection is touched
// only through its own executor. The server owns the acceptor, the table of tunnels and their pending visitors, the ledger of
// granted ports and the connection counts; it borrows the io_context and the TLS context, which
// must outlive it.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "tools/relay/HttpRoutes.h"
#include "tools/relay/PortLedger.h"
#include "tools/relay/TokenIssuer.h"
#include "tunnel/DelimitedStream.h"

namespace qbm::relay {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

struct RelayOptions {
  std::string domain;  // host part only, lower case
  std::uint16_t port = 443;
  std::string listenAddress = "127.0.0.1";
  std::chrono::milliseconds heartbeatInterval{5000};
  std::chrono::milliseconds visitorTimeout{10000};    // waiting for the tunnel's data connection
  std::chrono::milliseconds handshakeTimeout{10000};  // TLS handshake and protocol set-up
  std::chrono::seconds tokenLifetime{300};
  bool requireToken = true;
  std::size_t bufferSize = 128 * 1024;
  // How long a port stays reserved for the token it was granted to after its tunnel ended.
  std::chrono::seconds portGrace{600};
  // Where granted ports are remembered across restarts (a data directory's file); empty: memory.
  std::string stateFile;
  std::size_t maxTunnelsPerToken = 4;     // ports held (running or reserved) by one token
  std::size_t maxTunnelsPerAddress = 32;  // ports held by tunnel clients of one address
  std::size_t maxConnectionsPerAddress = 256;
  std::size_t maxConnections = 4096;
  std::chrono::milliseconds sendTimeout{60000};   // a write that makes no progress
  std::chrono::milliseconds idleTimeout{300000};  // a visitor with no byte either way
  // The tunnel-token key shared by every relay of one system; none: a key of this process only.
  std::optional<std::array<std::uint8_t, 32>> tokenKey;
};

// Serves the HTTP connections of the bare domain in place of the relay's own routes.
using HttpConnectionHandler =
    std::function<boost::asio::awaitable<void>(std::shared_ptr<TlsStream>)>;

class RelayServer {
 public:
  RelayServer(boost::asio::io_context& io, boost::asio::ssl::context& tls, RelayOptions options);
  ~RelayServer();

  // Binds and starts accepting; returns the bound port (useful with port 0).
  std::uint16_t start();
  HttpRoutes& routes() { return routes_; }
  // Set before start(): the mounted service then serves the bare domain.
  void setHttpHandler(HttpConnectionHandler handler) { httpHandler_ = std::move(handler); }
  const TokenIssuer& tokens() const { return tokens_; }

  struct Tunnel;
  struct Visitor;

 private:
  boost::asio::awaitable<void> acceptLoop();
  struct ConnectionSlot;
  boost::asio::awaitable<void> handleConnection(boost::asio::ip::tcp::socket socket,
                                                std::shared_ptr<ConnectionSlot> slot);
  boost::asio::awaitable<void> handleProtocol(std::shared_ptr<TlsStream> stream,
                                              std::string address,
                                              std::shared_ptr<ConnectionSlot> slot);
  boost::asio::awaitable<void> runControl(
      std::shared_ptr<tunnel::DelimitedStream<TlsStream>> framed, std::string token,
      bool tokenValid, std::string address, std::uint16_t requestedPort);
  boost::asio::awaitable<void> writeControl(std::shared_ptr<Tunnel> tunnel);
  boost::asio::awaitable<void> runData(std::shared_ptr<tunnel::DelimitedStream<TlsStream>> framed,
                                       std::shared_ptr<Tunnel> tunnel,
                                       std::optional<tunnel::Json> accept);
  boost::asio::awaitable<void> handleVisitor(std::shared_ptr<TlsStream> stream, std::uint16_t port,
                                             std::shared_ptr<void> slot);
  boost::asio::awaitable<void> handleHttp(std::shared_ptr<TlsStream> stream);
  // The port to grant, or the reason for refusing. Called with `state_` held.
  std::variant<std::uint16_t, std::string> choosePort(std::uint16_t requested,
                                                      const std::string& tokenId, bool tokenValid,
                                                      const std::string& address);
  void installDefaultRoutes();

  boost::asio::io_context& io_;
  boost::asio::ssl::context& tls_;
  std::mutex state_;  // guards tunnels_, ports_ and every Tunnel's `pending`
  RelayOptions options_;
  TokenIssuer tokens_;
  HttpRoutes routes_;
  HttpConnectionHandler httpHandler_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::map<std::uint16_t, std::shared_ptr<Tunnel>> tunnels_;
  PortLedger ports_;
  struct ConnectionCounts;
  std::shared_ptr<ConnectionCounts> connections_;  // shared with the slots of open connections
};

}  // namespace qbm::relay
