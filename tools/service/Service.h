#pragma once
// The service that `qbm-relay --data DIR` mounts on the relay's own host name: the web API the
// client calls (version, tunnel list, service key, account data, login and device binding,
// signed requests), its keys and its state.
//
// Threading: `serve` runs on the connection's strand of the relay's io threads and only reads and
// writes the connection; every handler runs on the service's worker pool, so a slow database never
// stalls the relay.
// A heartbeat thread keeps this relay listed while it runs. The storage is shared by all of
// them (it serialises). Owns the storage, the keys, the pool and the heartbeat thread; `stop`
// (or the destructor) joins them.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/service/HttpMessages.h"
#include "tools/service/Login.h"
#include "tools/service/Mailer.h"
#include "tools/service/RequestVerifier.h"
#include "tools/service/ServiceKeys.h"
#include "tools/service/Storage.h"
#include "tools/service/Uploads.h"

namespace CLI {
class App;
}

namespace qbm::service {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
// The relay's own answers for the paths the service does not serve.
using Fallback = std::function<HttpResponse(const HttpRequest&)>;

struct ServiceOptions {
  std::filesystem::path dataDirectory;  // empty: the service is off
  std::string database;                 // empty: SQLite in the data directory
  std::string clientVersion;            // answered by `version`
  std::string clientMinimum;            // oldest client version still accepted
  bool printClientEnvironment = false;
  bool rotateServiceKey = false;  // replace the signing key, keep the old one retired, exit
  std::string smtp;               // smtp[s]://host:port; empty: the development outbox
  std::string smtpFrom = "noreply@quillbeam.localhost";
  std::filesystem::path itemsDirectory;  // empty: DIR/items
  std::int64_t clockOffsetSeconds = 0;
  std::int64_t pullRate = 0;  // bytes per second of one pull fetch; 0: unlimited
  std::int64_t pushChunkSize = 0;  // 0: by the item's size
  std::string pushMethod = "POST";
  std::string uploadFaults;  // tests only
  unsigned workers = 4;
  std::chrono::seconds heartbeatInterval{10};
};

// --data, --database, --client-version, --client-minimum, --client-env, --rotate-service-key,
// --smtp, --smtp-from, --items, --clock-offset, --pull-rate, --push-chunk-size, --push-method,
// --upload-faults.
void addCommandLineOptions(CLI::App& app, ServiceOptions& options);

class Service {
 public:
  // Opens (or creates) the state and the keys. Raises on an unusable directory or database.
  explicit Service(ServiceOptions options);

  // Replaces the signing key (the old one stays retired, so devices that still encrypt to it
  // are told to fetch the new one). Running relays pick the new key up when restarted.
  static void rotateServiceKey(const ServiceOptions& options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const ServiceKeys& keys() const { return keys_; }
  Storage& storage() { return *storage_; }

  // The lines a client sets to use this system (one "NAME=value" per line).
  std::string clientEnvironment(const std::string& publicDomain,
                                const std::string& caCertificate) const;

  // How this relay is reached, for the links of stored items and its own pull fetches.
  void setPublicEndpoint(PublicEndpoint endpoint);

  // Lists this relay (host name, with ":port" unless 443) and keeps it listed until `stop`.
  void startHeartbeat(std::string publicDomain);
  void stop();

  // Serves one HTTP/1.1 connection of the relay's own host name.
  boost::asio::awaitable<void> serve(std::shared_ptr<TlsStream> stream, Fallback fallback);

  // One request → its answer; what the worker pool runs (public for tests).
  HttpResponse handle(const HttpRequest& request);

 private:
  boost::asio::awaitable<HttpResponse> handleOnWorker(HttpRequest request);
  boost::asio::awaitable<std::variant<HttpResponse, ItemBody>> openItemOnWorker(
      HttpRequest request);
  boost::asio::awaitable<std::variant<HttpResponse, std::unique_ptr<PushRequest>>>
  openPushOnWorker(HttpRequest header);
  // Reads a push request's body into `request` piece by piece; the answer to write, or none when
  // the connection broke or was reset on purpose.
  boost::asio::awaitable<std::optional<HttpResponse>> receivePush(
      std::shared_ptr<TlsStream> stream, boost::beast::flat_buffer& buffer,
      boost::beast::http::request_parser<boost::beast::http::empty_body>& head,
      std::unique_ptr<PushRequest> request);
  void heartbeatLoop(std::string publicDomain);
  std::int64_t now() const;

  ServiceOptions options_;
  std::unique_ptr<Storage> storage_;
  ServiceKeys keys_;
  RequestVerifier verifier_;
  std::unique_ptr<Mailer> mailer_;
  LoginService login_;
  Uploads uploads_;
  boost::asio::thread_pool pool_;
  std::mutex heartbeatMutex_;
  std::condition_variable heartbeatWake_;
  bool stopping_ = false;
  std::thread heartbeat_;
};

}  // namespace qbm::service
