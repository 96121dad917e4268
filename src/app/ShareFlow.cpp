#include "app/ShareFlow.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "addons/features/AccountFeatureManager.h"
#include "addons/tunnels/TunnelRunnerProvider.h"
#include "addons/upload/BaseUpload.h"
#include "app/E2EEEngine.h"
#include "app/FailureMapping.h"
#include "app/SharePreparation.h"
#include "app/UploadFlow.h"
#include "kernel/AddonsManager.h"
#include "kernel/Environment.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "kernel/UIDGenerator.h"
#include "progress/Progress.h"
#include "reader/SourceReader.h"
#include "server/Server.h"
#include "settings/Constants.h"
#include "settings/SettingsGetter.h"
#include "tunnel/TunnelRunner.h"
#include "util/Clipboard.h"
#include "util/Console.h"
#include "util/ErrorReport.h"
#include "util/JsonResult.h"
#include "util/Ports.h"
#include "webrtc/WebRTCManager.h"

namespace qbm::app {
namespace {

// The sharer's view of one download: the shared Progress (bar in a command-line run, periodic
// lines otherwise) behind the server's progress interface.
class ShareDownloadProgress : public server::DownloadProgress {
 public:
  ShareDownloadProgress(std::uint64_t total, bool withBar)
      : progress_(total, makeOptions(withBar)) {}
  void update(std::uint64_t written, bool force) override { progress_.update(written, force); }

