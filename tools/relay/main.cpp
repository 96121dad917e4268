// qbm-relay: a self-hostable tunnel server for Quillbeam shares.

#include <fmt/format.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <csignal>
#include <filesystem>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "kernel/ErrorReporter.h"
#include "kernel/Logging.h"
#include "net/ReportTransport.h"
#include "tools/relay/DevCa.h"
#include "tools/relay/RelayServer.h"
#include "tools/service/Service.h"
#include "tunnel/TunnelConnection.h"

namespace {

// CLI11 shows this text as the program's help, so it documents the server-name roles and the
// self-hosting steps to users.
constexpr const char* kDescription = R"(qbm-relay: the tunnel server for Quillbeam shares.

One TLS port serves everything; the TLS server name decides what a connection is:
  0.DOMAIN        tunnel clients (control and data connections of the tunnel protocol)
  PORT.DOMAIN     visitors of the share whose tunnel was granted PORT
  DOMAIN          HTTP: GET / (reachability) and GET /api/tunnel/token (signed, expiring
                  tunnel tokens that this relay accepts)

Self-hosting on your own domain, e.g. tunnel.example.org:
  1. DNS: point tunnel.example.org and *.tunnel.example.org (a wildcard record) at the host.
  2. Certificate: one certificate valid for tunnel.example.org and *.tunnel.example.org (a
     wildcard certificate needs a DNS-01 challenge with ACME); pass --cert and --key.
  3. Run:  qbm-relay --domain tunnel.example.org --cert fullchain.pem --key privkey.pem
           --listen 0.0.0.0
  4. Senders:  BUILTIN_TUNNEL=tunnel.example.org
               TUNNEL_TOKEN_SERVER_URL=https://tunnel.example.org  qbm share FILE

Local use without DNS or a public certificate: names under .localhost resolve to loopback, and
--dev-ca DIR creates a local CA (DIR/ca.pem) and a certificate for DOMAIN and *.DOMAIN:
  qbm-relay --domain tunnel.localhost:8443 --dev-ca ~/.qbm-relay
  SSL_CERT_FILE=~/.qbm-relay/ca.pem BUILTIN_TUNNEL=tunnel.localhost:8443 \
    TUNNEL_TOKEN_SERVER_URL=https://tunnel.localhost:8443 qbm share FILE
(use a two-label domain: certificate rules refuse *.localhost).

A port stays with the sender it was granted to: after its tunnel ends it is reserved for
--port-grace seconds, in which only the same token gets it back, so a sender reconnecting after
a network failure keeps its link; nobody else is ever handed a port that a link may still point
to. --state-file keeps this across restarts (without it, a restarted relay grants only ports it
picks itself). Limits per token and per client address keep one client from holding many ports
or using up the relay's descriptors.

The service (accounts and device login, tunnel list, version check) runs on DOMAIN too with
--data DIR; keys and state live in DIR (or, with --database postgresql://..., in a database that
several relays share). Add --client-env to print the environment a client sets for this system.
Login codes go to DIR/outbox.jsonl (one JSON line per message, for development) unless --smtp
names a mail server. --rotate-service-key replaces the service's signing key; devices that still
use the old one are told to fetch the new one.)";

