#pragma once
// Push uploads: the client sends the item in chunks to links that the announcement names, then
// commits them. Each upload has one capability, a random token in the path of its chunk and
// commit links (`/api/upload/push/<uid>/<token>/chunk` and `.../commit`), compared in constant
// time and bound to the item (and so to its account).
//
// A chunk arrives as multipart/form-data (POST, a part "file" and the form fields) or as the raw
// body of a PUT with X-Upload-* headers. Its bytes go to a file in the upload's chunk directory as
// they arrive, with their CRC-32C; a chunk is kept only when its size, index and checksum are
// right, and a chunk index holds one content: a resend of the same bytes is answered as stored, a
// different content refused. The commit checks that every chunk is there, that the receipts and
// sizes agree and (for an encrypted item) the tags, nonce base and commitment; then the chunks
// are joined into the item's file and the item is stored.
//
// Threading: `open` and the PushRequest it answers run on the service's worker pool (a request's
// calls one after another); commits of one upload are serialised under `mutex_`.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tools/service/HttpMessages.h"
#include "tools/service/Storage.h"

namespace qbm::service {

struct PushOptions {
  std::int64_t chunkSize = 0;  // 0: by the item's size (see pushChunkSize)
  std::string method = "POST";
  unsigned maxPendingPerAccount = 8;  // push uploads one account may have announced, not committed
  unsigned maxChunksPerUpload = 16;    // chunk requests of one upload being received at once
  unsigned maxChunks = 64;             // chunk requests being received at once, all uploads
  std::string faults;                 // tests only: see UploadFaults
};

// The chunk size the service names for an item of `size` bytes: 4 MiB up to 500 MiB, then
// doubling per size step up to 256 MiB above 512 GiB, lowered to the size for a smaller item.
std::int64_t pushChunkSize(std::int64_t size);

// Faults a test asks the chunk endpoints to inject: comma-separated `<kind>:<index>:<times>`, kind
// "502" (answer 502 without storing), "reset" (store, then reset the connection instead of
// answering) or "badsum" (store, then answer with a wrong checksum); the first <times> requests
// for chunk <index> (1-based) of any upload get the fault.
class UploadFaults {
 public:
  enum class Kind { BadGateway, Reset, BadChecksum };
  // Raises std::invalid_argument for a malformed list.
  explicit UploadFaults(std::string_view list);
  // True (and counted) when a request for chunk `index` gets the fault `kind`.
  bool take(Kind kind, std::int64_t index);

 private:
  std::mutex mutex_;
  std::map<std::pair<Kind, std::int64_t>, std::int64_t> left_;  // guarded by mutex_
};

// The answer of a push request, or an instruction to reset the connection instead.
struct PushAnswer {
  HttpResponse response;
  bool resetConnection = false;
};

// One chunk or commit request whose body is being received.
class PushRequest {
 public:
  virtual ~PushRequest() = default;
  // Takes the next bytes of the body; false when the request is refused (see `refusal`), after
  // which the rest of the body is not read.
  virtual bool consume(std::string_view bytes) = 0;
  // The answer once the whole body arrived.
  virtual PushAnswer finish() = 0;
  const HttpResponse& refusal() const { return refusal_; }
  bool refused() const { return refused_; }

 protected:
  // The first refusal stands; the body is not read further, so the connection closes after it.
  bool refuse(HttpResponse response) {
    if (!refused_) {
      refusal_ = std::move(response);
      refusal_.keep_alive(false);
      refused_ = true;
    }
    return false;
  }

 private:
  HttpResponse refusal_;
  bool refused_ = false;
};

class PushUploads {
 public:
  using Clock = std::function<std::int64_t()>;
  using LinkOf = std::function<std::string(const StoredItem&)>;
  PushUploads(Storage& storage, std::filesystem::path itemsDirectory, PushOptions options,
              Clock clock, LinkOf linkOf);

  static bool isPushPath(std::string_view path);

  // Push uploads the account has announced and not committed.
  bool accountAtLimit(std::string_view serialNumber);
  // Records the plan of a newly announced item (its capability is `item.pullKey`).
  PushPlanRecord begin(const StoredItem& item, bool encrypted);
  // The announcement reply's push members: chunk size and count, method, chunk and commit links.
  nlohmann::ordered_json describe(const StoredItem& item, const PushPlanRecord& plan,
                                  const std::string& publicDomain) const;
  // A request to a chunk or commit link, from its header: refused, or ready for its body.
  std::variant<HttpResponse, std::unique_ptr<PushRequest>> open(const HttpRequest& header);
  // Deletes the chunks an upload left (expired before its commit).
  void removeChunks(const StoredItem& item) const;

  // Used by the requests.
  enum class Kept { Stored, AlreadyStored, OtherContent };
  Kept keepChunk(const StoredItem& item, std::int64_t index, const std::filesystem::path& received,
                 std::int64_t size, std::uint32_t crc);
  std::filesystem::path chunkDirectory(const StoredItem& item) const;
  PushAnswer commit(const HttpRequest& header, const StoredItem& item, const PushPlanRecord& plan,
                    const nlohmann::ordered_json& body);
  UploadFaults* faults() { return faults_.get(); }
  // A place for one more chunk request of `uid` being received; false when all are taken.
  bool admitChunk(const std::string& uid);
  void releaseChunk(const std::string& uid);

 private:
  // Joins the chunks into the item's file; false (and nothing left) when that failed.
  bool assemble(const StoredItem& item, const std::vector<PushChunkRecord>& chunks);

  Storage& storage_;
  std::filesystem::path itemsDirectory_;
  PushOptions options_;
  Clock clock_;
  LinkOf linkOf_;
  std::unique_ptr<UploadFaults> faults_;
  std::mutex mutex_;
  std::set<std::string> committing_;          // guarded by mutex_
  std::map<std::string, unsigned> receiving_;  // chunk requests per upload, guarded by mutex_
  unsigned receivingTotal_ = 0;                // guarded by mutex_
};

}  // namespace qbm::service
