/*
 * Implements the HTTP client over the dynamically loaded libcurl. request() runs the retry loop
 * around perform(), which resets the client's one easy handle, sets every option for a single try
 * and runs the transfer. The callbacks fill an HttpResponse through a Transfer record on
 * perform()'s stack. Exceptions thrown inside a callback never unwind through libcurl: they are
 * stored in the Transfer, the callback returns an abort code, and perform() rethrows them once
 * easy_perform has returned. Cookies kept by Impl become a Cookie header on each try.
 */
#include "net/HttpClient.h"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "kernel/BoundedJson.h"
#include "kernel/Environment.h"
#include "kernel/Shutdown.h"
#include "kernel/Version.h"
#include "net/CurlHandles.h"

namespace qbm::net {

// strcasecmp ignores ASCII case, so "content-type" and "Content-Type" are one key; the equal_range
// in keepCookies depends on this.
bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

// With a repeated header such as Set-Cookie this yields only one of the values; equal_range on
// `headers` gives them all.
std::optional<std::string> HttpResponse::header(const std::string& name) const {
  const auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// Returns *this so checks chain, as in client.get(url).raiseForStatus().json().
const HttpResponse& HttpResponse::raiseForStatus() const {
  if (!ok()) throw HttpStatusError(status, fmt::format("HTTP {} for {}", status, effectiveUrl));
  return *this;
}

// Only parse errors become ServerReturnError; any other exception from parseBoundedJson passes
// through as it is.
nlohmann::json HttpResponse::json() const {
  try {
    return kernel::parseBoundedJson(body);
  } catch (const nlohmann::json::parse_error&) {
    throw ServerReturnError("Server return error");
  }
}

namespace {

// State of one transfer, handed to libcurl's callbacks.
struct Transfer {
  const HttpRequest* request = nullptr;
  const ClientOptions* options = nullptr;
  HttpResponse* response = nullptr;
  // Set when the sink answers false, so perform() can treat the resulting CURLE_WRITE_ERROR as a
  // normal end.
  bool stoppedByCaller = false;
  bool interrupted = false;
  // Kept because an exception must not cross libcurl's C frames; perform() rethrows it before
  // looking at the curl result.
  std::exception_ptr callbackError;
  CURL* easy = nullptr;
  // Makes onResponse run at most once per try, on the first body chunk.
  bool responseAnnounced = false;
};

// Any return value other than `n` makes libcurl abort the transfer with CURLE_WRITE_ERROR.
// bytesReceived grows before the sink is called, so a chunk the sink refuses or throws on is still
// counted, and request() then will not retry.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.response->bytesReceived += n;
  if (!t.request->sink) {
    t.response->body.append(data, n);
    return n;
  }
  try {
    // The final response's headers are complete by the first body byte. The status is read from
    // the handle because response.status is filled only after easy_perform. A response with an
    // empty body never reaches onBody, so onResponse is not called for it.
    if (t.request->onResponse && !t.responseAnnounced) {
      t.responseAnnounced = true;
      long status = 0;
      curlLibrary().easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
      t.request->onResponse(status, t.response->headers);
    }
    if (!t.request->sink({reinterpret_cast<const std::uint8_t*>(data), n})) {
      t.stoppedByCaller = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR, which request() treats as done
    }
  } catch (...) {
    t.callbackError = std::current_exception();
    return 0;
  }
  return n;
}

// libcurl calls this once per header line, including the status line and the empty line that ends
// the headers. After trimming, that empty line has no colon and is skipped.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // Each status line starts a new response (redirects, "100 Continue"); keep the last one's.
  if (line.starts_with("HTTP/")) {
    // Example: a 302 redirect and then a 200 leave only the 200's headers, because its "HTTP/1.1
    // 200" line clears those of the 302.
    t.response->headers.clear();
    return n;
  }
  const auto colon = line.find(':');
  // A leading colon would give an empty header name, so such lines are dropped.
  if (colon == std::string_view::npos || colon == 0) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t.response->headers.emplace(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

// libcurl calls this periodically even while no data flows, so a shutdown is seen during a stalled
// read too. The nonzero return aborts the transfer, and the flag makes perform() throw
// UserInterrupt instead of ConnectionError.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (t.options->interruptible && kernel::Shutdown::requested()) {
    t.interrupted = true;
    return 1;
  }
  return 0;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto& t = *static_cast<Transfer*>(user);
  // Only the socket of the main connection (CURLSOCKTYPE_IPCXN) gets the caller's options;
  // CURL_SOCKOPT_ERROR fails that connection.
  if (purpose == CURLSOCKTYPE_IPCXN && t.options->socketOptions) {
    try {
      t.options->socketOptions(fd);
    } catch (...) {
      t.callbackError = std::current_exception();
      return CURL_SOCKOPT_ERROR;
    }
  }
  return CURL_SOCKOPT_OK;
}

// The minimum picks the base constant and the maximum is ORed in. Example: V1_2 and V1_3 give
// TLSv1_2 | MAX_TLSv1_3; Default and V1_2 give DEFAULT | MAX_TLSv1_2.
long tlsVersionFlag(TlsVersion min, TlsVersion max) {
  long flag = CURL_SSLVERSION_DEFAULT;
  if (min == TlsVersion::V1_2) flag = CURL_SSLVERSION_TLSv1_2;
  if (min == TlsVersion::V1_3) flag = CURL_SSLVERSION_TLSv1_3;
  if (max == TlsVersion::V1_2) flag |= CURL_SSLVERSION_MAX_TLSv1_2;
  if (max == TlsVersion::V1_3) flag |= CURL_SSLVERSION_MAX_TLSv1_3;
  return flag;
}

// libcurl applies the low-speed limit in whole seconds.
long wholeSeconds(std::chrono::milliseconds duration) {
  // Rounds up with a floor of 1, since 0 would disable the check: 1500 ms gives (1500+999)/1000 =
  // 2 s, and 1 ms gives 1 s.
  return std::max<long>(1, static_cast<long>((duration.count() + 999) / 1000));
}

}  // namespace