// Raises the soft descriptor limit to the hard one and returns how many connections fit,
// leaving room for the relay's own files. Each visitor costs two: its own and its tunnel's.
std::size_t usableDescriptors() {
  rlimit limit{};
  // When the limit cannot be read, the fallback is 1024 as it stands; the reserve is not
  // subtracted from it.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    // The result of setrlimit is not checked. The limit is read again so that the value used is
    // the one the kernel actually kept.
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr rlim_t kReserve = 64;
  // With a limit of 65536 this returns 65472. For any limit of 128 or less it returns 64.
  return limit.rlim_cur > 2 * kReserve ? static_cast<std::size_t>(limit.rlim_cur - kReserve)
                                       : static_cast<std::size_t>(kReserve);
}

}  // namespace

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  CLI::App app{kDescription, "qbm-relay"};
  std::string domainArgument;
  std::string devCa;
  std::string certFile;
  std::string keyFile;
  qbm::relay::RelayOptions options;
  // Durations are parsed as plain integers and turned into chrono types only after parsing
  // succeeds.
  int heartbeatMs = 5000;
  // hardware_concurrency may report 0; max keeps at least one serving thread.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  int visitorTimeoutMs = 10000;
  int handshakeTimeoutMs = 10000;
  int tokenLifetime = 300;
  int portGraceSeconds = 600;
  int sendTimeoutMs = 60000;
  int idleTimeoutMs = 300000;
  bool noToken = false;
  std::string logLevel = "info";
  qbm::service::ServiceOptions serviceOptions;
  // The service's options join the same CLI11 app, so one parse covers both the relay and the
  // service.
  qbm::service::addCommandLineOptions(app, serviceOptions);
  app.add_option("--domain", domainArgument,
                 "Tunnel domain, optionally with the port to listen on (default 443); "
                 "required unless --rotate-service-key");
  auto* devCaOption =
      app.add_option("--dev-ca", devCa, "Create or reuse a development CA and certificate in DIR");
  auto* certOption =
      app.add_option("--cert", certFile, "Certificate chain (PEM) for DOMAIN and *.DOMAIN");
  auto* keyOption = app.add_option("--key", keyFile, "Private key (PEM) of the certificate");
  // CLI11 enforces these pairings during parsing. The rule that one source of certificate is
  // present is checked after parsing, because key rotation needs neither.
  devCaOption->excludes(certOption)->excludes(keyOption);
  certOption->needs(keyOption);
  keyOption->needs(certOption);
  app.add_option("--listen", options.listenAddress, "Address to listen on")->capture_default_str();
  std::optional<std::uint16_t> listenPort;
  app.add_option("--listen-port", listenPort,
                 "Port to listen on when it differs from the one in --domain (a forwarder in "
                 "front of the relay owns that one); the service lists the --domain port");
  app.add_option("--heartbeat-ms", heartbeatMs, "Heartbeat interval on control connections")
      ->capture_default_str();
  app.add_option("--visitor-timeout-ms", visitorTimeoutMs,
                 "How long a visitor waits for its tunnel's data connection")
      ->capture_default_str();
  app.add_option("--handshake-timeout-ms", handshakeTimeoutMs,
                 "Limit for TLS handshakes and the protocol set-up")
      ->capture_default_str();
  app.add_option("--token-lifetime", tokenLifetime, "Seconds an issued tunnel token stays valid")
      ->capture_default_str();
  app.add_option("--buffer-size", options.bufferSize, "Bytes per read when splicing visitors")
      ->capture_default_str();
  app.add_option("--port-grace", portGraceSeconds,
                 "Seconds a released port stays reserved for the token it was granted to")
      ->capture_default_str();
  app.add_option("--state-file", options.stateFile,
                 "File that keeps recently granted ports across restarts (without it, a "
                 "restarted relay grants only ports it picks itself)");
  app.add_option("--max-tunnels-per-token", options.maxTunnelsPerToken,
                 "Ports one token may hold (running or reserved)")
      ->capture_default_str();
  app.add_option("--max-tunnels-per-address", options.maxTunnelsPerAddress,
                 "Ports the tunnel clients of one address may hold")
      ->capture_default_str();
  app.add_option("--max-connections-per-address", options.maxConnectionsPerAddress,
                 "Open connections from one address")
      ->capture_default_str();
  app.add_option("--max-connections", options.maxConnections,
                 "Open connections in total (lowered to fit the descriptor limit)")
      ->capture_default_str();
  app.add_option("--send-timeout-ms", sendTimeoutMs,
                 "Drop a connection whose peer takes no bytes for this long")
      ->capture_default_str();
  app.add_option("--idle-timeout-ms", idleTimeoutMs,
                 "Drop a visitor when no byte moved either way for this long")
      ->capture_default_str();
  app.add_flag("--no-token", noToken,
               "Accept tunnel clients without a token (no challenge; for closed networks only)");
  app.add_option("--threads", threads, "Threads serving connections (default: one per core)")
      ->capture_default_str()
      ->check(CLI::Range(1u, 256u));
  app.add_option("--log-level", logLevel, "debug, info, warning or error")->capture_default_str();
  try {
    app.parse(argc, argv);
    // Key rotation runs on its own and exits before --domain or any certificate is required, so no
    // relay is started.
    if (serviceOptions.rotateServiceKey) {
      try {
        qbm::service::Service::rotateServiceKey(serviceOptions);
      } catch (const std::exception& e) {
        std::cerr << "qbm-relay: " << e.what() << std::endl;
        return 1;
      }
      std::cout << "Service signing key replaced; restart the relays that serve this system"
                << std::endl;
      return 0;
    }
    // These errors are thrown inside the try, so app.exit reports them exactly like CLI11's own
    // parse errors.
    if (domainArgument.empty()) throw CLI::RequiredError("--domain");
    if (devCa.empty() && certFile.empty()) {
      throw CLI::RequiredError("--dev-ca DIR or --cert FILE --key FILE");
    }
  } catch (const CLI::ParseError& e) {
    // app.exit prints the error, or the help text for --help, and returns the matching exit
    // status.
    return app.exit(e);
  }

  qbm::kernel::setReportTransportFactory(qbm::net::makeReportTransport);
  auto logger = qbm::kernel::getLogger("relay");
  logger->sinks().push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  // spdlog spells that level "warn", so the documented "warning" is mapped to it before
  // conversion.
  logger->set_level(spdlog::level::from_str(logLevel == "warning" ? "warn" : logLevel));
  logger->flush_on(spdlog::level::info);
  auto serviceLogger = qbm::kernel::getLogger("service");
  serviceLogger->sinks().push_back(std::make_shared<spdlog::sinks::stderr_color_sink_mt>());
  // The service logger follows the relay's level, which includes the mapping above.
  serviceLogger->set_level(logger->level());
  serviceLogger->flush_on(spdlog::level::info);

  try {
    const auto domain = qbm::tunnel::splitHostPort(domainArgument);
    options.domain = domain.host;
    // With --domain tunnel.localhost:8443 the relay binds 8443. Adding --listen-port 9000 makes it
    // bind 9000, while clients are still told 8443 (see the port chosen after start).
    options.port = listenPort.value_or(domain.port.value_or(443));
    options.heartbeatInterval = std::chrono::milliseconds(heartbeatMs);
    options.visitorTimeout = std::chrono::milliseconds(visitorTimeoutMs);
    options.handshakeTimeout = std::chrono::milliseconds(handshakeTimeoutMs);
    options.tokenLifetime = std::chrono::seconds(tokenLifetime);
    options.requireToken = !noToken;
    options.portGrace = std::chrono::seconds(portGraceSeconds);
    options.sendTimeout = std::chrono::milliseconds(sendTimeoutMs);
    options.idleTimeout = std::chrono::milliseconds(idleTimeoutMs);
    // Each visitor uses two descriptors, but this cap counts connections directly against
    // usableDescriptors' estimate.
    options.maxConnections = std::min(options.maxConnections, usableDescriptors());
    // Splice reads are never smaller than 4096 bytes, whatever the option says.
    if (options.bufferSize < 4096) options.bufferSize = 4096;

    if (!devCa.empty()) {
      // The development CA's chain and key take the place of --cert and --key, which CLI11 has
      // already kept from being combined with it.
      const auto files = qbm::relay::ensureDevCa(devCa, options.domain);
      certFile = files.certificateChain.string();
      keyFile = files.privateKey.string();
      logger->info("Clients trust {}", files.caCertificate.string());
    }
    std::unique_ptr<qbm::service::Service> service;
    if (!serviceOptions.dataDirectory.empty()) {
      service = std::make_unique<qbm::service::Service>(serviceOptions);
      // The tunnel-token key comes from the service, so every relay sharing that service's keys
      // accepts the tokens of the others.
      options.tokenKey = service->keys().tunnelTokenKey;
      // Granted ports outlive a restart whenever there is a data directory; named per relay,
      // since several relays of one system may share the directory.
      if (options.stateFile.empty()) {
        // For data directory D, domain tunnel.localhost and port 8443, this gives
        // D/ports-tunnel.localhost-8443.json.
        options.stateFile = (std::filesystem::path(serviceOptions.dataDirectory) /
                             fmt::format("ports-{}-{}.json", options.domain, options.port))
                                .string();
      }
      // Printing the client environment exits before any TLS or network set-up. Port 443 is left
      // out of the domain it prints.
      if (serviceOptions.printClientEnvironment) {
        const std::string publicDomain =
            options.port == 443 ? options.domain
                                : fmt::format("{}:{}", options.domain, options.port);
        std::cout << service->clientEnvironment(
            publicDomain,
            devCa.empty() ? "" : std::filesystem::absolute(devCa).append("ca.pem").string());
        return 0;
      }
    }
    asio::ssl::context tls(asio::ssl::context::tls_server);
    // Disabling SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and later.
    tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                    asio::ssl::context::no_tlsv1_1 | asio::ssl::context::single_dh_use);
    // A missing or unreadable certificate or key throws here and ends the program through the
    // outer catch with status 1.
    tls.use_certificate_chain_file(certFile);
    tls.use_private_key_file(keyFile, asio::ssl::context::pem);

    // With SIGPIPE ignored, a write to a peer that has gone away fails with an error instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The thread count serves as the io_context's concurrency hint, matching the number of threads
    // that will run it.
    asio::io_context io(static_cast<int>(threads));
    qbm::relay::RelayServer server(io, tls, options);
    if (service) {
      // The handler captures the service and the server by reference; both live in this block
      // until every loop thread has been joined. Requests the service does not handle fall through
      // to the relay's routes.
      server.setHttpHandler([&service, &server](std::shared_ptr<qbm::relay::TlsStream> stream) {
        return service->serve(std::move(stream), [&server](const qbm::service::HttpRequest& r) {
          return server.routes().dispatch(r);
        });
      });
    }
    // start binds the acceptor, so the bound port is known only from here on; with port 0 it is
    // the one the system picked.
    const auto boundPort = server.start();
    // The port clients reach: the forwarder's when the relay listens behind one.
    const auto port = listenPort ? domain.port.value_or(443) : boundPort;
    if (service) {
      qbm::service::PublicEndpoint endpoint;
      endpoint.publicDomain =
          port == 443 ? options.domain : fmt::format("{}:{}", options.domain, port);
      // The service's own fetches reach this relay directly, never through name resolution.
      const bool anyAddress = options.listenAddress == "0.0.0.0" || options.listenAddress == "::";
      endpoint.connectHost = anyAddress ? "127.0.0.1" : options.listenAddress;
      endpoint.port = port;
      if (!devCa.empty()) endpoint.caFile = (std::filesystem::path(devCa) / "ca.pem").string();
      service->setPublicEndpoint(std::move(endpoint));
      service->startHeartbeat(port == 443 ? options.domain
                                          : fmt::format("{}:{}", options.domain, port));
    }
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping the io_context makes run return on every thread, which ends the joins below.
    signals.async_wait([&io](const boost::system::error_code&, int) { io.stop(); });
    logger->info("qbm-relay listening on {}:{} for {}", options.listenAddress, boundPort,
                 options.domain);
    std::cout << "qbm-relay listening on " << options.listenAddress << ":" << boundPort << std::endl;
    // Every thread runs the same event loop; each connection keeps to its own strand. A failure
    // escaping a handler stops them all (as it stopped the one loop).
    std::exception_ptr failure;
    std::mutex failureMutex;
    // Only the first exception from any thread is kept. Stopping the io_context makes the other
    // threads return so that they can be joined.
    const auto runLoop = [&] {
      try {
        io.run();
      } catch (...) {
        const std::lock_guard lock(failureMutex);
        if (!failure) failure = std::current_exception();
        io.stop();
      }
    };
    std::vector<std::thread> workers;
    // The calling thread runs the loop too, so --threads 4 starts three workers.
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back(runLoop);
    runLoop();
    for (auto& worker : workers) worker.join();
    // The failure is rethrown only after every worker has joined, so no joinable std::thread is
    // destroyed. The outer catch then exits with status 1 without calling service->stop().
    if (failure) std::rethrow_exception(failure);
    // The service is stopped only after a clean shutdown by signal.
    if (service) service->stop();
    logger->info("qbm-relay stopped");
  } catch (const std::exception& e) {
    std::cerr << "qbm-relay: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
