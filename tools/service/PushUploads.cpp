/*
 * Receives items pushed in chunks over HTTP at /api/upload/push/<uid>/<token>/<chunk|commit> and
 * joins the chunks into the item's blob. PushUploads::open checks the path, the capability token,
 * the method, the item's state and a chunk's announced length. It then returns either an immediate
 * error answer or a PushRequest, which is fed body bytes through consume and ended with finish. A
 * ChunkRequest streams its body into a temporary file while computing a CRC-32C, then checks the
 * upload's fields; keepChunk hard-links the file under its index and records it in storage. A
 * CommitRequest gathers a JSON body for commit, which requires every chunk and its echoed receipt,
 * checks optional e2ee data, assembles the blob and marks the item stored.
 */
#include "tools/service/PushUploads.h"

#include <fcntl.h>
#include <isa-l/crc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "e2ee/Bytes.h"
#include "kernel/BoundedJson.h"
#include "kernel/Logging.h"
#include "kernel/PercentDecoding.h"
#include "kernel/UniqueFd.h"
#include "tools/service/Multipart.h"
#include "tools/service/ServiceCrypto.h"

namespace qbm::service {

namespace http = boost::beast::http;
using Json = nlohmann::ordered_json;

namespace {

// open strips this prefix and expects <uid>/<token>/<chunk|commit> after it.
constexpr std::string_view kPushPrefix = "/api/upload/push/";
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kMinChunk = kMiB;
// pushChunkSize clamps every table choice into this range before shrinking it to a small item's
// size.
constexpr std::int64_t kMaxChunk = 256 * kMiB;
// Room around a chunk in a multipart body: boundaries, part headers and the form fields.
constexpr std::uint64_t kMultipartOverhead = 64 * 1024;
// The commit body limit grows with the chunk count because uploadResponses and e2ee.tags each hold
// one entry per chunk. For example, 10 chunks allow 65536 + 5120 = 70656 bytes.
constexpr std::size_t kCommitBase = 64 * 1024;
constexpr std::size_t kCommitPerChunk = 512;
// Maximum JSON nesting depth accepted in a commit body.
constexpr std::size_t kMaxCommitDepth = 8;
// The exact byte lengths that encryptionOf requires after Base64-decoding a tag, a nonce base and
// a commitment.
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kNonceBaseBytes = 12;
constexpr std::size_t kCommitmentBytes = 32;

kernel::Logger logger() { return kernel::getLogger("service"); }

// The optimal chunk sizes the client uses for an item: (largest item size, chunk size).
constexpr std::array<std::pair<std::int64_t, std::int64_t>, 7> kChunkTable{{
    {100 * kMiB, 4 * kMiB},
    {500 * kMiB, 4 * kMiB},
    {2048 * kMiB, 8 * kMiB},
    {8192 * kMiB, 16 * kMiB},
    {32768 * kMiB, 32 * kMiB},
    {131072 * kMiB, 64 * kMiB},
    {524288 * kMiB, 128 * kMiB},
}};

// A JSON member that is a whole number, or a text holding one.
std::optional<std::int64_t> wholeNumberIn(const Json& value) {
  // Negative integers, floating-point numbers and other JSON types give nullopt. A string counts
  // only if wholeNumber accepts its text.
  if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
  if (value.is_string()) return wholeNumber(value.get<std::string>());
  return std::nullopt;
}

// Accepts only values that fit in 32 bits: "4294967295" is accepted, while "4294967296" gives
// nullopt and the chunk is refused.
std::optional<std::uint32_t> checksumOf(std::string_view text) {
  const auto value = wholeNumber(text);
  if (!value || *value > 0xFFFFFFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// One step of CRC-32C over bytes. The caller supplies the running state, seeded with all ones in
// ChunkRequest and inverted in finish. The cast is needed only because the ISA-L signature takes a
// non-const pointer.
std::uint32_t crcUpdate(std::uint32_t state, std::string_view bytes) {
  return ::crc32_iscsi(reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())),
                       static_cast<int>(bytes.size()), state);
}

HttpResponse failure(const HttpRequest& request, HttpStatus status, std::string message) {
  return jsonFailure(request, status, std::move(message));
}

// Loops over short writes and retries a write interrupted by a signal. Any other error makes the
// whole write fail.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads a in 256 KiB blocks and reads exactly as many bytes from b before comparing them. Once a
// reaches its end, b must be at its end too. A failed open (including a symlink, refused by
// O_NOFOLLOW), a failed read or an early end of b counts as different content.
bool sameContent(const std::filesystem::path& a, const std::filesystem::path& b) {
  kernel::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  kernel::UniqueFd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fa || !fb) return false;
  std::vector<char> x(256 * 1024);
  std::vector<char> y(x.size());
  for (;;) {
    const ssize_t n = ::read(fa.get(), x.data(), x.size());
    if (n < 0) return false;
    std::size_t got = 0;
    while (got < static_cast<std::size_t>(n)) {
      const ssize_t m = ::read(fb.get(), y.data() + got, static_cast<std::size_t>(n) - got);
      if (m <= 0) return false;
      got += static_cast<std::size_t>(m);
    }
    if (n == 0) return ::read(fb.get(), y.data(), 1) == 0;
    if (std::memcmp(x.data(), y.data(), got) != 0) return false;
  }
}

// Chunk indexes run from 1. Every chunk but the last has the full chunk size, and the last gets
// the remainder. For example, 10 MiB in 4 MiB chunks gives 3 chunks: chunks 1 and 2 hold 4 MiB,
// and chunk 3 holds 10 − 2×4 = 2 MiB. A zero-byte item has one chunk of 0 bytes.
std::int64_t expectedChunkSize(const StoredItem& item, const PushPlanRecord& plan,
                               std::int64_t index) {
  if (index < plan.totalChunks) return plan.chunkSize;
  return item.size - (plan.totalChunks - 1) * plan.chunkSize;
}

// A missing field reads as an empty string, which wholeNumber and the identity comparisons then
// refuse.
std::string contextFrom(const std::map<std::string, std::string>& fields, std::string_view key) {
  const auto it = fields.find(std::string(key));
  return it == fields.end() ? std::string() : it->second;
}

// One chunk being received: to a new file in the upload's chunk directory, with its CRC-32C.
class ChunkRequest final : public PushRequest {
 public:
  // PushUploads::open calls admitChunk before constructing this object, and the destructor gives
  // that slot back.
  ChunkRequest(PushUploads& owner, HttpRequest header, StoredItem item, PushPlanRecord plan)
      : owner_(owner), header_(std::move(header)), item_(std::move(item)), plan_(std::move(plan)) {}