std::optional<std::string> proxyFromEnvironment(std::string_view url) {
  std::string scheme(url.substr(0, url.find("://")));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const char* names[2] = {nullptr, nullptr};
  if (scheme == "https") {
    names[0] = "HTTPS_PROXY";
    names[1] = "https_proxy";
  } else if (scheme == "http") {
    names[0] = "HTTP_PROXY";
    names[1] = "http_proxy";
  }
  for (const char* name : names) {
    if (name == nullptr) continue;
    // The first variable found wins, so the upper-case name takes precedence over the lower-case
    // one.
    if (auto value = kernel::envNonEmpty(name)) return value;
  }
  for (const char* name : {"ALL_PROXY", "all_proxy"}) {
    if (auto value = kernel::envNonEmpty(name)) return value;
  }
  return std::nullopt;
}

struct HttpClient::Impl {
  // One handle is reused by every try and every request, so libcurl's connection and TLS session
  // caches live as long as the client.
  CurlEasy easy;
  // The session's cookies by name (libcurl's own engine leaks its file list across
  // curl_easy_reset in the version we build against).
  std::map<std::string, std::string> cookies;

  // Keeps only name=value before the first ';' and drops attributes such as Path or Expires.
  // Example: "sid=abc; Path=/" stores cookies["sid"] = "abc". A later cookie with the same name
  // replaces the value, and nothing is ever removed.
  void keepCookies(const Headers& headers) {
    const auto [first, last] = headers.equal_range("Set-Cookie");
    for (auto it = first; it != last; ++it) {
      const std::string_view line(it->second);
      const std::string_view pair = line.substr(0, line.find(';'));
      const auto equals = pair.find('=');
      if (equals == std::string_view::npos || equals == 0) continue;
      cookies[std::string(pair.substr(0, equals))] = std::string(pair.substr(equals + 1));
    }
  }
  // The map is ordered by name, so {b=2, a=1} yields "a=1; b=2". No cookies give "", and perform()
  // then sets no CURLOPT_COOKIE.
  std::string cookieHeader() const {
    std::string header;
    for (const auto& [name, value] : cookies) {
      if (!header.empty()) header += "; ";
      header += name + "=" + value;
    }
    return header;
  }
};

HttpClient::HttpClient(ClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // curlLibrary() throws CurlUnavailableError when libcurl cannot be loaded, so the constructor
  // fails before any request is made.
  impl_->easy.reset(curlLibrary().easy_init());
  if (!impl_->easy) throw QbmError("Could not create an HTTP client");
}

