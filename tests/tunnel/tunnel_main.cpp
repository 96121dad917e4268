// Test program: exposes a local port through TunnelRunner, prints the link, and keeps the tunnel
// until standard input closes or SIGTERM/SIGINT arrives.
//
//   tunnel_main --port P [--proxy URL] [--network-timeout-ms N] [--start-timeout-ms N]
//               [--send-timeout-ms N] [--start-twice]
// Output lines: "LINK <link>", "DOMAIN <host>", "PROXY <info>", "SECOND <error>", "STOPPED",
// or "ERROR <text>" (exit status 1). Log lines of the tunnel loggers go to standard error.

#include <poll.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <iostream>

#include "kernel/Logging.h"
#include "kernel/Shutdown.h"
#include "tunnel/BoreClient.h"
#include "tunnel/TunnelRunner.h"
#include "net/Proxy.h"

namespace {

// A runner whose client uses short time-outs, through the client's test hooks.
class ShortTimeoutRunner : public qbm::tunnel::TunnelRunner {
 public:
  ShortTimeoutRunner(std::optional<qbm::net::ProxyConfig> proxy, int timeoutMs, int sendTimeoutMs)
      : TunnelRunner(0, std::move(proxy)), timeoutMs_(timeoutMs), sendTimeoutMs_(sendTimeoutMs) {}

  std::unique_ptr<qbm::tunnel::TunnelClient> createClient(std::uint16_t port) override {
    auto client = TunnelRunner::createClient(port);
    if (auto* bore = dynamic_cast<qbm::tunnel::BoreClient*>(client.get())) {
      if (timeoutMs_ > 0) bore->setNetworkTimeoutForTesting(std::chrono::milliseconds(timeoutMs_));
      if (sendTimeoutMs_ > 0) {
        bore->setCopyTimeoutsForTesting(std::chrono::milliseconds(sendTimeoutMs_),
                                        qbm::tunnel::IDLE_TIMEOUT);
      }
    }
    return client;
  }

 private:
  int timeoutMs_;
  int sendTimeoutMs_;
};

void onSignal(int) { qbm::kernel::Shutdown::request(); }

// Until standard input ends or shutdown is requested.
void waitForEnd() {
  pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {qbm::kernel::Shutdown::wakeFd(), POLLIN, 0}};
  char buffer[256];
  for (;;) {
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0 && ::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Exposes a local port through the tunnel runner (test program)"};
  int port = 0;
  std::string proxy;
  int networkTimeoutMs = 0;
  int startTimeoutMs = 0;
  int sendTimeoutMs = 0;
  bool startTwice = false;
  app.add_option("--port", port)->required();
  app.add_option("--proxy", proxy);
  app.add_option("--network-timeout-ms", networkTimeoutMs);
  app.add_option("--start-timeout-ms", startTimeoutMs);
  app.add_option("--send-timeout-ms", sendTimeoutMs);
  app.add_flag("--start-twice", startTwice);
  CLI11_PARSE(app, argc, argv);

  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  for (const char* name : {"Bore", "Tunnel"}) {
    auto logger = qbm::kernel::getLogger(name);
    logger->sinks().push_back(sink);
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::debug);
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<qbm::net::ProxyConfig> proxyConfig;
  if (!proxy.empty()) proxyConfig = qbm::net::parseProxyString(proxy);
  ShortTimeoutRunner runner(proxyConfig, networkTimeoutMs, sendTimeoutMs);
  if (startTimeoutMs > 0)
    runner.setStartTimeoutForTesting(std::chrono::milliseconds(startTimeoutMs));
  if (auto info = runner.getProxyInfo()) std::cout << "PROXY " << *info << std::endl;
  try {
    qbm::tunnel::TunnelScope scope(runner);
    const auto [domain, link] = runner.start(static_cast<std::uint16_t>(port));
    std::cout << "LINK " << link << "\nDOMAIN " << domain << std::endl;
    if (startTwice) {
      try {
        runner.start(static_cast<std::uint16_t>(port));
        std::cout << "SECOND started" << std::endl;
      } catch (const std::exception& e) {
        std::cout << "SECOND " << e.what() << std::endl;
      }
    }
    waitForEnd();
  } catch (const std::exception& e) {
    std::cout << "ERROR " << e.what() << std::endl;
    return 1;
  }
  std::cout << "STOPPED" << std::endl;
  return 0;
}