  // The temporary file is always removed. After a successful keepChunk the hard link under the
  // chunk's index still holds the data. The admission slot is released even when open() refused
  // the request.
  ~ChunkRequest() override {
    std::error_code ec;
    if (!received_.empty()) std::filesystem::remove(received_, ec);
    owner_.releaseChunk(item_.uid);
  }

  // The random name and O_EXCL give each request a file of its own, so two requests for the same
  // index never write into one file. A PUT takes its index from a header at once. A POST gets a
  // multipart reader whose callbacks check the file part and pass its bytes to take.
  bool open() {
    std::filesystem::create_directories(owner_.chunkDirectory(item_));
    received_ = owner_.chunkDirectory(item_) / ("in-" + randomHex(12) + ".part");
    file_ = kernel::UniqueFd(::open(received_.c_str(),
                                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file_) {
      // The file was never created, so the destructor must not remove anything at this path.
      received_.clear();
      return refuse(failure(header_, http::status::internal_server_error,
                            "The service cannot store the chunk"));
    }
    if (header_.method() == http::verb::put) {
      const auto index = wholeNumber(headerValue(header_, "X-Upload-Chunk-Index"));
      if (!index || !indexValid(*index)) return refuseIndex();
      index_ = *index;
      return true;
    }
    const auto boundary = multipartBoundary(headerValue(header_, "Content-Type"));
    if (!boundary) {
      return refuse(failure(header_, http::status::bad_request,
                            "A POSTed chunk must be multipart/form-data"));
    }
    multipart_.emplace(
        *boundary,
        [this](const MultipartReader::FilePart& part) {
          // Only the first part named "file" is accepted; returning false stops the reader, and
          // consume then answers with a malformed-body error.
          if (part.name != "file" || fileParts_++ > 0) return false;
          // The part's file name is the chunk's index: a wrong one is refused before its bytes.
          const auto index = wholeNumber(part.fileName);
          if (index && !indexValid(*index)) {
            refuseIndex();
            return false;
          }
          // A file name that is not a number leaves index_ at 0, so the index is checked only
          // against the chunkIndex field in finish.
          if (index) index_ = *index;
          return true;
        },
        [this](std::string_view bytes) { return take(bytes); });
    return true;
  }

  // A PUT body goes straight to take. A multipart body is also counted whole against the chunk
  // size plus kMultipartOverhead, which bounds its headers and form fields as well as the file
  // bytes.
  bool consume(std::string_view bytes) override {
    if (!multipart_) return take(bytes);
    bodyBytes_ += bytes.size();
    if (bodyBytes_ > static_cast<std::uint64_t>(plan_.chunkSize) + kMultipartOverhead) {
      return refuse(failure(header_, http::status::payload_too_large,
                            "The chunk is larger than the chunk size (" +
                                std::to_string(plan_.chunkSize) + " bytes)"));
    }
    if (multipart_->feed(bytes)) return true;
    // The callback has already stored a more specific refusal (a bad index or an oversized chunk),
    // which takes precedence.
    if (refused()) return false;  // refused by a callback
    return refuse(failure(header_, http::status::bad_request,
                          "The multipart body is malformed: " + multipart_->error()));
  }

  // Runs the checks in order: the fields, the index, the upload's identity, the context, the byte
  // count and the CRC. Only then does it sync the file and hand it to keepChunk, so a refused
  // chunk is never recorded.
  PushAnswer finish() override {
    auto refused = [this](HttpStatus status, std::string message) {
      return PushAnswer{failure(header_, status, std::move(message))};
    };
    std::map<std::string, std::string> fields;
    if (multipart_) {
      if (!multipart_->complete()) {
        return refused(http::status::bad_request, "The multipart body ended early");
      }
      if (fileParts_ == 0) return refused(http::status::bad_request, "No part named file");
      fields = multipart_->fields();
    } else {
      // A PUT carries in headers the same fields that a POST sends as form fields.
      fields = {{"uid", headerValue(header_, "X-Upload-UID")},
                {"size", headerValue(header_, "X-Upload-Size")},
                {"serialNumber", headerValue(header_, "X-Upload-Serial")},
                {"chunkIndex", headerValue(header_, "X-Upload-Chunk-Index")},
                {"totalChunks", headerValue(header_, "X-Upload-Total-Chunks")},
                {"checksum", headerValue(header_, "X-Upload-Checksum")},
                {"context", headerValue(header_, "X-Upload-Context")}};
    }
    const auto index = wholeNumber(contextFrom(fields, "chunkIndex"));
    // An index already learned from the file name must equal the chunkIndex field. A PUT reads
    // both from the same header.
    if (!index || !indexValid(*index) || (index_ != 0 && *index != index_)) {
      return refused(http::status::bad_request, indexMessage());
    }
    const auto total = wholeNumber(contextFrom(fields, "totalChunks"));
    const auto size = wholeNumber(contextFrom(fields, "size"));
    if (contextFrom(fields, "uid") != item_.uid ||
        contextFrom(fields, "serialNumber") != item_.serialNumber || !size ||
        *size != item_.size || !total || *total != plan_.totalChunks) {
      return refused(http::status::bad_request,
                     "The chunk's uid, serialNumber, size or totalChunks is not this upload's");
    }
    const std::string context = contextFrom(fields, "context");
    // An empty or missing context skips this check; a given one is compared in constant time.
    if (!context.empty() && !constantTimeEquals(context, item_.context)) {
      return refused(http::status::bad_request, "The upload context does not match");
    }
    const std::int64_t expected = expectedChunkSize(item_, plan_, *index);
    // For example, in a 10 MiB upload with 4 MiB chunks, chunk 3 must have received exactly
    // 2097152 bytes.
    if (static_cast<std::int64_t>(bytes_) != expected) {
      return refused(http::status::bad_request, "Chunk " + std::to_string(*index) + " has " +
                                                    std::to_string(bytes_) + " bytes; " +
                                                    std::to_string(expected) + " expected");
    }
    const auto sent = checksumOf(contextFrom(fields, "checksum"));
    if (!sent) {
      return refused(http::status::bad_request,
                     "checksum must be the chunk's CRC-32C as an unsigned decimal number");
    }
    // The final inversion completes CRC-32C, whose state began as all ones.
    const std::uint32_t crc = ~crc_;
    if (*sent != crc) {
      return refused(http::status::bad_request,
                     "Checksum mismatch for chunk " + std::to_string(*index));
    }
    // Each take consumes one of the configured repetitions for this kind and index; faults is null
    // unless faults were configured.
    UploadFaults* faults = owner_.faults();
    if (faults != nullptr && faults->take(UploadFaults::Kind::BadGateway, *index)) {
      return refused(http::status::bad_gateway, "Bad gateway (a fault injected for tests)");
    }
    // The data is flushed to disk before it is linked and recorded, so a stored record never
    // points to unwritten bytes.
    if (::fsync(file_.get()) != 0) {
      return refused(http::status::internal_server_error, "The service cannot store the chunk");
    }
    file_.reset();
    const auto kept = owner_.keepChunk(item_, *index, received_, expected, crc);
    if (kept == PushUploads::Kept::OtherContent) {
      return refused(http::status::conflict, "Chunk " + std::to_string(*index) +
                                                 " was stored already with other content");
    }
    PushAnswer answer;
    std::uint32_t echoed = crc;
    // A Reset fault keeps the chunk but drops the answer's connection. A BadChecksum fault echoes
    // a CRC one higher, which commit's receipt check would then refuse until the chunk is sent
    // again.
    if (faults != nullptr && faults->take(UploadFaults::Kind::Reset, *index)) {
      answer.resetConnection = true;
    } else if (faults != nullptr && faults->take(UploadFaults::Kind::BadChecksum, *index)) {
      echoed = crc + 1;
    }
    // The echoed checksum is what commit later expects back, per chunk, in uploadResponses.
    answer.response = jsonReply(header_, http::status::ok,
                                Json{{"success", true},
                                     {"message", kept == PushUploads::Kept::Stored
                                                     ? "Chunk stored"
                                                     : "Chunk already stored"},
                                     {"checksum", std::to_string(echoed)},
                                     {"chunkIndex", *index},
                                     {"context", item_.context}});
    return answer;
  }

 private:
  // Valid indexes run from 1 to totalChunks inclusive.
  bool indexValid(std::int64_t index) const { return index >= 1 && index <= plan_.totalChunks; }
  std::string indexMessage() const {
    return "chunkIndex must be 1 to " + std::to_string(plan_.totalChunks);
  }
  bool refuseIndex() { return refuse(failure(header_, http::status::bad_request, indexMessage())); }

  // The size limit is checked before any byte is written, so the file never grows past chunkSize.
  // bytes_ counts only bytes that were written.
  bool take(std::string_view bytes) {
    if (bytes_ + bytes.size() > static_cast<std::uint64_t>(plan_.chunkSize)) {
      return refuse(failure(header_, http::status::payload_too_large,
                            "The chunk is larger than the chunk size (" +
                                std::to_string(plan_.chunkSize) + " bytes)"));
    }
    crc_ = crcUpdate(crc_, bytes);
    if (!writeAll(file_.get(), bytes)) {
      return refuse(failure(header_, http::status::internal_server_error,
                            "The service cannot store the chunk"));
    }
    bytes_ += bytes.size();
    return true;
  }

  PushUploads& owner_;
  HttpRequest header_;
  StoredItem item_;
  PushPlanRecord plan_;
  std::filesystem::path received_;
  kernel::UniqueFd file_;
  std::optional<MultipartReader> multipart_;
  int fileParts_ = 0;
  std::uint64_t bodyBytes_ = 0;
  std::uint64_t bytes_ = 0;
  // CRC-32C state, seeded with all ones.
  std::uint32_t crc_ = 0xFFFFFFFFu;
  std::int64_t index_ = 0;  // 0: not known yet
};

// The commit's JSON body, gathered up to a limit that grows with the number of chunks.
class CommitRequest final : public PushRequest {
 public:
  // limit_ reads plan_, which is declared before it and so is already initialised here.
  CommitRequest(PushUploads& owner, HttpRequest header, StoredItem item, PushPlanRecord plan)
      : owner_(owner),
        header_(std::move(header)),
        item_(std::move(item)),
        plan_(std::move(plan)),
        limit_(kCommitBase + kCommitPerChunk * static_cast<std::size_t>(plan_.totalChunks)) {}