HttpClient::~HttpClient() = default;
// A moved-from client holds no Impl and may only be destroyed or assigned to.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

namespace {

// A multipart part read from the caller's bytes in place (curl_mime_data would copy them).
// libcurl may rewind a part (a redirect, a retried send), hence the seek callback.
struct PartCursor {
  std::string_view bytes;
  std::size_t offset = 0;
};

std::size_t readPart(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& cursor = *static_cast<PartCursor*>(user);
  // Bounded by the bytes still unread; returning 0 tells libcurl that the part has ended.
  const std::size_t n = std::min(size * count, cursor.bytes.size() - cursor.offset);
  std::copy_n(cursor.bytes.data() + cursor.offset, n, buffer);
  cursor.offset += n;
  return n;
}

int seekPart(void* user, curl_off_t offset, int origin) {
  auto& cursor = *static_cast<PartCursor*>(user);
  // Only absolute seeks within [0, size] are accepted; an offset equal to size places the cursor
  // at the end.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > cursor.bytes.size())
    return CURL_SEEKFUNC_FAIL;
  cursor.offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// One try of `request` on `easy`; throws for transport failures.
// `streamed` counts the body bytes handed to the request's sink, also when the try fails.
// `requestStarted` tells, after a failure, whether connection set-up had completed.
HttpResponse perform(CURL* easy, const HttpRequest& request, const ClientOptions& options,
                     const std::string& cookies, std::uint64_t& streamed, bool& requestStarted) {
  const CurlLibrary& curl = curlLibrary();
  // Keeps the connection and TLS session caches, clears every option of the previous request.
  curl.easy_reset(easy);
  // A fresh response for each try, so headers and byte counts from a failed try do not leak into
  // the next.
  HttpResponse response;
  // Every pointer handed to libcurl below (transfer, errorBuffer, userAgent, mime, headers, range,
  // proxy, caFile) points at locals of this call. They stay valid through easy_perform, and the
  // next easy_reset drops them.
  Transfer transfer{&request, &options, &response, false, false, nullptr, easy, false};
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  curl.easy_setopt(easy, CURLOPT_ERRORBUFFER, errorBuffer);
  // Stops libcurl from using signals, which a multi-threaded process cannot share safely.
  curl.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl.easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  // A redirect to any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which is reported below
  // as an invalid URL.
  curl.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string userAgent =
      options.userAgent.empty() ? fmt::format("qbm/{}", PUBLIC_VERSION) : options.userAgent;
  curl.easy_setopt(easy, CURLOPT_USERAGENT, userAgent.c_str());

  const bool isHead = request.method == "HEAD";
  const bool follow = request.followRedirects.value_or(!isHead);
  curl.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);

  // Declared before the mime that reads from them.
  std::vector<PartCursor> partCursors;
  CurlMime mime;
  if (isHead) {
    curl.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!request.multipart.empty()) {
    // Reserved up front: the mime keeps pointers to the cursors.
    partCursors.reserve(request.multipart.size());
    mime.reset(curl.mime_init(easy));
    for (const auto& part : request.multipart) {
      curl_mimepart* p = curl.mime_addpart(mime.get());
      curl.mime_name(p, part.name.c_str());
      if (part.filePath) {
        // Fails when libcurl cannot access the file.
        if (curl.mime_filedata(p, part.filePath->c_str()) != CURLE_OK) {
          throw QbmError(fmt::format("Cannot read {}", *part.filePath));
        }
      } else if (part.dataView) {
        PartCursor& cursor = partCursors.emplace_back(PartCursor{*part.dataView, 0});
        curl.mime_data_cb(p, static_cast<curl_off_t>(cursor.bytes.size()), readPart, seekPart,
                          nullptr, &cursor);
      } else {
        curl.mime_data(p, part.data.data(), part.data.size());
      }
      if (part.fileName) curl.mime_filename(p, part.fileName->c_str());
      if (part.contentType) curl.mime_type(p, part.contentType->c_str());
    }
    curl.easy_setopt(easy, CURLOPT_MIMEPOST, mime.get());
    // CUSTOMREQUEST only replaces the verb (PUT, for example); the mime body is still sent.
    if (request.method != "POST")
      curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    // CURLOPT_POSTFIELDS does not copy: libcurl reads the caller's bytes during the transfer.
    std::string_view body = request.bodyView.value_or(std::string_view(request.body));
    // A string_view set without bytes has a null data(); "" keeps POSTFIELDS pointing at real
    // memory.
    if (body.data() == nullptr) body = "";
    // An empty POST still gets a zero body size, so it stays a POST with an empty body. Other
    // methods with no body set no POSTFIELDS.
    if (!body.empty() || request.method == "POST") {
      curl.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl.easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
    if (request.method != "POST") {
      curl.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  CurlSlist headers;
  // On success slist_append returns the list's head, which can be the pointer already held.
  // Calling reset() with that same pointer would free the live list, hence release() first. A null
  // result leaves the old list intact and owned.
  const auto addHeader = [&headers, &curl](const std::string& line) {
    curl_slist* next = curl.slist_append(headers.get(), line.c_str());
    if (next == nullptr) throw std::bad_alloc();
    (void)headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // No "100 Continue" round trip before a body.
  if (request.headers.find("Expect") == request.headers.end()) addHeader("Expect:");
  curl.easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());

  std::string range;
  if (request.range) {
    // Example: (100, none) gives "100-", and (0, 499) gives "0-499".
    range = request.range->second
                ? fmt::format("{}-{}", request.range->first, *request.range->second)
                : fmt::format("{}-", request.range->first);
    curl.easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  }

  curl.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connectTimeout.count()));
  const auto readTimeout = request.readTimeout.value_or(options.readTimeout);
  // A transfer slower than 1 byte/s for the whole period fails, e.g. 30000 ms gives 30 s. Zero
  // leaves the check off, since easy_reset cleared the last request's setting.
  if (readTimeout.count() > 0) {
    curl.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, wholeSeconds(readTimeout));
  }
  const auto totalTimeout = request.totalTimeout.value_or(options.totalTimeout);
  if (totalTimeout.count() > 0) {
    curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(totalTimeout.count()));
  }

