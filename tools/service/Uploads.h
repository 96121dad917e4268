#pragma once
// Uploads and stored items: the announcement (`api/upload`), the finish (`api/upload/end`), the
// verification poll (`api/upload/valid`), the service's own fetch of a pull upload, the retention
// sweeper, and the item's link (`/u/<uid>`: page, `/download` with Range, `/status`,
// `/settings`).
//
// A pull upload is fetched only from `https://<port>.<own domain>/<uid>`, through this relay,
// presenting the pull key that the announcement handed to the sharer (the sharer's server
// reacts to nothing else). A push upload's chunks and commit are PushUploads' (their links come
// with the announcement); an encrypted push item's page embeds its encryption data. Item bytes
// live in the items directory under a random name; the announced file name is data in the
// database, never a path.
//
// Threading: `handle`, `openPush` and `openItemDownload` run on the service's worker pool; one
// fetch thread
// per pull upload (capped); `sweep` on the heartbeat thread. `stop` (or the destructor) cancels
// and joins the fetches. Shared state is the storage (which serialises) and the fetch list
// under `mutex_`.

#include <atomic>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "kernel/UniqueFd.h"
#include "tools/service/HttpMessages.h"
#include "tools/service/PushUploads.h"
#include "tools/service/RequestVerifier.h"
#include "tools/service/Storage.h"

namespace qbm::service {

struct UploadOptions {
  std::filesystem::path itemsDirectory;
  std::int64_t maxItemSize = std::int64_t{64} << 30;
  unsigned maxFetches = 8;            // pull fetches running at once, all accounts
  unsigned maxFetchesPerAccount = 2;  // pull fetches one account may have running
  // How long a fetch keeps trying to reach the sharer before the first byte, and after a break.
  std::chrono::seconds fetchPatience{60};
  std::int64_t fetchRate = 0;  // bytes per second of one fetch; 0: as fast as it comes
  PushOptions push;
};

// Where this relay is reached: its public host name (with ":port" unless 443) and the address
// its own fetches connect to.
struct PublicEndpoint {
  std::string publicDomain;
  std::string connectHost = "127.0.0.1";
  std::uint16_t port = 443;
  std::string caFile;  // empty: the system's trust store
};

// The name of a retention label's period in seconds, or none for an unknown label.
std::optional<std::int64_t> retentionSeconds(std::string_view label);
// A file name that may be stored as data: 1..255 bytes, valid UTF-8, no control characters, no
// "/" or "\\", not "." or "..".
bool isStorableFileName(std::string_view name);
// A share identifier: 1..64 of [A-Za-z0-9._-], not starting with "." .
bool isShareIdentifier(std::string_view uid);
// "until=" form of a Unix time (UTC): %Y_%m_%d-%H_%M.
std::string untilText(std::int64_t unixSeconds);

// An item download answered from its file: the header, then `length` bytes from `offset`.
struct ItemBody {
  boost::beast::http::response<boost::beast::http::empty_body> head;
  kernel::UniqueFd file;  // not open for HEAD
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class Uploads {
 public:
  using Clock = std::function<std::int64_t()>;
  Uploads(Storage& storage, const RequestVerifier& verifier, UploadOptions options, Clock clock);
  ~Uploads();
  Uploads(const Uploads&) = delete;
  Uploads& operator=(const Uploads&) = delete;

  void setEndpoint(PublicEndpoint endpoint);

  // The answer for the upload API and the item pages; none for other paths.
  std::optional<HttpResponse> handle(const HttpRequest& request);
  // POST or PUT to a push upload's chunk or commit link: its body is read by the caller, piece
  // by piece, into the PushRequest that `openPush` answers (on the worker pool).
  static bool isPushRequest(const HttpRequest& header);
  std::variant<HttpResponse, std::unique_ptr<PushRequest>> openPush(const HttpRequest& header);
  // GET or HEAD of "/u/<uid>/download".
  static bool isItemDownload(const HttpRequest& request);
  std::variant<HttpResponse, ItemBody> openItemDownload(const HttpRequest& request);

  // Deletes the bytes of expired items (their rows stay, so their links answer "expired").
  void sweep();
  void stop();

 private:
  struct Fetch {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  HttpResponse announce(const HttpRequest& request, const VerifiedDevice& device);
  HttpResponse finish(const HttpRequest& request, const VerifiedDevice& device);
  HttpResponse validate(const HttpRequest& request);
  std::optional<HttpResponse> itemRoute(const HttpRequest& request, std::string_view rest);
  void startFetch(const StoredItem& item);
  void runFetch(StoredItem item);
  // Fetches the share's bytes into `part` (resuming after breaks); true when all arrived.
  bool fetchBytes(const StoredItem& item, const std::filesystem::path& part, std::string& why);
  void reportToSharer(const StoredItem& item, const std::string& message);
  void reapFetches();
  std::string itemLink(const StoredItem& item) const;
  std::string publicDomain() const;
  // "https://<port>.<own domain>/<uid>": the only place a pull fetch may go.
  bool isOwnShareLink(std::string_view link, std::string_view uid) const;
  std::filesystem::path blobPath(const StoredItem& item) const;
  // The encryption data (JSON) of an encrypted push item; empty for any other item.
  std::string encryptionOf(const StoredItem& item) const;

  Storage& storage_;
  const RequestVerifier& verifier_;
  UploadOptions options_;
  Clock clock_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;
  PublicEndpoint endpoint_;   // guarded by mutex_
  std::list<Fetch> fetches_;  // guarded by mutex_
  PushUploads push_;
};

}  // namespace qbm::service