 private:
  static progress::ProgressOptions makeOptions(bool withBar) {
    progress::ProgressOptions options;
    options.useBar = withBar;
    return options;
  }
  progress::Progress progress_;
};

// The path split the way the server opens the item: the directory part ("." when the path has
// none) and the last component. A trailing separator ("folder/") names the folder itself.
std::pair<std::filesystem::path, std::string> splitSharePath(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  std::filesystem::path directory = p.parent_path();
  if (directory.empty()) directory = ".";
  return {directory, p.filename().string()};
}

server::ServerSettings makeServerSettings(bool cliMode) {
  auto& settings = settings::SettingsGetter::getInstance();
  server::ServerSettings serverSettings;
  serverSettings.baseDir = settings.baseDir();
  serverSettings.staticServer = [] { return settings::STATIC_SERVER(); };
  serverSettings.copyright = [] { return settings::COPYRIGHT(); };
  serverSettings.footerMessageHtml = [] {
    return settings::SettingsGetter::getInstance().getFooterMessageHTML();
  };
  serverSettings.chunkSize = settings::TRANSFER_CHUNK_SIZE();
  serverSettings.cliMode = cliMode;
  serverSettings.print = [](const std::string& line) { util::flushPrint(line); };
  serverSettings.progress = [](std::uint64_t total,
                               bool withBar) -> std::unique_ptr<server::DownloadProgress> {
    return std::make_unique<ShareDownloadProgress>(total, withBar);
  };
  return serverSettings;
}

// The account add-on's manager when that add-on is loaded: it refines the share's identifier
// generator, tunnel runner, request handler and WebRTC sender.
const addons::features::AccountFeatureManager* accountFeatures() {
  auto& settings = settings::SettingsGetter::getInstance();
  if (!settings.hasFeaturesSupport()) return nullptr;
  return dynamic_cast<const addons::features::AccountFeatureManager*>(
      &settings.getFeatureManager());
}

// The share's tunnel runner: the core runner, refined by the account add-on and then by the
// tunnels add-on when they are loaded. A tunnels configuration that cannot be used is reported
// and the share goes on with the runner from before.
std::unique_ptr<tunnel::TunnelRunner> makeTunnelRunner(
    std::uint64_t size, const std::optional<net::ProxyConfig>& proxyConfig) {
  tunnel::TunnelRunnerFactory factory = [](std::uint64_t fileSize,
                                           const std::optional<net::ProxyConfig>& proxy) {
    return std::make_unique<tunnel::TunnelRunner>(fileSize, proxy);
  };
  if (const auto* features = accountFeatures()) factory = features->getTunnelRunnerClass(factory);
  auto& settings = settings::SettingsGetter::getInstance();
  if (settings.hasTunnelsSupport()) {
    try {
      const auto create =
          settings.addonsManager().getAddonObjectAs<addons::tunnels::CreateTunnelRunnerProvider>(
              "Tunnels", "TunnelRunnerProvider");
      if (create && *create) factory = (*create)(std::nullopt)->getTunnelRunnerClass(factory);
    } catch (const std::exception& e) {
      kernel::getLogger("Core")->error("Tunnel configuration failed: {}", e.what());
      util::sendException(kernel::getLogger("Core"),
                          "Unable to create tunnel by your tunnel configuration.");
    }
  }
  return factory(size, proxyConfig);
}

struct ShareValues {
  std::string path;
  std::filesystem::path directory;
  std::string file;
  std::uint64_t size = 0;
  // False while a folder walk running beside the tunnel set-up has yet to set `size`; the
  // tunnel thread's handlers read `size` only once this is true.
  std::atomic<bool> sizeKnown{true};
  std::string uid;
  bool e2ee = false;
  bool cliMode = true;
};

// What the sharer is told when the tunnel drops while the share runs (relay restart, network
// failure) and when it is back. A tunnel that comes back under another port has a new link:
// it is announced, and the result file rewritten, instead of leaving the dead one out there.
// The handlers run on the tunnel thread; `args` and `share` outlive the tunnel.
tunnel::TunnelEvents makeTunnelEvents(const cli::Arguments& args, const ShareValues& share,
                                      const std::string& tunnelType) {
  tunnel::TunnelEvents events;
  events.lost = [](const std::string& reason) {
    util::flushPrint("Tunnel connection lost (" + reason + "); reconnecting...");
  };
  events.restored = [&args, &share, tunnelType](const std::string& url, bool changed) {
    if (!changed) {
      util::flushPrint("Tunnel connection restored; the link above still works.");
      return;
    }
    std::string link = url;
    if (link.empty() || link.back() != '/') link.push_back('/');
    link += share.uid;
    util::flushPrint(
        "Tunnel connection restored under a new address; the previous link no "
        "longer works. Please share this link instead:");
    util::flushPrint(link + "\n");
    if (args.json && share.sizeKnown.load(std::memory_order_acquire)) {
      util::JsonResultArgs jsonArgs{*args.json, share.path, false};
      if (auto writer = util::getJSONWriter(jsonArgs, share.size, link, tunnelType, share.e2ee)) {
        writer();
      }
    }
  };
  return events;
}

// Tells the sharer the link of a plain share (and writes the result file).
void announceShare(const cli::Arguments& args, const ShareValues& share, const std::string& link,
                   const std::string& tunnelType, bool withAuth) {
  util::flushPrint(
      "Please share the link below with the person you'd like to share the file with.");
  util::flushPrint(link + "\n");
  util::copy2Clipboard(link);
  if (withAuth) util::flushPrint("Authentication enabled - Username: " + args.authUser + "\n");
  util::flushPrint("Please keep the application running so the recipient can download the file.");
  util::flushPrint(share.cliMode ? "Press Ctrl+C to terminate the program when done.\n" : "");
  if (args.json) {
    util::JsonResultArgs jsonArgs{*args.json, share.path, false};
    if (auto writer = util::getJSONWriter(jsonArgs, share.size, link, tunnelType, share.e2ee)) {
      writer();
    }
  }
}

// The end of a pull upload: the result the server's threads recorded, published on success.
int finishPullUpload(const cli::Arguments& args, const ShareValues& share,
                     addons::upload::BaseUpload& upload, const std::string& tunnelType) {
  const auto result = upload.completedResult();
  if (result && result->success) {
    upload.publish(*result);
    if (args.json) {
      util::JsonResultArgs jsonArgs{*args.json, share.path, true};
      if (auto writer = util::getJSONWriter(jsonArgs, share.size, result->link.value_or(""),
                                            tunnelType, share.e2ee)) {
        writer();
      }
    }
    return 0;
  }
  const std::string message =
      result && result->message ? *result->message : std::string("Upload failed");
  util::flushPrint("Upload failed: " + message);
  util::sendException(kernel::getLogger("Core"), message);
  return 1;
}

// Opens the tunnel, announces the link and serves until the server stops. A Ctrl+C while
// serving ends the share normally; the tunnel scope closes the tunnel on every way out. With a
// pull `upload`, the service is told the link and the server serves it the item instead. A
// `preparation` still walking the item is waited for once the tunnel is up (it sets the size).
int serveThroughTunnel(const cli::Arguments& args,
                       const std::optional<net::ProxyConfig>& proxyConfig, ShareValues& share,
                       addons::upload::BaseUpload* upload = nullptr,
                       SharePreparation* preparation = nullptr) {
  const std::uint16_t port = util::getAvailablePort(args.port);

  const auto runnerOwner = makeTunnelRunner(share.size, proxyConfig);
  tunnel::TunnelRunner& runner = *runnerOwner;
  tunnel::TunnelScope scope(runner);

  const std::string tunnelType = runner.getTunnelType();
  if (tunnelType != "default") util::flushPrint("Using tunnel: " + tunnelType);
  if (auto info = runner.getProxyInfo()) {
    util::flushPrint("Establishing tunnel connection via proxy " + *info + "...\n");
  } else {
    util::flushPrint("Establishing tunnel connection...\n");
  }
  if (preparation != nullptr) share.sizeKnown.store(false);
  runner.setEvents(makeTunnelEvents(args, share, tunnelType));
  auto [domain, tunnelLink] = runner.start(port);
  if (preparation != nullptr) {
    share.size = preparation->wait();
    share.sizeKnown.store(true, std::memory_order_release);
  }
  std::string link = tunnelLink + share.uid;
  server::HandlerFactory uploadHandler;
  if (upload != nullptr) {
    const UploadAttempt attempt = doUpload(*upload, args, share.uid, link);
    if (const auto* abort = std::get_if<addons::upload::UploadAbortResult>(&attempt)) {
      return abort->exitCode;
    }
    const auto* result = std::get_if<addons::upload::UploadResult>(&attempt);
    if (result == nullptr || !result->success || !result->requestHandler) {
      const std::string message = attemptMessage(attempt, "Unknown error");
      util::flushPrint("Upload failed: " + message);
      util::sendException(kernel::getLogger("Core"),
                          result != nullptr && result->message ? message : "Upload failed");
      return 1;
    }
    uploadHandler = result->requestHandler;
  }
  if (share.e2ee && upload == nullptr) link += shareLinkFragment(settings::TRANSFER_CHUNK_SIZE());

  const bool withAuth = args.authPassword && !args.authPassword->empty();
  if (upload == nullptr) announceShare(args, share, link, tunnelType, withAuth);

  server::ServerParams params;
  params.handlerFactory = uploadHandler;
  params.port = port;
  params.directory = share.directory;
  params.file = share.file;
  params.uid = share.uid;
  params.domain = domain;
  params.maxDownloads = args.maxDownloads;
  params.timeout = std::chrono::seconds(args.timeout);
  if (withAuth) params.authUser = args.authUser;
  params.authPassword = args.authPassword;
  params.enableWebRTC = !args.forceRelay;
  params.peerEngineFactory = webrtc::makeWebRTCManagerFactory(args.forceRelay, share.cliMode);
  if (const auto* features = accountFeatures()) {
    params.handlerFactory = features->getDownloadHandlerClass(params.handlerFactory);
    params.peerEngineFactory =
        features->getWebRTCManagerClass(params.peerEngineFactory, args.forceRelay);
  }
  params.e2eeEnabled = share.e2ee;
  if (share.e2ee) params.encryptionEngineFactory = makeEncryptionEngineFactory();
  try {
    auto server = server::createServer(makeServerSettings(share.cliMode), std::move(params));
    // Returns once the delivered downloads' connections were closed by the tunnel, that is once
    // their recipients have everything, so leaving the tunnel's scope cuts no one short.
    server->start();
  } catch (const UserInterrupt&) {
    util::flushPrint(EXIT_ON_USER_REQUEST);
    return 0;
  }
  return upload != nullptr ? finishPullUpload(args, share, *upload, tunnelType) : 0;
}

// The upload loop: a strategy that needs the server serves through the tunnel; a push attempt
// that fails falls back to pull under a new identifier unless UPLOAD_NO_RETRY or --resume.
int runUploadLoop(const cli::Arguments& args, const std::optional<net::ProxyConfig>& proxyConfig,
                  ShareValues& share, std::unique_ptr<addons::upload::BaseUpload> upload,
                  kernel::UIDGenerator& generator) {
  while (upload) {
    if (upload->requireServer()) return serveThroughTunnel(args, proxyConfig, share, upload.get());
    const UploadAttempt attempt = doUpload(*upload, args, share.uid, std::nullopt);
    if (const auto* abort = std::get_if<addons::upload::UploadAbortResult>(&attempt)) {
      return abort->exitCode;
    }
    const auto* result = std::get_if<addons::upload::UploadResult>(&attempt);
    if (result != nullptr && result->success) {
      upload->publish(*result);
      if (args.json) {
        util::JsonResultArgs jsonArgs{*args.json, share.path, true};
        if (auto writer = util::getJSONWriter(jsonArgs, share.size, result->link.value_or(""),
                                              "default", share.e2ee)) {
          writer();
        }
      }
      return 0;
    }
    auto fallback = upload->createFallbackStrategy();
    if (fallback && kernel::envText("UPLOAD_NO_RETRY") != "True" && !args.resume) {
      share.uid = generator.generate();
      util::flushPrint("Retrying...\n");
      upload = std::move(fallback);
      continue;
    }
    util::sendException(kernel::getLogger("Core"), attemptMessage(attempt, "Upload failed"));
    return 1;
  }
  return 1;
}

}  // namespace

int processFileSharing(const cli::Arguments& args,
                       const std::optional<net::ProxyConfig>& proxyConfig) {
  auto& settings = settings::SettingsGetter::getInstance();
  const std::string path = args.file.value_or("");
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(path, ec)) {
    util::flushPrint("\"" + path + "\" does not exist!");
    return 1;
  }
  try {
    if (args.upload && !settings.hasUploadSupport()) {
      util::flushPrint("Error: Upload functionality requires Upload addon (addons/Upload)");
      return 1;
    }
    ShareValues share;
    share.path = path;
    share.cliMode = settings.isCLIMode();
    share.e2ee = args.e2ee;
    if (!share.cliMode) {
      util::flushPrint(
          "If a firewall notification appears, please allow the application to connect.\n");
    }
    // The one walk of a folder (every file) runs while the tunnel comes up; an item the user
    // may not read fails the share (silently, status 1) before a link is shown. A single file
    // is checked at once; the upload and the account's choice of tunnel server need the size
    // before the tunnel.
    SharePreparation preparation(path);
    const bool sizeFirst =
        args.upload || accountFeatures() != nullptr || !std::filesystem::is_directory(path, ec);
    if (sizeFirst) share.size = preparation.wait();
    std::tie(share.directory, share.file) = splitSharePath(path);
    if (std::filesystem::is_directory(path, ec)) {
      util::flushPrint(
          "📁 Sharing folder as ZIP - please keep folder contents unchanged during transfer\n");
    }
    kernel::UIDGeneratorFactory makeGenerator = [] {
      return std::make_unique<kernel::UIDGenerator>();
    };
    if (const auto* features = accountFeatures()) {
      makeGenerator = features->getUIDGeneratorClass(makeGenerator);
    }
    const auto generator = makeGenerator();
    share.uid = generator->generate();
    if (share.e2ee) util::flushPrint("🔐 End-to-end encryption enabled\n");
    if (args.upload) {
      if (!share.cliMode) util::flushPrint("You can stop the upload at any time and resume it later.\n");
      addons::upload::UploadHandlers handlers;
      try {
        handlers = addons::upload::accountUploadHandlers();
      } catch (const QbmError& e) {
        util::sendException(kernel::getLogger("Core"), e.what(), std::nullopt, "");
        return 1;
      }
      const std::string serial = settings.getFeatureManager().user().serialNumber;
      return runUploadLoop(args, proxyConfig, share,
                           addons::upload::createUploadStrategy(serial, std::nullopt, share.e2ee,
                                                                std::move(handlers)),
                           *generator);
    }
    return serveThroughTunnel(args, proxyConfig, share, nullptr,
                              sizeFirst ? nullptr : &preparation);
  } catch (const UserInterrupt&) {
    util::flushPrint(EXIT_ON_USER_REQUEST);
    return 0;
  }
}

}  // namespace qbm::app