  // Refuses as soon as the gathered body would pass limit_, before it is buffered.
  bool consume(std::string_view bytes) override {
    if (body_.size() + bytes.size() > limit_) {
      return refuse(failure(header_, http::status::payload_too_large, "Request body too large"));
    }
    body_.append(bytes);
    return true;
  }

  // The body is parsed under the same size limit and depth limit. A discarded parse or a value
  // that is not an object is answered with 400 before commit runs.
  PushAnswer finish() override {
    const auto body = kernel::parseBoundedJsonOrDiscarded<Json>(
        body_, kernel::JsonLimits{limit_, kMaxCommitDepth});
    if (body.is_discarded() || !body.is_object()) {
      return {failure(header_, http::status::bad_request, "The commit body is not a JSON object")};
    }
    return owner_.commit(header_, item_, plan_, body);
  }

 private:
  PushUploads& owner_;
  HttpRequest header_;
  StoredItem item_;
  PushPlanRecord plan_;
  std::size_t limit_;
  std::string body_;
};

// The encryption data of a commit, checked against the upload; its stored form on success.
std::variant<std::string, Json> encryptionOf(const Json& e2ee, const StoredItem& item,
                                              const PushPlanRecord& plan) {
  // Returns a message string on the first failed check, or the JSON to store. The nonce base and
  // commitment must decode to their exact lengths. The chunk size, file size and name must equal
  // the upload's. There must be one 16-byte tag per chunk. Tag indexes here run from 0, while
  // chunk indexes elsewhere run from 1.
  if (!e2ee.is_object()) return std::string("e2ee must be an object");
  // A decode that throws, a value that is not a string, or a wrong decoded length all give
  // nullopt.
  auto bytesOf = [](const Json& value, std::size_t length) -> std::optional<e2ee::Bytes> {
    if (!value.is_string()) return std::nullopt;
    try {
      auto bytes = e2ee::base64Decode(value.get<std::string>());
      if (bytes.size() != length) return std::nullopt;
      return bytes;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  if (!e2ee.contains("nonceBase") || !bytesOf(e2ee["nonceBase"], kNonceBaseBytes)) {
    return std::string("e2ee.nonceBase must be Base64 of 12 bytes");
  }
  if (!e2ee.contains("commitment") || !bytesOf(e2ee["commitment"], kCommitmentBytes)) {
    return std::string("e2ee.commitment must be Base64 of 32 bytes");
  }
  if (!e2ee.contains("chunkSize") || wholeNumberIn(e2ee["chunkSize"]) != plan.chunkSize ||
      !e2ee.contains("filesize") || wholeNumberIn(e2ee["filesize"]) != item.size ||
      !e2ee.contains("filename") || e2ee["filename"] != item.fileName) {
    return std::string("e2ee.chunkSize, filesize and filename must be the upload's");
  }
  // A missing tags member becomes null, which fails the array check.
  const Json& tags = e2ee.contains("tags") ? e2ee["tags"] : Json();
  if (!tags.is_array() || tags.size() != static_cast<std::size_t>(plan.totalChunks)) {
    return "e2ee.tags must hold one tag per chunk (" + std::to_string(plan.totalChunks) + ")";
  }
  // Slots start null, so a filled slot reveals a repeated index. Because the tag count equals
  // totalChunks, unique indexes below totalChunks fill every slot. For example, with 3 chunks the
  // indexes {0, 2, 2} are refused at the second 2.
  std::vector<Json> ordered(tags.size());
  for (const auto& entry : tags) {
    const bool numbered = entry.is_object() && entry.contains("chunkIndex") &&
                          entry["chunkIndex"].is_number_integer();
    // wholeNumberIn refuses negative indexes, so together with the bound only 0 to totalChunks − 1
    // pass.
    const auto index = numbered ? wholeNumberIn(entry["chunkIndex"]) : std::nullopt;
    if (!index ||
        *index >= plan.totalChunks || !ordered[static_cast<std::size_t>(*index)].is_null()) {
      return std::string("e2ee.tags must have the chunk indexes 0 to ") +
             std::to_string(plan.totalChunks - 1) + ", each once";
    }
    if (!entry.contains("tag") || !bytesOf(entry["tag"], kTagBytes)) {
      return std::string("each e2ee tag must be Base64 of 16 bytes");
    }
    ordered[static_cast<std::size_t>(*index)] =
        Json{{"chunkIndex", *index}, {"tag", entry["tag"]}};
  }
  // The stored form uses the upload's own name, size and chunk size and orders the tags by index.
  // An identical repeated commit therefore dumps the same text, which commit compares against the
  // recorded e2ee.
  return Json{{"manifest",
               Json{{"filename", item.fileName},
                    {"filesize", item.size},
                    {"chunkSize", plan.chunkSize}}},
              {"tags", ordered},
              {"nonceBase", e2ee["nonceBase"]},
              {"commitment", e2ee["commitment"]}};
}

}  // namespace

// Takes the chunk size of the first table row whose bound is at least size. Larger items fall back
// to 256 MiB. For example, 50 MiB gives 4 MiB, and 3 MiB first gives 4 MiB and is then shrunk to 3
// MiB. Size 0 keeps 4 MiB.
std::int64_t pushChunkSize(std::int64_t size) {
  std::int64_t chunk = kMaxChunk;
  for (const auto& [upTo, chosen] : kChunkTable) {
    if (size <= upTo) {
      chunk = chosen;
      break;
    }
  }
  chunk = std::clamp(chunk, kMinChunk, kMaxChunk);
  if (size > 0 && size < chunk) chunk = size;
  return chunk;
}

// Parses a comma-separated list of <kind>:<index>:<times>, such as "502:3:2,reset:1:1". The same
// kind and index given twice add their times together. A malformed entry throws
// std::invalid_argument naming it.
UploadFaults::UploadFaults(std::string_view list) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const auto first = item.find(':');
    const auto second = first == std::string_view::npos ? first : item.find(':', first + 1);
    if (second == std::string_view::npos) {
      throw std::invalid_argument("--upload-faults: expected <kind>:<index>:<times>, not '" +
                                  std::string(item) + "'");
    }
    const std::string_view kind = item.substr(0, first);
    const auto index = wholeNumber(item.substr(first + 1, second - first - 1));
    const auto times = wholeNumber(item.substr(second + 1));
    Kind parsed{};
    if (kind == "502") {
      parsed = Kind::BadGateway;
    } else if (kind == "reset") {
      parsed = Kind::Reset;
    } else if (kind == "badsum") {
      parsed = Kind::BadChecksum;
    } else {
      throw std::invalid_argument("--upload-faults: the kinds are 502, reset and badsum, not '" +
                                  std::string(kind) + "'");
    }
    if (!index || *index < 1 || !times) {
      throw std::invalid_argument("--upload-faults: index (from 1) and times must be numbers in '" +
                                  std::string(item) + "'");
    }
    left_[{parsed, *index}] += *times;
  }
}

// Decrements under the lock, so concurrent chunk requests consume each configured repetition only
// once.
bool UploadFaults::take(Kind kind, std::int64_t index) {
  std::lock_guard lock(mutex_);
  const auto it = left_.find({kind, index});
  if (it == left_.end() || it->second == 0) return false;
  --it->second;
  return true;
}

// faults_ stays empty when no fault list is configured.
PushUploads::PushUploads(Storage& storage, std::filesystem::path itemsDirectory,
                         PushOptions options, Clock clock, LinkOf linkOf)
    : storage_(storage),
      itemsDirectory_(std::move(itemsDirectory)),
      options_(std::move(options)),
      clock_(std::move(clock)),
      linkOf_(std::move(linkOf)) {
  if (options_.method != "POST" && options_.method != "PUT") {
    throw std::invalid_argument("--push-method must be POST or PUT");
  }
  if (!options_.faults.empty()) faults_ = std::make_unique<UploadFaults>(options_.faults);
}

bool PushUploads::isPushPath(std::string_view path) { return path.starts_with(kPushPrefix); }

// Counts the account's items still in the "receiving" state against maxPendingPerAccount.
bool PushUploads::accountAtLimit(std::string_view serialNumber) {
  return storage_.countItemsInState(serialNumber, "receiving") >=
         static_cast<std::int64_t>(options_.maxPendingPerAccount);
}

// A configured chunk size overrides the table. totalChunks is size divided by chunk size, rounded
// up, with one empty chunk for a zero-byte item: 10 MiB in 4 MiB chunks gives (10 + 3) / 4 = 3.
// The plan is read back from storage after it is written, and that stored record is returned.
PushPlanRecord PushUploads::begin(const StoredItem& item, bool encrypted) {
  PushPlanRecord plan;
  plan.uid = item.uid;
  plan.chunkSize = options_.chunkSize > 0 ? options_.chunkSize : pushChunkSize(item.size);
  plan.totalChunks = item.size == 0 ? 1 : (item.size + plan.chunkSize - 1) / plan.chunkSize;
  plan.encrypted = encrypted;
  storage_.putPushUpload(plan);
  return *storage_.findPushUpload(item.uid);
}

// Both URLs carry the item's pullKey, which open then requires as the capability token.
Json PushUploads::describe(const StoredItem& item, const PushPlanRecord& plan,
                           const std::string& publicDomain) const {
  const std::string base =
      "https://" + publicDomain + std::string(kPushPrefix) + item.uid + "/" + item.pullKey;
  return Json{{"mode", "push"},
              {"chunkSize", plan.chunkSize},
              {"totalChunks", plan.totalChunks},
              {"method", options_.method},
              {"endpoint", base + "/chunk"},
              {"commit", base + "/commit"}};
}

// A sibling of the blob with ".push" appended, so blob "abc" keeps its chunks in
// <items>/abc.push/1, /2, and so on.
std::filesystem::path PushUploads::chunkDirectory(const StoredItem& item) const {
  auto directory = itemsDirectory_ / item.blobName;
  directory += ".push";
  return directory;
}

// Errors are ignored; a directory that is already gone is not a failure.
void PushUploads::removeChunks(const StoredItem& item) const {
  std::error_code ec;
  std::filesystem::remove_all(chunkDirectory(item), ec);
}

std::variant<HttpResponse, std::unique_ptr<PushRequest>> PushUploads::open(
    const HttpRequest& header) {
  const std::string_view target = header.target();
  // Any query string is dropped before the path is split.
  std::string_view path = target.substr(0, target.find('?'));
  path.remove_prefix(kPushPrefix.size());
  // <uid>/<token>/<chunk|commit>
  const auto first = path.find('/');
  const auto second = first == std::string_view::npos ? first : path.find('/', first + 1);
  // Fewer than two slashes after the prefix gives 404. Anything after the second slash belongs to
  // the action, so "chunk/x" also gives 404.
  if (second == std::string_view::npos) return failure(header, http::status::not_found, "Not found");
  const std::string uid(path.substr(0, first));
  const std::string_view token = path.substr(first + 1, second - first - 1);
  const std::string_view action = path.substr(second + 1);
  if (action != "chunk" && action != "commit") {
    return failure(header, http::status::not_found, "Not found");
  }
  auto item = storage_.findItem(uid);
  auto plan = item ? storage_.findPushUpload(uid) : std::nullopt;
  // An unknown upload and a wrong capability get the same answer.
  if (!item || !plan || item->mode != "push" || !constantTimeEquals(token, item->pullKey)) {
    return failure(header, http::status::not_found, "Unknown upload");
  }
  const bool chunk = action == "chunk";
  // Chunks accept POST or PUT whatever method describe announced; commits accept only POST.
  const bool methodFits = chunk ? header.method() == http::verb::post ||
                                      header.method() == http::verb::put
                                : header.method() == http::verb::post;
  if (!methodFits) return failure(header, http::status::method_not_allowed, "Method not allowed");
  // Expiry is checked by clock as well as by state, so an item past expiresAt is refused before
  // any sweep marks it expired.
  if (item->state == "expired" || item->expiresAt <= clock_()) {
    return failure(header, http::status::gone, "The upload has expired");
  }
  if (item->state == "fail") return failure(header, http::status::gone, "The upload failed");
  if (chunk && item->state != "receiving") {
    return failure(header, http::status::conflict, "The upload is committed already");
  }
  // A commit request is created in any state other than expired or failed; commit rechecks the
  // state itself.
  if (!chunk) return std::make_unique<CommitRequest>(*this, header, *item, *plan);
  const auto length = header.find(http::field::content_length);
  if (length != header.end()) {
    const auto announced = wholeNumber(length->value());
    const std::uint64_t limit =
        static_cast<std::uint64_t>(plan->chunkSize) +
        (header.method() == http::verb::put ? 0 : kMultipartOverhead);
    // Refused before any body is read. Closing the connection afterwards avoids reading the unread
    // body as the next request.
    if (announced && static_cast<std::uint64_t>(*announced) > limit) {
      HttpResponse refused =
          failure(header, http::status::payload_too_large,
                  "The chunk is larger than the chunk size (" + std::to_string(plan->chunkSize) +
                      " bytes)");
      refused.keep_alive(false);
      return refused;
    }
  }
  // Admission comes after the cheaper checks, so refused requests hold no slot. Clients are told
  // to retry after one second.
  if (!admitChunk(item->uid)) {
    HttpResponse busy = failure(header, http::status::service_unavailable,
                                "Too many chunks are being received; send this one again later");
    busy.set(http::field::retry_after, "1");
    return busy;
  }
  auto request = std::make_unique<ChunkRequest>(*this, header, *item, *plan);  // releases
  // On refusal the request object is destroyed here, which removes nothing it did not create and
  // releases its slot.
  if (!request->open()) return request->refusal();
  return request;
}

// Enforces a limit across all uploads (maxChunks) and a limit per upload (maxChunksPerUpload).
// operator[] inserts a zero entry, which is erased again on refusal, so receiving_ holds only uids
// with chunks in flight.
bool PushUploads::admitChunk(const std::string& uid) {
  std::lock_guard lock(mutex_);
  unsigned& mine = receiving_[uid];
  if (receivingTotal_ >= options_.maxChunks || mine >= options_.maxChunksPerUpload) {
    if (mine == 0) receiving_.erase(uid);
    return false;
  }
  ++mine;
  ++receivingTotal_;
  return true;
}

// A uid without an entry releases nothing, so the counts cannot go below zero.
void PushUploads::releaseChunk(const std::string& uid) {
  std::lock_guard lock(mutex_);
  const auto it = receiving_.find(uid);
  if (it == receiving_.end()) return;
  --receivingTotal_;
  if (--it->second == 0) receiving_.erase(it);
}

// link() fails with EEXIST when the index already has a file, so the first request to link wins
// atomically. A later one is compared with the winner: equal content is AlreadyStored, different
// content is OtherContent.
PushUploads::Kept PushUploads::keepChunk(const StoredItem& item, std::int64_t index,
                                         const std::filesystem::path& received, std::int64_t size,
                                         std::uint32_t crc) {
  const auto final = chunkDirectory(item) / std::to_string(index);
  Kept kept = Kept::Stored;
  // A link never replaces: of two requests for one index, one content wins.
  if (::link(received.c_str(), final.c_str()) != 0) {
    // Any other link failure throws with the errno number.
    if (errno != EEXIST) throw std::runtime_error("cannot keep a chunk: " + std::to_string(errno));
    kept = sameContent(received, final) ? Kept::AlreadyStored : Kept::OtherContent;
  }
  if (kept == Kept::OtherContent) return kept;
  // The record follows the file (a crash between them is mended by the client's resend).
  storage_.putPushChunk(item.uid, {index, size, crc});
  if (kept == Kept::Stored) {
    logger()->info("push chunk stored: {} {}", item.uid, index);
  } else {
    logger()->info("push chunk already stored: {} {}", item.uid, index);
  }
  return kept;
}

// Checks the upload's identity and context, then allows one commit per uid at a time. It rechecks
// state from storage and requires every chunk record and matching receipts, along with e2ee data
// exactly when the plan is encrypted. A first commit assembles the blob and marks the item stored;
// a repeated one only compares e2ee data.
PushAnswer PushUploads::commit(const HttpRequest& header, const StoredItem& item,
                               const PushPlanRecord& plan, const Json& body) {
  auto refused = [&header](HttpStatus status, std::string message) {
    return PushAnswer{failure(header, status, std::move(message))};
  };
  auto member = [&body](const char* name) { return body.contains(name) ? body[name] : Json(); };
  // Each value is compared as JSON against the upload's values, so a size given as text is
  // accepted through wholeNumberIn, while t must equal item.retention exactly.
  if (member("uid") != item.uid || member("serialNumber") != item.serialNumber ||
      wholeNumberIn(member("size")) != item.size || member("filename") != item.fileName ||
      member("t") != item.retention) {
    return refused(http::status::bad_request,
                   "The commit's t, uid, size, serialNumber or filename is not this upload's");
  }
  if (body.contains("context") && (!body["context"].is_string() ||
                                   !constantTimeEquals(body["context"].get<std::string>(),
                                                       item.context))) {
    return refused(http::status::bad_request, "The upload context does not match");
  }
  std::unique_lock lock(mutex_);
  // A second commit for the same uid while one is running gets 409 instead of assembling the blob
  // twice.
  if (!committing_.insert(item.uid).second) {
    return refused(http::status::conflict, "The upload is being committed");
  }
  lock.unlock();
  // Erases the uid from committing_ on every return path below. It holds a reference to item.uid,
  // which outlives this call.
  struct Release {
    PushUploads& owner;
    const std::string& uid;
    ~Release() {
      std::lock_guard guard(owner.mutex_);
      owner.committing_.erase(uid);
    }
  } release{*this, item.uid};

  // Item state and plan are read again, because they may have changed since open() loaded them.
  const auto current = storage_.findItem(item.uid);
  const auto recorded = storage_.findPushUpload(item.uid);
  if (!current || !recorded || (current->state != "receiving" && current->state != "stored")) {
    return refused(http::status::gone, "The upload can no longer be committed");
  }
  const auto chunks = storage_.pushChunks(item.uid);
  std::int64_t total = 0;
  // The records must run 1, 2, … in order with no gaps. For example, with 3 chunks and records [1,
  // 3], position 1 holds index 3, so "Chunk 2 is missing".
  for (std::int64_t index = 1; index <= plan.totalChunks; ++index) {
    const auto at = static_cast<std::size_t>(index - 1);
    if (at >= chunks.size() || chunks[at].index != index) {
      return refused(http::status::conflict, "Chunk " + std::to_string(index) + " is missing");
    }
    total += chunks[at].size;
  }
  // Catches records beyond totalChunks and sizes that do not sum to the item's size.
  if (static_cast<std::int64_t>(chunks.size()) != plan.totalChunks || total != item.size) {
    return refused(http::status::conflict, "The chunks' sizes do not add up to the item's size");
  }
  const Json& receipts = member("uploadResponses");
  if (!receipts.is_array() || receipts.size() != chunks.size()) {
    return refused(http::status::bad_request,
                   "uploadResponses must hold one receipt per chunk (" +
                       std::to_string(plan.totalChunks) + ")");
  }
  // Receipt i must report success and echo the CRC stored for chunk i + 1, which is the checksum
  // returned by that chunk's answer.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Json& receipt = receipts[i];
    const bool matches = receipt.is_object() && receipt.value("success", false) == true &&
                         receipt.contains("checksum") &&
                         wholeNumberIn(receipt["checksum"]) == std::int64_t{chunks[i].crc};
    if (!matches) {
      return refused(http::status::bad_request,
                     "The receipt of chunk " + std::to_string(i + 1) + " does not match");
    }
  }
  std::string encryption;
  if (plan.encrypted != body.contains("e2ee")) {
    return refused(http::status::bad_request,
                   plan.encrypted ? "The encrypted upload's commit has no e2ee data"
                                  : "e2ee data for an upload announced without encryption");
  }
  if (plan.encrypted) {
    auto checked = encryptionOf(body["e2ee"], item, plan);
    if (const auto* why = std::get_if<std::string>(&checked)) {
      return refused(http::status::bad_request, *why);
    }
    encryption = std::get<Json>(checked).dump();
  }
  if (current->state == "stored") {
    // A repeated commit (its first answer was lost) answers the same, unless it differs.
    if (encryption != recorded->e2ee) {
      return refused(http::status::conflict, "The upload was committed with other e2ee data");
    }
  } else {
    // The e2ee data is saved before assembly, and the state changes only after the blob is in
    // place.
    if (plan.encrypted) storage_.setPushEncryption(item.uid, encryption);
    if (!assemble(item, chunks)) {
      return refused(http::status::internal_server_error, "The service cannot store the item");
    }
    storage_.setItemState(item.uid, "stored");
    removeChunks(item);  // after the state: no chunk request is admitted from now on
    logger()->info("Upload {} committed ({} bytes, {} chunks)", item.uid, item.size,
                   plan.totalChunks);
  }
  return {jsonReply(header, http::status::ok,
                    Json{{"success", true},
                         {"message", "Upload committed"},
                         {"uid", item.uid},
                         {"link", linkOf_(item)},
                         {"context", item.context}})};
}