  // An explicit proxy (even "") replaces libcurl's own environment lookup, which ignores the
  // upper-case HTTP_PROXY that the --proxy option sets.
  const std::string proxy =
      options.proxy ? *options.proxy : proxyFromEnvironment(request.url).value_or("");
  // An empty string turns proxies off for this try, environment included.
  curl.easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  // The upper-case NO_PROXY is looked up first and read twice; the lower-case one is used only
  // when it is unset or empty.
  if (const auto noProxy = kernel::envNonEmpty("NO_PROXY") ? kernel::envNonEmpty("NO_PROXY")
                                                           : kernel::envNonEmpty("no_proxy")) {
    curl.easy_setopt(easy, CURLOPT_NOPROXY, noProxy->c_str());
  }

  std::string caFile;
  if (options.caFile) {
    caFile = *options.caFile;
  } else if (auto envCa = kernel::envNonEmpty("SSL_CERT_FILE")) {
    caFile = std::move(*envCa);
  }
  // Without a file libcurl keeps its built-in CA store; VERIFYHOST 2 also requires the certificate
  // to match the host name.
  if (!caFile.empty()) curl.easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  curl.easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, options.verifyTls ? 1L : 0L);
  curl.easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, options.verifyTls ? 2L : 0L);
  curl.easy_setopt(easy, CURLOPT_SSLVERSION, tlsVersionFlag(options.minTls, options.maxTls));

  curl.easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl.easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl.easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl.easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl.easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  curl.easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, onSocket);
  curl.easy_setopt(easy, CURLOPT_SOCKOPTDATA, &transfer);
  if (!cookies.empty()) curl.easy_setopt(easy, CURLOPT_COOKIE, cookies.c_str());

  const CURLcode code = curl.easy_perform(easy);
  // Only streamed bodies count. A buffered body can be dropped and fetched again, so it never
  // blocks a retry.
  if (request.sink) streamed = response.bytesReceived;
  // Pre-transfer time is set once connect and TLS are done, right before the request is sent.
  curl_off_t pretransfer = 0;
  curl.easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // Zero means the try failed before connect and TLS finished, so the server cannot have seen the
  // request.
  requestStarted = pretransfer > 0;

  long status = 0;
  curl.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  response.status = status;
  if (char* effective = nullptr;
      curl.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
    response.effectiveUrl = effective;
  }

  // Callback exceptions come first and the interrupt second, so an exception from onResponse or
  // socketOptions is seen as itself rather than as a write error.
  if (transfer.callbackError) std::rethrow_exception(transfer.callbackError);
  if (transfer.interrupted) throw UserInterrupt();
  // A stop asked for by the sink counts as success; status and effectiveUrl are already filled.
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.stoppedByCaller)) return response;

  const std::string detail = errorBuffer[0] ? std::string(errorBuffer) : curl.easy_strerror(code);
  if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
    throw QbmError(fmt::format("Invalid URL {}: {}", request.url, detail));
  }
  if (code == CURLE_OUT_OF_MEMORY) throw std::bad_alloc();
  // Everything else is the network's doing: refused, unresolvable, TLS, time-outs, cut bodies.
  throw ConnectionError(fmt::format("{} ({})", detail, request.url));
}

}  // namespace

