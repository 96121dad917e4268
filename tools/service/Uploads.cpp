/*
 * Serves uploads that a signed-in device announces through the relay. Signed /api/upload calls
 * create a stored record: pull items are then fetched on a background thread from the sharer's own
 * link, and push items are handed to PushUploads, which receives their chunks. Items that are
 * stored and ended are served under /u/<uid> as pages, status JSON and ranged downloads; sweep
 * deletes expired blobs. Storage keeps each record and its state ("fetching" or "receiving", later
 * "stored", "fail" or "expired"), while each blob sits in the items directory under a random name.
 * isPushRequest and isItemDownload single out requests whose bodies stream through openPush and
 * openItemDownload rather than handle, and mutex_ guards the endpoint and the list of fetch
 * threads.
 */
#include "tools/service/Uploads.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <array>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>
#include <vector>

#include "e2ee/Bytes.h"
#include "kernel/Logging.h"
#include "kernel/Version.h"
#include "tools/service/PageScripts.h"
#include "tools/service/ServiceCrypto.h"

namespace qbm::service {

namespace http = boost::beast::http;
using Json = nlohmann::ordered_json;

namespace {

// Item paths are "/u/<uid>", optionally followed by a sub-path such as "/download" or "/status".
constexpr std::string_view kItemPrefix = "/u/";
// Carries the item's pullKey to the sharer's link, both on fetches and on failure reports.
constexpr std::string_view kPullKeyHeader = "X-QBM-Pull-Key";
// Each sweep call handles at most this many expired items; any others are left for later calls.
constexpr std::size_t kSweepBatch = 256;

kernel::Logger logger() { return kernel::getLogger("service"); }

// The retention labels a client may announce, shortest first.
constexpr std::array<std::pair<std::string_view, std::int64_t>, 8> kRetention{{
    {"3 hours", 3 * 3600},
    {"6 hours", 6 * 3600},
    {"12 hours", 12 * 3600},
    {"1 day", 86400},
    {"3 days", 3 * 86400},
    {"7 days", 7 * 86400},
    {"14 days", 14 * 86400},
    {"30 days", 30 * 86400},
}};

// Walks lead bytes: C2–DF, E0–EF and F0–F4 start 2-, 3- and 4-byte sequences, any other byte of
// 0x80 or more is refused, and every continuation byte must have the form 10xxxxxx.
bool validUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
    } else if (c >= 0x80) {
      return false;
    }
    // The bytes that remain, lead byte included, must number more than extra: a lone "\xC3" leaves
    // 1 with extra 1, so it is refused.
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Percent-encodes everything but unreserved ASCII, for header values and links.
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    // Each byte is handled on its own, so one multibyte UTF-8 character yields several escapes,
    // and "a b" becomes "a%20b".
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// ASCII stand-in of a name for the plain `filename=` parameter.
std::string asciiName(std::string_view name) {
  std::string out;
  for (const unsigned char c : name) {
    // Quotes, backslashes, control bytes and non-ASCII bytes each become '_', which keeps the
    // quoted parameter well-formed.
    out.push_back(c >= 0x20 && c < 0x7F && c != '"' && c != '\\' ? static_cast<char>(c) : '_');
  }
  return out;
}

std::string disposition(std::string_view name) {
  // Gives both forms: the ASCII approximation for simple clients, and filename* carrying the full
  // UTF-8 name percent-encoded.
  return "attachment; filename=\"" + asciiName(name) + "\"; filename*=UTF-8''" +
         percentEncode(name);
}

std::string humanSize(std::int64_t size) {
  static constexpr std::array<const char*, 5> kUnits{"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(size);
  std::size_t unit = 0;
  // Divides by 1024 until the value is below 1024 or the unit is TB: 1536 gives "1.5 KB", and 500
  // gives "500 B" with no decimal.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string readableTime(std::int64_t unixSeconds) {
  const std::time_t t = unixSeconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

HttpResponse pageReply(const HttpRequest& request, HttpStatus status, std::string_view title,
                       const std::string& bodyHtml) {
  std::string html = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" +
                     escapeHtml(title) + "</title></head><body><main>" + bodyHtml +
                     "</main><footer><p>Stored by Quillbeam. Items are deleted when their "
                     "sharing period ends.</p></footer></body></html>";
  HttpResponse response = htmlReply(request, status, std::move(html));
  // Pages built through here embed no scripts, so the policy allows none and permits only inline
  // styles.
  response.set("Content-Security-Policy",
               "default-src 'none'; style-src 'unsafe-inline'; form-action 'none'; "
               "frame-ancestors 'none'");
  return response;
}

// The item's common headers, so `qbm download` recognises the link as an uploaded item (and an
// encrypted one, whose page it reads for the encryption data).
template <class Message>
void itemHeaders(Message& message, const StoredItem& item, bool encrypted) {
  // The same headers go on the pages, the status reply and the download head, so any of them
  // identifies the item.
  message.set(http::field::server, "qbm-relay");
  message.set("QBM-Server", PUBLIC_VERSION);
  message.set("QBM-Mode", encrypted ? "HTTP+E2EE+Upload" : "HTTP+Upload");
  message.set("QBM-FileName", percentEncode(item.fileName));
  message.set("QBM-FileSize", std::to_string(item.size));
  message.set(http::field::accept_ranges, "bytes");
  // The random blob name doubles as the ETag, which openItemDownload compares against If-Range.
  message.set(http::field::etag, "\"" + item.blobName + "\"");
  message.set(http::field::cache_control, "no-store");
}

// Base64 of the zlib stream of `text`, as an encrypted item's page embeds its data.
std::string zlibBase64(std::string_view text) {
  // compressBound gives a worst-case buffer; compress2 then lowers size to the stream's real
  // length, so only that prefix is encoded.
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::vector<unsigned char> packed(size);
  if (compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()),
                static_cast<uLong>(text.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("cannot compress the item's encryption data");
  }
  return e2ee::base64Encode(e2ee::ByteView(std::span(packed.data(), size)));
}

// The page of an encrypted item: its encryption data, then the scripts that take the key from the
// link's fragment or the form, decrypt the body and save it. The one inline script is allowed by
// its hash.
HttpResponse encryptedItemPage(const HttpRequest& request, const StoredItem& item,
                               const std::string& encryption, const std::string& until) {
  const std::string data = "const EMBEDDED_E2EE_DATA = \"" + zlibBase64(encryption) + "\";";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  // The policy hash must cover exactly the inline script's text, so the same string that is
  // embedded is the one hashed.
  if (EVP_Digest(data.data(), data.size(), digest, &digestSize, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot hash the page's script");
  }
  const std::string hash = e2ee::base64Encode(e2ee::ByteView(std::span(digest, digestSize)));
  const std::string path = std::string(kItemPrefix) + item.uid;
  std::string html =
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + escapeHtml(item.fileName) +
      "</title><script>" + data +
      "</script><script src=\"/static/js/e2ee-constants.js\"></script>"
      "<script src=\"/static/js/E2EE.js\"></script>"
      "<script src=\"/static/js/UploadedItem.js\" defer></script></head><body data-item-path=\"" +
      escapeHtml(path) + "\"><main><h1 id=\"file-name\">" + escapeHtml(item.fileName) +
      "</h1><p>" + humanSize(item.size) +
      ", end-to-end encrypted. The key stays in your browser: it is taken from the link (after "
      "#) or typed below, never sent to the server.</p><form id=\"key-form\"><label>Encryption "
      "key <input id=\"key-input\" autocomplete=\"off\" spellcheck=\"false\"></label> <button "
      "id=\"decrypt-button\" type=\"submit\">Decrypt and download</button></form><p "
      "id=\"status\" role=\"status\"></p><p>Available until " + until +
      "</p></main><footer><p>Stored by Quillbeam. Items are deleted when their sharing period "
      "ends.</p></footer></body></html>";
  HttpResponse response = htmlReply(request, http::status::ok, std::move(html));
  response.set("Content-Security-Policy",
               "default-src 'none'; script-src 'self' 'sha256-" + hash +
                   "'; connect-src 'self'; style-src 'unsafe-inline'; form-action 'none'; "
                   "frame-ancestors 'none'; base-uri 'none'");
  return response;
}

struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// A single "bytes=" range of an item of `size` bytes; none when unsatisfiable or malformed.
std::optional<ByteSpan> parseRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return std::nullopt;
  header.remove_prefix(kUnit.size());
  // A list of ranges is refused, and so is every range on an empty item, since no byte can satisfy
  // it.
  if (header.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = header.find('-');
  if (dash == std::string_view::npos || size == 0) return std::nullopt;
  const std::string_view from = header.substr(0, dash);
  const std::string_view to = header.substr(dash + 1);
  // Suffix form "-N" asks for the last N bytes, capped at the size: on 1000 bytes, "bytes=-200"
  // gives 800–999, "-5000" gives 0–999, and "-0" is refused.
  if (from.empty()) {
    const auto suffix = wholeNumber(to);
    if (!suffix || *suffix == 0) return std::nullopt;
    const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(*suffix), size);
    return ByteSpan{size - n, size - 1};
  }
  const auto first = wholeNumber(from);
  // A start at or past the end cannot be satisfied: on 1000 bytes, "bytes=1000-" gives none.
  if (!first || static_cast<std::uint64_t>(*first) >= size) return std::nullopt;
  std::uint64_t last = size - 1;
  if (!to.empty()) {
    const auto end = wholeNumber(to);
    if (!end || *end < *first) return std::nullopt;
    // An end past the item is cut back to its last byte, so "bytes=500-2000" on 1000 bytes gives
    // 500–999; an end before the start is refused.
    last = std::min<std::uint64_t>(static_cast<std::uint64_t>(*end), size - 1);
  }
  return ByteSpan{static_cast<std::uint64_t>(*first), last};
}

// "/u/<uid>" and what follows it; none for other paths or a malformed identifier.
std::optional<std::pair<std::string, std::string>> splitItemPath(std::string_view path) {
  if (!path.starts_with(kItemPrefix)) return std::nullopt;
  path.remove_prefix(kItemPrefix.size());
  const auto slash = path.find('/');
  // Without a further slash the whole remainder is the uid and rest is empty: "/u/abc/download"
  // gives ("abc", "/download").
  std::string uid(path.substr(0, slash));
  std::string rest(slash == std::string_view::npos ? "" : path.substr(slash));
  if (!isShareIdentifier(uid)) return std::nullopt;
  return std::make_pair(std::move(uid), std::move(rest));
}

std::string_view pathOf(const HttpRequest& request) {
  const std::string_view target = request.target();
  // Routing looks only at the path; the query string is cut off here.
  return target.substr(0, target.find('?'));
}

// Accepts and throws away the reply body of a failure report so curl does not print it.
size_t discardBody(char*, size_t size, size_t count, void*) { return size * count; }

}  // namespace

std::optional<std::int64_t> retentionSeconds(std::string_view label) {
  for (const auto& [name, seconds] : kRetention) {
    // Labels must match exactly, so "1 Day" is not a known period.
    if (name == label) return seconds;
  }
  return std::nullopt;
}

bool isStorableFileName(std::string_view name) {
  // The name later becomes the download name, so path separators, control bytes and the dot names
  // are refused; the limit of 255 counts bytes, not characters.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (const unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return validUtf8(name);
}

bool isShareIdentifier(std::string_view uid) {
  // Allows letters, digits, '.', '_' and '-', up to 64 bytes, never starting with '.', so "." and
  // ".." are not identifiers.
  if (uid.empty() || uid.size() > 64 || uid.front() == '.') return false;
  for (const unsigned char c : uid) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string untilText(std::int64_t unixSeconds) {
  const std::time_t t = unixSeconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  // Uses only digits, underscores and one dash, so the text can go into a link's query string
  // without escaping.
  std::strftime(text, sizeof text, "%Y_%m_%d-%H_%M", &tm);
  return text;
}

Uploads::Uploads(Storage& storage, const RequestVerifier& verifier, UploadOptions options,
                 Clock clock)
    : storage_(storage),
      verifier_(verifier),
      options_(std::move(options)),
      clock_(std::move(clock)),
      push_(storage_, options_.itemsDirectory, options_.push, clock_,
            [this](const StoredItem& item) { return itemLink(item); }) {
  std::filesystem::create_directories(options_.itemsDirectory);
  // Leftovers of fetches that a stopped relay did not finish.
  std::error_code ec;
  // A ".part" file left here belongs to a fetch that never finished, since a completed fetch
  // renames its file away.
  for (const auto& entry : std::filesystem::directory_iterator(options_.itemsDirectory, ec)) {
    if (entry.path().extension() == ".part") std::filesystem::remove(entry.path(), ec);
  }
}

Uploads::~Uploads() { stop(); }

void Uploads::setEndpoint(PublicEndpoint endpoint) {
  std::lock_guard lock(mutex_);
  endpoint_ = std::move(endpoint);
}

void Uploads::stop() {
  // Set before any join so that running fetch loops and their curl progress callbacks give up
  // promptly.
  stopping_ = true;
  std::list<Fetch> running;
  {
    std::lock_guard lock(mutex_);
    // The threads are moved out under the lock and joined after it is released, because a fetch
    // thread takes mutex_ itself in fetchBytes and could otherwise block the join.
    running.splice(running.end(), fetches_);
  }
  for (auto& fetch : running) {
    if (fetch.thread.joinable()) fetch.thread.join();
  }
}

void Uploads::reapFetches() {
  std::list<Fetch> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = fetches_.begin(); it != fetches_.end();) {
      auto next = std::next(it);
      // Finished entries are spliced out under the lock and joined after it; each has set done, so
      // a join waits only for its thread's last step.
      if (it->done) finished.splice(finished.end(), fetches_, it);
      it = next;
    }
  }
  for (auto& fetch : finished) fetch.thread.join();
}

std::string Uploads::publicDomain() const {
  std::lock_guard lock(mutex_);
  return endpoint_.publicDomain;
}

bool Uploads::isOwnShareLink(std::string_view link, std::string_view uid) const {
  constexpr std::string_view kScheme = "https://";
  if (!link.starts_with(kScheme)) return false;
  link.remove_prefix(kScheme.size());
  const auto dot = link.find('.');
  // The label before the first dot must be a port number: 1 to 5 digits, with no leading zero,
  // from 1 to 65535.
  if (dot == std::string_view::npos || dot == 0 || dot > 5 || link.front() == '0') return false;
  const auto port = wholeNumber(link.substr(0, dot));
  if (!port || *port < 1 || *port > 65535) return false;
  return link.substr(dot) == "." + publicDomain() + "/" + std::string(uid);
}

std::string Uploads::itemLink(const StoredItem& item) const {
  std::lock_guard lock(mutex_);
  return "https://" + endpoint_.publicDomain + std::string(kItemPrefix) + item.uid +
         "?until=" + untilText(item.expiresAt);
}

std::string Uploads::encryptionOf(const StoredItem& item) const {
  // Only push uploads have an encryption plan; an empty string marks the item as plain.
  if (item.mode != "push") return {};
  const auto plan = storage_.findPushUpload(item.uid);
  return plan && plan->encrypted ? plan->e2ee : std::string();
}

std::filesystem::path Uploads::blobPath(const StoredItem& item) const {
  return options_.itemsDirectory / item.blobName;
}

std::optional<HttpResponse> Uploads::handle(const HttpRequest& request) {
  const std::string_view path = pathOf(request);
  // HEAD goes through the same routes as GET.
  const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
  if (path == "/api/upload" || path == "/api/upload/end") {
    if (!get) return jsonFailure(request, http::status::method_not_allowed, "Method not allowed");
    const std::string method(request.method_string());
    // The verifier checks the device's signature over the method, the full target and the body,
    // along with the token and timestamp headers.
    const auto outcome = verifier_.verify(
        {method, request.target(), request.body(), headerValue(request, "Authorization"),
         headerValue(request, "X-QBM-Timestamp"), headerValue(request, "X-QBM-Signature")});
    // A refusal is returned with the verifier's own status and message.
    if (const auto* refusal = std::get_if<Refusal>(&outcome)) {
      return jsonFailure(request, static_cast<http::status>(refusal->status), refusal->message);
    }
    const auto& device = std::get<VerifiedDevice>(outcome);
    return path == "/api/upload" ? announce(request, device) : finish(request, device);
  }
  if (path == "/api/upload/valid") {
    if (!get) return jsonFailure(request, http::status::method_not_allowed, "Method not allowed");
    return validate(request);
  }
  // Page scripts are answered as JavaScript, revalidated on each use and never content-sniffed.
  if (const auto script = pageScript(path)) {
    if (!get) return jsonFailure(request, http::status::method_not_allowed, "Method not allowed");
    HttpResponse reply(http::status::ok, request.version());
    reply.keep_alive(request.keep_alive());
    reply.set(http::field::content_type, "text/javascript; charset=utf-8");
    reply.set(http::field::cache_control, "no-cache");
    reply.set("X-Content-Type-Options", "nosniff");
    reply.body() = std::string(*script);
    reply.prepare_payload();
    return reply;
  }
  if (PushUploads::isPushPath(path)) {
    // Chunks and commits arrive through openPush (their bodies stream); nothing else is served.
    return jsonFailure(request, http::status::method_not_allowed, "Method not allowed");
  }
  // A well-formed item path goes to itemRoute, while a malformed one under /u/ gets 404 here
  // instead of falling through.
  if (const auto item = splitItemPath(path)) return itemRoute(request, item->second);
  if (path.starts_with(kItemPrefix)) {
    return jsonFailure(request, http::status::not_found, "Not found");
  }
  // An empty result tells the caller that the request belongs to none of these routes.
  return std::nullopt;
}

HttpResponse Uploads::announce(const HttpRequest& request, const VerifiedDevice& device) {
  const std::string_view target = request.target();
  auto field = [&target](std::string_view name) { return queryValue(target, name).value_or(""); };
  auto refuse = [&request](std::string message) {
    return jsonFailure(request, http::status::bad_request, std::move(message));
  };
  const std::string uid = field("uid");
  const std::string fileName = field("filename");
  const std::string retention = field("t");
  const std::string mode = field("mode");
  // The announced serialNumber must be the signed-in device's, so a device cannot announce for
  // another account.
  if (field("serialNumber") != device.serialNumber) {
    return jsonFailure(request, http::status::forbidden,
                       "serialNumber is not the signed-in account");
  }
  if (!isShareIdentifier(uid)) return refuse("uid is not a share identifier");
  if (!isStorableFileName(fileName)) {
    return refuse(
        "filename must be 1 to 255 bytes of UTF-8 without control characters, "
        "\"/\" or \"\\\"");
  }
  const auto size = wholeNumber(field("size"));
  if (!size) return refuse("size must be a whole number");
  // The size must be a whole number no larger than the configured maximum.
  if (*size > options_.maxItemSize) return refuse("The item is larger than this service stores");
  const auto period = retentionSeconds(retention);
  if (!period) return refuse("t is not a known retention period");
  if (mode != "pull" && mode != "push") return refuse("mode must be pull or push");
  const bool push = mode == "push";
  const bool encrypted = field("e2ee") == "True";
  // Encryption data travels with the push plan, so an encrypted pull announcement is refused.
  if (encrypted && !push) return refuse("Encrypted items need the push method");
  // Push items carry no link; it stays empty, which is what sameAnnouncement then compares.
  const std::string link = push ? std::string() : field("link");
  if (!push && !isOwnShareLink(link, uid)) {
    return refuse("link must be the share's own link through this relay: https://<port>." +
                  publicDomain() + "/" + uid);
  }

  // Push replies gain push_.describe's fields from the stored plan, while pull replies carry the
  // pullKey that the sharer's link will see on fetches.
  auto replyFor = [this, &request](const StoredItem& item) {
    Json reply{{"success", true},
               {"message", "Upload announced"},
               {"context", item.context},
               {"uid", item.uid},
               {"retentionPeriod", item.retention},
               {"fileName", item.fileName},
               {"fileSize", item.size}};
    if (item.mode == "push") {
      if (const auto plan = storage_.findPushUpload(item.uid)) {
        reply.update(push_.describe(item, *plan, publicDomain()));
      }
    } else {
      reply["pullKey"] = item.pullKey;
    }
    return jsonReply(request, http::status::ok, reply);
  };
  // Compares every announced value, and for push also whether the stored plan agrees about
  // encryption.
  auto sameAnnouncement = [&](const StoredItem& item) {
    const auto plan = push ? storage_.findPushUpload(item.uid) : std::nullopt;
    return item.serialNumber == device.serialNumber && item.fileName == fileName &&
           item.size == *size && item.retention == retention && item.mode == mode &&
           item.pullLink == link && (!push || (plan && plan->encrypted == encrypted));
  };
  if (auto existing = storage_.findItem(uid)) {
    if (existing->serialNumber != device.serialNumber) {
      return jsonFailure(request, http::status::conflict,
                         "This identifier belongs to another account's upload");
    }
    // A retry with identical values receives the first reply again, unless the item has already
    // expired.
    if (!sameAnnouncement(*existing) || existing->state == "expired") {
      return jsonFailure(request, http::status::conflict,
                         "This identifier was announced with other values");
    }
    return replyFor(*existing);  // a repeated announcement answers the same
  }
  if (push) {
    // Push uploads count against a per-account limit of uploads still waiting for chunks.
    if (push_.accountAtLimit(device.serialNumber)) {
      // A refusal the client answers with a pull upload, which this limit does not count.
      return jsonReply(request, http::status::ok,
                       Json{{"success", false},
                            {"message", "This account has too many uploads waiting for chunks"}});
    }
  } else {
    // Reaps finished fetches first, so that completed threads do not count against maxFetches.
    reapFetches();
    {
      std::lock_guard lock(mutex_);
      if (fetches_.size() >= options_.maxFetches) {
        return jsonReply(
            request, http::status::service_unavailable,
            Json{{"success", false}, {"message", "Too many uploads at once; try later"}});
      }
    }
    // A second limit counts the account's items that are still fetching, as Storage records them.
    if (storage_.countFetchingItems(device.serialNumber) >= options_.maxFetchesPerAccount) {
      return jsonReply(
          request, http::status::too_many_requests,
          Json{{"success", false}, {"message", "This account has too many uploads running"}});
    }
  }
  StoredItem item;
  item.uid = uid;
  item.serialNumber = device.serialNumber;
  item.fileName = fileName;
  item.size = *size;
  item.retention = retention;
  item.createdAt = clock_();
  item.expiresAt = item.createdAt + *period;
  item.mode = mode;
  item.state = push ? "receiving" : "fetching";
  // Random blob name, separate from the uid, so the file name on disk is not derived from client
  // input.
  item.blobName = randomHex(16);
  item.pullLink = link;
  item.pullKey = randomHex(32);  // pull: the fetch's key; push: the chunk links' capability
  item.context = randomHex(8);
  // putItem fails when a record with this uid already exists, for instance after a concurrent
  // announcement.
  if (!storage_.putItem(item)) {
    // Another announcement of the same identifier came first.
    const auto winner = storage_.findItem(uid);
    // Two identical announcements that race both get the winner's reply, while differing ones get
    // a conflict.
    if (winner && sameAnnouncement(*winner)) return replyFor(*winner);
    return jsonFailure(request, http::status::conflict, "This identifier is taken");
  }
  logger()->info("Upload {} announced ({} bytes, {}, {})", uid, item.size, mode, retention);
  if (push) {
    // The work begins only after the record is stored, so the fetch thread and the push handling
    // can always find it.
    push_.begin(item, encrypted);
  } else {
    startFetch(item);
  }
  return replyFor(item);
}

HttpResponse Uploads::finish(const HttpRequest& request, const VerifiedDevice& device) {
  const std::string_view target = request.target();
  auto field = [&target](std::string_view name) { return queryValue(target, name).value_or(""); };
  const std::string uid = field("uid");
  // A malformed uid is never looked up and reads as unknown.
  auto item = isShareIdentifier(uid) ? storage_.findItem(uid) : std::nullopt;
  // Another account's uid and a missing one both return the same 404, so the reply does not reveal
  // which uids exist.
  if (!item || item->serialNumber != device.serialNumber ||
      field("serialNumber") != device.serialNumber) {
    return jsonFailure(request, http::status::not_found, "Unknown upload");
  }
  // Compared in constant time, so the time taken leaks nothing about the context.
  if (!constantTimeEquals(field("context"), item->context)) {
    return jsonFailure(request, http::status::forbidden, "The upload context does not match");
  }
  const auto size = wholeNumber(field("size"));
  // A size mismatch returns 200 with success false and the context, not an HTTP error.
  if (!size || *size != item->size) {
    return jsonReply(request, http::status::ok,
                     Json{{"success", false},
                          {"message", "The finished size differs from the announced size"},
                          {"context", item->context}});
  }
  // Push items must already be "stored", while a pull item that is still "fetching" passes and can
  // be ended before its blob arrives.
  if (item->state == "fail" || item->state == "expired" ||
      (item->mode == "push" && item->state != "stored")) {
    return jsonReply(request, http::status::ok,
                     Json{{"success", false},
                          {"message", item->mode == "push" && item->state == "receiving"
                                          ? "The upload has not been committed"
                                          : "The stored copy of this upload is not complete"},
                          {"context", item->context}});
  }
  // Marks the sharer as done; serving needs both this and the "stored" state, whichever comes
  // last.
  storage_.markItemEnded(uid);
  return jsonReply(request, http::status::ok,
                   Json{{"success", true}, {"link", itemLink(*item)}, {"context", item->context}});
}

HttpResponse Uploads::validate(const HttpRequest& request) {
  const std::string_view target = request.target();
  auto field = [&target](std::string_view name) { return queryValue(target, name).value_or(""); };
  const std::string uid = field("uid");
  auto item = isShareIdentifier(uid) ? storage_.findItem(uid) : std::nullopt;
  // The context is what proves the asker is the uploader; without it nothing is told.
  if (!item || field("serialNumber") != item->serialNumber ||
      !constantTimeEquals(field("context"), item->context)) {
    return jsonFailure(request, http::status::not_found, "Unknown upload");
  }
  // The state maps to a status: "fail" or "expired" gives "fail", "stored" and ended gives "ok",
  // and anything else stays "processing".
  std::string status = "processing";
  if (item->state == "fail" || item->state == "expired") {
    status = "fail";
  } else if (item->state == "stored" && item->ended) {
    status = "ok";
  }
  return jsonReply(request, http::status::ok,
                   Json{{"success", true}, {"status", status}, {"context", item->context}});
}

std::optional<HttpResponse> Uploads::itemRoute(const HttpRequest& request, std::string_view rest) {
  const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
  if (!get) return jsonFailure(request, http::status::method_not_allowed, "Method not allowed");
  // handle calls here only after splitItemPath has accepted this path, so parts always holds a
  // value.
  const auto parts = splitItemPath(pathOf(request));
  auto item = storage_.findItem(parts->first);
  // An item counts as expired from its expiresAt onward, even before sweep has marked it.
  const bool expired = item && (item->state == "expired" || item->expiresAt <= clock_());
  // Browsers get a 410 page, while other clients get the same 404 as for an unknown item.
  if (expired && wantsHtml(request)) {
    return pageReply(request, http::status::gone, "Expired",
                     "<h1>This item has expired</h1><p>Its sharing period ended and it was "
                     "deleted from our servers. Please ask the sender to share it again.</p>");
  }
  if (!item || expired || item->state != "stored" || !item->ended) {
    return jsonFailure(request, http::status::not_found, "Not found");
  }
  const std::string base = std::string(kItemPrefix) + item->uid;
  const std::string encryption = encryptionOf(*item);
  const bool encrypted = !encryption.empty();
  // Encrypted items serve the decrypting page in place of a plain download link.
  if ((rest.empty() || rest == "/") && encrypted) {
    HttpResponse page =
        encryptedItemPage(request, *item, encryption, readableTime(item->expiresAt));
    itemHeaders(page, *item, true);
    return page;
  }
  if (rest.empty() || rest == "/") {
    HttpResponse page = pageReply(request, http::status::ok, item->fileName,
                                  "<h1>" + escapeHtml(item->fileName) + "</h1><p>" +
                                      humanSize(item->size) + "</p><p><a href=\"" + base +
                                      "/download\" download>Download</a></p><p>Available until " +
                                      readableTime(item->expiresAt) + "</p>");
    itemHeaders(page, *item, false);
    return page;
  }
  // The status JSON always reports "stored", since only stored and ended items reach this point.
  if (rest == "/status") {
    HttpResponse reply = jsonReply(
        request, http::status::ok,
        Json{{"error", nullptr}, {"state", "stored"}, {"until", untilText(item->expiresAt)}});
    itemHeaders(reply, *item, encrypted);
    return reply;
  }
  // The settings page carries no item headers, so it is not taken for the item itself.
  if (rest == "/settings") {
    return pageReply(request, http::status::ok, "Settings of " + item->fileName,
                     "<h1>" + escapeHtml(item->fileName) + "</h1><dl><dt>Size</dt><dd>" +
                         humanSize(item->size) + "</dd><dt>Stored until</dt><dd>" +
                         readableTime(item->expiresAt) + "</dd><dt>Retention</dt><dd>" +
                         escapeHtml(item->retention) +
                         "</dd></dl><p>The item is deleted when its sharing period ends.</p>");
  }
  return jsonFailure(request, http::status::not_found, "Not found");
}

bool Uploads::isPushRequest(const HttpRequest& header) {
  // Only POST and PUT on push paths stream their bodies; other methods there reach handle and are
  // refused.
  return (header.method() == http::verb::post || header.method() == http::verb::put) &&
         PushUploads::isPushPath(pathOf(header));
}

std::variant<HttpResponse, std::unique_ptr<PushRequest>> Uploads::openPush(
    const HttpRequest& header) {
  return push_.open(header);
}

bool Uploads::isItemDownload(const HttpRequest& request) {
  if (request.method() != http::verb::get && request.method() != http::verb::head) return false;
  const auto parts = splitItemPath(pathOf(request));
  // Accepts the download path both with and without a trailing slash.
  return parts && (parts->second == "/download" || parts->second == "/download/");
}

std::variant<HttpResponse, ItemBody> Uploads::openItemDownload(const HttpRequest& request) {
  const auto parts = splitItemPath(pathOf(request));
  if (!parts) return jsonFailure(request, http::status::not_found, "Not found");
  auto item = storage_.findItem(parts->first);
  // Applies the same availability rules as itemRoute, so a download link stops working at expiry
  // even before sweep runs.
  if (!item || item->state != "stored" || !item->ended || item->expiresAt <= clock_()) {
    return jsonFailure(request, http::status::not_found, "Not found");
  }
  kernel::UniqueFd file(::open(blobPath(*item).c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  // The blob must exist and have the announced size; anything else is logged and answered 404.
  if (!file || ::fstat(file.get(), &st) != 0 || st.st_size != item->size) {
    logger()->error("Stored item {} is missing or damaged", item->uid);
    return jsonFailure(request, http::status::not_found, "Not found");
  }
  const auto size = static_cast<std::uint64_t>(item->size);
  ItemBody body;
  body.head.version(request.version());
  body.head.keep_alive(request.keep_alive());
  itemHeaders(body.head, *item, !encryptionOf(*item).empty());
  body.head.set(http::field::content_type, "application/octet-stream");
  body.head.set(http::field::content_disposition, disposition(item->fileName));
  std::uint64_t first = 0;
  std::uint64_t length = size;
  const std::string range = headerValue(request, "Range");
  const std::string ifRange = headerValue(request, "If-Range");
  const bool rangeApplies =
      !range.empty() && (ifRange.empty() || ifRange == "\"" + item->blobName + "\"");
  if (rangeApplies) {
    const auto span = parseRange(range, size);
    if (!span) {
      HttpResponse refused =
          jsonFailure(request, http::status::range_not_satisfiable, "Range not satisfiable");
      refused.set(http::field::content_range, "bytes */" + std::to_string(size));
      return refused;
    }
    first = span->first;
    // On 1000 bytes, span 500–999 gives length 500 and Content-Range "bytes 500-999/1000".
    length = span->last - span->first + 1;
    body.head.result(http::status::partial_content);
    body.head.set(http::field::content_range, "bytes " + std::to_string(span->first) + "-" +
                                                  std::to_string(span->last) + "/" +
                                                  std::to_string(size));
  } else {
    body.head.result(http::status::ok);
  }
  body.head.set(http::field::content_length, std::to_string(length));
  // HEAD gets only the headers; the unused file descriptor is closed when file goes out of scope.
  if (request.method() == http::verb::get) {
    body.file = std::move(file);
    body.offset = first;
    body.length = length;
  }
  return body;
}

void Uploads::sweep() {
  const std::int64_t now = clock_();
  for (const auto& item : storage_.itemsExpiringBefore(now, kSweepBatch)) {
    std::error_code ec;
    // Removing a blob that is absent is no error, so items that never stored a blob still expire.
    std::filesystem::remove(blobPath(item), ec);
    // When deletion fails the state is left alone, so the item is not marked expired while its
    // blob remains.
    if (ec) {
      logger()->warn("Could not delete expired item {}: {}", item.uid, ec.message());
      continue;
    }
    // Push items also have their leftover chunks removed.
    if (item.mode == "push") push_.removeChunks(item);
    storage_.setItemState(item.uid, "expired");
    logger()->info("Expired item {} deleted", item.uid);
  }
}

void Uploads::startFetch(const StoredItem& item) {
  std::lock_guard lock(mutex_);
  // The list keeps each entry at a fixed address while others are added or spliced, which the
  // thread's reference to fetch relies on.
  Fetch& fetch = fetches_.emplace_back();
  fetch.thread = std::thread([this, item, &fetch] {
    try {
      runFetch(item);
    } catch (const std::exception& e) {
      logger()->error("Fetch of upload {} failed: {}", item.uid, e.what());
      // Any escaping exception, such as a failed rename, marks the item as failed.
      storage_.setItemState(item.uid, "fail");
    }
    // Set last, so that reapFetches only joins threads that have finished all their work.
    fetch.done = true;
  });
}

void Uploads::runFetch(StoredItem item) {
  // Bytes go to "<blob>.part" and are renamed on success, so the blob path only ever holds
  // complete items.
  const auto final = blobPath(item);
  auto part = final;
  part += ".part";
  std::string why;
  if (fetchBytes(item, part, why)) {
    std::filesystem::rename(part, final);
    storage_.setItemState(item.uid, "stored");
    logger()->info("Upload {} stored ({} bytes)", item.uid, item.size);
    return;
  }
  std::error_code ec;
  std::filesystem::remove(part, ec);
  storage_.setItemState(item.uid, "fail");
  logger()->warn("Upload {} failed: {}", item.uid, why);
  // The sharer is told about the failure, except when the failure came from the service stopping.
  if (!stopping_) reportToSharer(item, why);
}

namespace {

struct FetchState {
  int fd = -1;
  std::uint64_t have = 0;
  std::uint64_t expected = 0;
  bool tooLong = false;
  bool emptyDone = false;  // an empty item: its answer's header is all there is
  long status = 0;
  // Points at Uploads::stopping_ so that the progress callback can abort a transfer.
  const std::atomic<bool>* stopping = nullptr;
};

size_t writeFetched(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<FetchState*>(user);
  const std::size_t n = size * count;
  // Status 0 means the current answer is not 200 or 206; returning 0 makes curl abort instead of
  // storing an error body.
  if (state->status == 0) return 0;
  // Bytes beyond the announced size abort the transfer, and fetchBytes then fails the item.
  if (state->have + n > state->expected) {
    state->tooLong = true;
    return 0;
  }
  std::size_t written = 0;
  while (written < n) {
    // Loops over partial writes and retries on EINTR; any other write error aborts the transfer.
    const ssize_t w = ::write(state->fd, data + written, n - written);
    if (w < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    written += static_cast<std::size_t>(w);
  }
  state->have += n;
  return n;
}

size_t headerSeen(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<FetchState*>(user);
  const std::string_view line(data, size * count);
  // The status line of the final answer decides whether the body is kept.
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    long status = 0;
    if (space != std::string_view::npos) {
      // Reads the digits after the first space: "HTTP/1.1 206 Partial Content" gives 206.
      std::from_chars(line.data() + space + 1, line.data() + line.size(), status);
    }
    // Any other code, including interim or redirect answers, sets status to 0, so the body that
    // follows is refused.
    const bool usable = status == 200 || status == 206;
    state->status = usable ? status : 0;
    if (status == 200 && state->have > 0) {
      // The sharer answered the whole item again: start over.
      if (::ftruncate(state->fd, 0) != 0 || ::lseek(state->fd, 0, SEEK_SET) != 0) return 0;
      state->have = 0;
    }
  } else if ((line == "\r\n" || line == "\n") && state->status != 0 && state->expected == 0) {
    // The sharer closes an empty answer only after its upload has finished, which waits for
    // this fetch: the header of a good answer completes an empty item.
    state->emptyDone = true;
    // Returning 0 makes curl stop with an error, which is why fetchBytes checks emptyDone before
    // the result code.
    return 0;
  }
  return size * count;
}

int fetchProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl abort the transfer once stop() has been called.
  return static_cast<FetchState*>(user)->stopping->load() ? 1 : 0;
}

}  // namespace

bool Uploads::fetchBytes(const StoredItem& item, const std::filesystem::path& part,
                         std::string& why) {
  PublicEndpoint endpoint;
  {
    // The endpoint is copied under the lock, so setEndpoint may change it while the fetch runs.
    std::lock_guard lock(mutex_);
    endpoint = endpoint_;
  }
  kernel::UniqueFd file(
      ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) {
    why = "the service cannot store the item";
    return false;
  }
  FetchState state;
  state.fd = file.get();
  state.expected = static_cast<std::uint64_t>(item.size);
  state.stopping = &stopping_;
  const std::string url = item.pullLink + "/download";
  // CONNECT_TO with an empty host and port matches every URL, so each request goes to
  // connectHost:port while the URL keeps the link's host name.
  const std::string connectTo = "::" + endpoint.connectHost + ":" + std::to_string(endpoint.port);
  const std::string keyHeader = std::string(kPullKeyHeader) + ": " + item.pullKey;
  auto lastProgress = std::chrono::steady_clock::now();
  auto pause = std::chrono::milliseconds(200);
  bool reachedOnce = false;
  while (!stopping_) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
      why = "the service cannot fetch";
      return false;
    }
    curl_slist* headers = curl_slist_append(nullptr, keyHeader.c_str());
    // Resumes after the bytes already written; the first attempt sends no Range.
    const std::string range = "bytes=" + std::to_string(state.have) + "-";
    if (state.have > 0) headers = curl_slist_append(headers, ("Range: " + range).c_str());
    curl_slist* connect = curl_slist_append(nullptr, connectTo.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Only HTTPS, with no redirects and no proxy, so the fetch cannot be steered elsewhere.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (!endpoint.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, endpoint.caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
    // A transfer that stays below 1 byte per second for 60 seconds is cut off and then retried.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writeFetched);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headerSeen);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, fetchProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
    if (options_.fetchRate > 0) {
      curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE,
                       static_cast<curl_off_t>(options_.fetchRate));
    }
    // Kept so that progress can be measured for this attempt alone.
    const std::uint64_t before = state.have;
    // Reset so that headerSeen judges each attempt's answer afresh.
    state.status = 0;
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_slist_free_all(connect);
    curl_easy_cleanup(curl);
    if (state.tooLong) {
      why = "the shared item is larger than announced";
      return false;
    }
    if (status == 200 || status == 206) reachedOnce = true;
    // The fetch is complete either when an empty item's header arrived or when a good answer ended
    // with exactly the announced size.
    if (state.emptyDone ||
        (code == CURLE_OK && (status == 200 || status == 206) && state.have == state.expected)) {
      if (::fsync(file.get()) != 0) {
        why = "the service cannot store the item";
        return false;
      }
      return true;
    }
    if (code == CURLE_OK && (status == 200 || status == 206)) {
      // Only a 200 from byte zero that ended cleanly but short is final; a short 206, or an answer
      // that resumed, is retried.
      if (state.have < state.expected && status == 200 && before == 0 && state.have > 0) {
        // A complete answer that was shorter than announced.
        why = "the shared item is smaller than announced";
        return false;
      }
    }
    // Any new bytes reset both the patience clock and the backoff.
    if (state.have > before) {
      lastProgress = std::chrono::steady_clock::now();
      pause = std::chrono::milliseconds(200);
    }
    // Patience counts from the last attempt that made progress, or from the start when none has.
    if (std::chrono::steady_clock::now() - lastProgress > options_.fetchPatience) {
      why = reachedOnce ? "the share stopped sending" : "the share could not be reached";
      return false;
    }
    std::this_thread::sleep_for(pause);  // backoff between attempts to reach the sharer
    // Waits 200, 400, 800 and 1600 ms, then 2000 ms between each further attempt.
    pause = std::min(pause * 2, std::chrono::milliseconds(2000));
  }
  // The loop only ends here once stop() has been called.
  why = "the service is stopping";
  return false;
}

void Uploads::reportToSharer(const StoredItem& item, const std::string& message) {
  PublicEndpoint endpoint;
  {
    std::lock_guard lock(mutex_);
    endpoint = endpoint_;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return;
  // Tells the sharer's link why the upload failed, using the same pull key and routing as the
  // fetch.
  const std::string url = item.pullLink + "/shutdown";
  const std::string connectTo = "::" + endpoint.connectHost + ":" + std::to_string(endpoint.port);
  const std::string body = Json{{"message", "Upload failed on the server: " + message}}.dump();
  curl_slist* headers =
      curl_slist_append(nullptr, (std::string(kPullKeyHeader) + ": " + item.pullKey).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_slist* connect = curl_slist_append(nullptr, connectTo.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (!endpoint.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, endpoint.caFile.c_str());
  // A 10-second total limit keeps an unreachable sharer from holding the fetch thread for long.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  // The result is ignored, since the item is already marked failed whatever the sharer answers.
  curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect);
  curl_easy_cleanup(curl);
}

}  // namespace qbm::service
