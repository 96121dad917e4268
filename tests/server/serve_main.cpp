// qbm-serve-test: serves one path with the sharing server so end-to-end tests can drive it with
// real HTTP clients. Prints {"port": N, "uid": "..."} on one line once listening, then serves
// until the server stops (exit 0) or SIGINT/SIGTERM arrives (exit 130).

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "kernel/Shutdown.h"
#include "server/Server.h"

namespace {

// The handler does nothing but request shutdown; main turns the resulting UserInterrupt into exit
// code 130.
void onSignal(int) { qbm::kernel::Shutdown::request(); }

// A peer engine that reports one failed transfer (a folder change) when the server starts,
// so tests can check that such failures reach the download exception hook.
class FailingPeerEngine : public qbm::server::PeerEngine {
 public:
  using PeerEngine::PeerEngine;
  // Passes a FolderChangedException to the onException callback the engine was built with.
  void reportFailure() {
    callbacks_.onException(std::make_exception_ptr(
        qbm::FolderChangedException("WebRTC transfer saw the folder change")));
  }
};

}  // namespace

int main(int argc, char** argv) {
  qbm::server::ServerSettings settings;
  qbm::server::ServerParams params;
  params.uid = "AbCd1234";
  std::string path;
  bool webrtcFailure = false;
  bool elapsed = false;  // prefix console lines with milliseconds since the server was built
  // The environment variable only sets a default, because a later --base-dir replaces it.
  if (const char* src = std::getenv("QBM_SOURCE_DIR")) settings.baseDir = src;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument by advancing i, and exits with code 2 when none is left.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "missing value for " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--path")
      path = value();
    else if (a == "--port")
      params.port = static_cast<std::uint16_t>(std::stoi(value()));
    else if (a == "--uid")
      params.uid = value();
    else if (a == "--max-downloads")
      params.maxDownloads = std::stoull(value());
    else if (a == "--timeout")
      params.timeout = std::chrono::seconds(std::stoll(value()));
    else if (a == "--auth-user")
      params.authUser = value();
    else if (a == "--auth-password")
      params.authPassword = value();
    else if (a == "--no-webrtc")
      params.enableWebRTC = false;
    else if (a == "--base-dir")
      settings.baseDir = value();
    else if (a == "--static-server")
      settings.staticServer = [v = value()] { return v; };
    else if (a == "--copyright")
      settings.copyright = [v = value()] { return v; };
    else if (a == "--head-timeout-ms")
      settings.requestHeadTimeout = std::chrono::milliseconds(std::stoll(value()));
    else if (a == "--send-timeout-ms")
      settings.sendIdleTimeout = std::chrono::milliseconds(std::stoll(value()));
    else if (a == "--keep-alive-idle-ms")
      settings.keepAliveIdleTimeout = std::chrono::milliseconds(std::stoll(value()));
    else if (a == "--keep-alive-requests")
      settings.keepAliveMaxRequests = static_cast<std::uint32_t>(std::stoul(value()));
    else if (a == "--drain-timeout-ms")
      settings.drainTimeout = std::chrono::milliseconds(std::stoll(value()));
    else if (a == "--log-level")
      qbm::kernel::configureGlobalLogLevel(*qbm::kernel::parseLogLevel(value()));
    else if (a == "--webrtc-failure")
      webrtcFailure = true;
    else if (a == "--elapsed")
      elapsed = true;
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (path.empty()) {
    std::cerr << "usage: qbm-serve-test --path PATH [options]\n";
    return 2;
  }
  std::filesystem::path p(path);
  // For "dir/sub/", which has no file name, the path becomes "dir/sub", giving directory "dir" and
  // file "sub".
  if (p.has_filename() == false) p = p.parent_path();
  // For a bare name such as "report.pdf" the parent is empty, so the directory becomes ".".
  params.directory = p.parent_path().empty() ? std::filesystem::path(".") : p.parent_path();
  params.file = p.filename().string();
  FailingPeerEngine* failing = nullptr;
  if (webrtcFailure) {
    // The factory records the engine it builds in `failing` so that main can trigger the failure
    // later.
    params.peerEngineFactory = [&failing](qbm::server::WebRTCCallbacks cb) {
      auto m = std::make_unique<FailingPeerEngine>(std::move(cb));
      failing = m.get();
      return m;
    };
  }
  // Shared with the print lambda, which moves into settings; the time is set just before
  // createServer, so printed offsets count from construction.
  auto built = std::make_shared<std::chrono::steady_clock::time_point>();
  if (elapsed) {
    settings.print = [built](const std::string& line) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - *built);
      std::cout << "[+" << ms.count() << "ms] " << line << std::endl;
    };
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  try {
    *built = std::chrono::steady_clock::now();
    auto server = qbm::server::createServer(std::move(settings), std::move(params));
    // std::endl flushes the line, so a driving test can read the port as soon as the server
    // listens.
    std::cout << nlohmann::json{{"port", server->port()}, {"uid", server->uid()}}.dump()
              << std::endl;
    // Stays null unless --webrtc-failure was given and the factory ran during createServer; the
    // failure is reported before start.
    if (failing != nullptr) failing->reportFailure();
    server->start();
    std::cout << "server stopped" << std::endl;
    return 0;
  } catch (const qbm::UserInterrupt&) {
    std::cout << "interrupted" << std::endl;
    return 130;
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  }
}