// Copies the chunks, in the order given, into a temporary file with a random suffix, syncs it and
// renames it over the blob. On any failure the temporary file is removed and the blob is left
// untouched.
bool PushUploads::assemble(const StoredItem& item, const std::vector<PushChunkRecord>& chunks) {
  const auto final = itemsDirectory_ / item.blobName;
  // A name of its own: relays that share the items directory never write into one file.
  auto part = final;
  part += "." + randomHex(8) + ".part";
  kernel::UniqueFd out(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  bool ok = static_cast<bool>(out);
  for (std::size_t i = 0; ok && i < chunks.size(); ++i) {
    const auto path = chunkDirectory(item) / std::to_string(chunks[i].index);
    kernel::UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    // Each chunk file must exist and have exactly its recorded size before it is copied.
    ok = in && ::fstat(in.get(), &st) == 0 && st.st_size == chunks[i].size;
    std::int64_t left = chunks[i].size;
    while (ok && left > 0) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr,
                                          static_cast<std::size_t>(left), 0);
      if (n < 0 && errno == EINTR) continue;
      // A copy that returns 0 before `left` reaches zero means the file ended early and counts as
      // a failure.
      ok = n > 0;
      if (ok) left -= n;
    }
  }
  ok = ok && ::fsync(out.get()) == 0;
  std::error_code ec;
  if (ok) {
    // Renaming within one directory swaps in the complete blob in one step, so readers never see a
    // partial file.
    std::filesystem::rename(part, final, ec);
    ok = !ec;
  }
  if (!ok) {
    logger()->error("Upload {}: the chunks could not be joined", item.uid);
    std::filesystem::remove(part, ec);
    return false;
  }
  return true;
}

}  // namespace qbm::service