HttpResponse HttpClient::request(const HttpRequest& request) {
  const RetryPolicy& policy = request.retry ? *request.retry : options_.retry;
  const RetryLimits& limits = options_.retryLimits;
  auto backoff = policy.backoff;
  int connectRetries = 0;
  int readRetries = 0;
  for (int attempt = 1;; ++attempt) {
    // attempts of zero or less acts as 1.
    const bool last = attempt >= std::max(1, policy.attempts);
    std::uint64_t streamed = 0;
    bool requestStarted = false;
    try {
      HttpResponse response = perform(impl_->easy.get(), request, options_, impl_->cookieHeader(),
                                      streamed, requestStarted);
      if (options_.cookies) impl_->keepCookies(response.headers);
      const bool retryStatus = std::find(policy.statuses.begin(), policy.statuses.end(),
                                         response.status) != policy.statuses.end();
      // Example: with attempts = 3 and a 503 every time, tries 1 and 2 loop again and try 3
      // returns the 503. Status retries do not count against connectRetries or readRetries.
      if (last || !retryStatus || streamed > 0) return response;
    } catch (const ConnectionError&) {
      // A body already handed to the caller cannot be taken back, so no second try then.
      if (last || streamed > 0) throw;
      // With the post-increment and a limit of 2, the first two connect failures retry (counter 0
      // and 1) and the third throws.
      if (!requestStarted && limits.connectRetries && connectRetries++ >= *limits.connectRetries) {
        throw;
      }
      if (requestStarted) {
        const auto& methods = limits.readRetryMethods;
        // Example: {"GET"} lets a GET retry after a read failure, while a POST's read failure is
        // rethrown.
        if (!methods.empty() &&
            std::find(methods.begin(), methods.end(), request.method) == methods.end()) {
          throw;
        }
        if (limits.readRetries && readRetries++ >= *limits.readRetries) throw;
      }
    }
    // The first retry skips both the wait and the doubling, so the next wait is the policy's own
    // backoff.
    if (attempt == 1 && limits.firstRetryImmediate) continue;
    if (options_.interruptible) {
      // A true result from waitFor means shutdown was asked for during the wait.
      if (kernel::Shutdown::waitFor(backoff)) throw UserInterrupt();
    } else {
      std::this_thread::sleep_for(backoff);
    }
    // With the default 500 ms the waits are 500, 1000, 2000 ms, and so on.
    backoff *= 2;
  }
}

// Follows redirects, as every non-HEAD request does by default.
HttpResponse HttpClient::get(const std::string& url, Headers headers) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return request(r);
}

HttpResponse HttpClient::head(const std::string& url, Headers headers) {
  HttpRequest r;
  r.method = "HEAD";
  r.url = url;
  r.headers = std::move(headers);
  return request(r);
}

HttpResponse HttpClient::postJson(const std::string& url, const nlohmann::json& body,
                                  Headers headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.headers.emplace("Content-Type", "application/json");
  // dump() with no arguments serializes without whitespace.
  r.body = body.dump();
  return request(r);
}

HttpResponse HttpClient::download(const std::string& url, const BodySink& sink, std::uint64_t from,
                                  Headers headers) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  r.sink = sink;
  // With from = 0 no Range header is sent, so the whole body is asked for.
  if (from > 0) r.range = std::make_pair(from, std::nullopt);
  return request(r);
}

}  // namespace qbm::net
