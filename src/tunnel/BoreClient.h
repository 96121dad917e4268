#pragma once
// The tunnel protocol client: one control connection on which the tunnel server grants a public
// port and announces visitors, and one fresh TLS data connection per visitor, spliced to the
// local service.
//
// Threading: every operation runs on one event loop, the one that first runs `connect` (the
// tunnel thread's). `connect`, `listen` and `shutdown` are coroutines for that loop; `stop` is
// called from it as well. Other threads reach the client only by scheduling `shutdown` there.
// The client owns its TLS context, the control connection and the running data connections.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tunnel/Authenticator.h"
#include "tunnel/DelimitedStream.h"
#include "tunnel/Socks5.h"
#include "tunnel/TunnelClient.h"
#include "tunnel/TunnelConnection.h"
#include "net/Proxy.h"

namespace qbm::tunnel {

// Port of every connection to the tunnel server unless the tunnel domain names one.
inline constexpr std::uint16_t HTTPS_PORT = 443;
// Bytes per read when copying visitor data. Chosen by measurement (bench/tunnel.sh): larger
// reads cut the per-record overhead of the TLS side.
inline constexpr std::size_t DEFAULT_BUFFER_SIZE = 64 * 1024;
// A visitor connection is dropped when a write makes no progress for SEND_TIMEOUT (the other side
// stopped reading) or when no byte moved either way for IDLE_TIMEOUT.
inline constexpr std::chrono::seconds SEND_TIMEOUT{60};
inline constexpr std::chrono::seconds IDLE_TIMEOUT{300};

// Where the tunnel leads and how to reach the tunnel server. Every connection uses TLS.
struct BoreClientOptions {
  std::string localHost = "127.0.0.1";  // the local service visitors are spliced to
  std::uint16_t localPort = 0;
  // The tunnel domain, optionally with ":port" for a server that does not listen on 443.
  std::string remoteHost;
  std::uint16_t remotePort = 0;  // the public port asked for; 0: any the server grants
  // Without it, BORE_SECRET is used; without either, no authentication.
  std::optional<std::string> secret;
  std::size_t bufferSize = DEFAULT_BUFFER_SIZE;  // 0: the default
  std::optional<net::ProxyConfig> proxyConfig;
};

class BoreClient : public TunnelClient {
 public:
  explicit BoreClient(BoreClientOptions options);
  ~BoreClient() override;

  // Opens and sets up the control connection; true once a public port was granted. Never
  // throws: every failure is logged.
  boost::asio::awaitable<bool> connect();
  // Serves visitors until the server closes the control connection, a connection error, `stop`
  // or `shutdown`; then closes the control connection.
  boost::asio::awaitable<void> listen();
  // Stops the listen loop, cancels every running connection task and waits for them to end.
  boost::asio::awaitable<void> shutdown();
  void stop();
  // After the listen loop ended by itself: sets up a new control connection that asks for the
  // port granted before (the server may grant another). Visitors being served are not touched.
  boost::asio::awaitable<bool> reconnect();
  // Waits `delay`, or less when `shutdown` comes first.
  boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration delay);
  // True once `stop` or `shutdown` was asked for: the tunnel is not to be reconnected.
  bool stopRequested() const { return stopRequested_; }
  // Why the listen loop ended, for the user.
  const std::string& disconnectReason() const { return disconnectReason_; }
  // True when the last set-up failed because the server answered with an Error.
  bool refusedByServer() const { return refusedByServer_; }
  // Replaces the token for the next connections (a renewed one, after a refusal).
  void setSecret(std::string secret);
  // Where a fresh token comes from when the server refuses the current one; may block.
  void setTokenRenewal(std::function<std::string()> renew) { tokenRenewal_ = std::move(renew); }
  const std::function<std::string()>& tokenRenewal() const { return tokenRenewal_; }

  std::optional<std::string> getTunnelURL() const override;

  const std::string& controlHost() const { return controlHost_; }
  std::uint16_t controlPort() const { return controlPort_; }
  std::optional<std::uint16_t> remotePort() const { return remotePort_; }
  bool running() const { return running_; }
  std::size_t runningTaskCount() const { return runningTasks_.size(); }

  // Tests only: replaces the 60-second network time-out.
  void setNetworkTimeoutForTesting(std::chrono::steady_clock::duration timeout) {
    networkTimeout_ = timeout;
  }
  // Tests only: replaces SEND_TIMEOUT and IDLE_TIMEOUT.
  void setCopyTimeoutsForTesting(std::chrono::steady_clock::duration send,
                                 std::chrono::steady_clock::duration idle) {
    sendTimeout_ = send;
    idleTimeout_ = idle;
  }

 private:
  struct Pipe;
  class TaskRegistration;
  friend class TaskRegistration;

  boost::asio::awaitable<void> openConnection(TlsStream& stream);
  boost::asio::awaitable<void> authenticate(DelimitedStream<TlsStream>& stream, bool dataRole);
  boost::asio::awaitable<bool> setUpControl();
  boost::asio::awaitable<void> handleConnection(std::string id, Json rawId);
  boost::asio::awaitable<void> connectLocal(boost::asio::ip::tcp::socket& local);
  boost::asio::awaitable<void> copyToTunnel(std::shared_ptr<Pipe> pipe);
  boost::asio::awaitable<void> copyToLocal(std::shared_ptr<Pipe> pipe);
  boost::asio::awaitable<void> watchIdle(std::shared_ptr<Pipe> pipe);
  void closeControl();

  std::uint64_t addRunningTask(std::shared_ptr<Pipe> pipe);
  void removeRunningTask(std::uint64_t task);

  std::string localhost_;
  std::uint16_t localPort_;
  std::string remoteHost_;  // the tunnel domain as given, port included
  std::uint16_t requestedPort_;
  std::optional<std::uint16_t> remotePort_;
  std::optional<std::string> secret_;
  std::optional<Authenticator> authenticator_;
  std::string controlHost_;
  std::uint16_t controlPort_ = HTTPS_PORT;
  std::optional<std::uint16_t> domainPort_;  // the ":port" of the tunnel domain, if any
  std::size_t bufferSize_;
  std::optional<net::ProxyConfig> proxyConfig_;
  std::chrono::steady_clock::duration networkTimeout_ = NETWORK_TIMEOUT;
  std::chrono::steady_clock::duration sendTimeout_ = SEND_TIMEOUT;
  std::chrono::steady_clock::duration idleTimeout_ = IDLE_TIMEOUT;
  std::function<std::string()> tokenRenewal_;

  boost::asio::ssl::context tls_;
  std::unique_ptr<DelimitedStream<TlsStream>> controlConnection_;
  bool running_ = false;
  bool stopRequested_ = false;
  bool refusedByServer_ = false;
  std::string disconnectReason_;
  std::optional<boost::asio::steady_timer> pauseTimer_;  // set while `pause` waits
  std::uint64_t nextTaskId_ = 0;
  std::map<std::uint64_t, std::shared_ptr<Pipe>> runningTasks_;
  std::optional<boost::asio::steady_timer> tasksDrained_;  // cancelled when the set empties
};

}  // namespace qbm::tunnel
