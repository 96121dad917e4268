#include "kernel/ErrorReporter.h"

#include <curl/curl.h>

#include <cstdlib>

#include "kernel/Errors.h"

namespace qbm::kernel {
namespace {

struct CurlDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

std::size_t discardBody(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
  return size * count;
}

class CurlReportTransport final : public ReportTransport {
 public:
  bool post(const std::string& url, const std::map<std::string, std::string>& headers,
            const std::string& body) override {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return false;
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto append = [&list](const std::string& line) {
      curl_slist* grown = curl_slist_append(list.get(), line.c_str());
      if (grown != nullptr) {
        static_cast<void>(list.release());
        list.reset(grown);
      }
    };
    append("Content-Type: application/json");
    for (const auto& [name, value] : headers) append(name + ": " + value);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (curl_easy_perform(h) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
  }
};

}  // namespace

std::unique_ptr<ReportTransport> makeCurlReportTransport() {
  return std::make_unique<CurlReportTransport>();
}

std::optional<ReportEndpoint> parseDsn(const std::string& dsn) {
  const auto schemeEnd = dsn.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  const std::string scheme = dsn.substr(0, schemeEnd);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest = dsn.substr(schemeEnd + 3);
  const auto pathStart = rest.find('/');
  std::string authority = rest.substr(0, pathStart);
  const std::string path = pathStart == std::string::npos ? "/" : rest.substr(pathStart);
  ReportEndpoint endpoint;
  if (const auto at = authority.rfind('@'); at != std::string::npos) {
    endpoint.key = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  if (authority.empty()) return std::nullopt;
  endpoint.url = scheme + "://" + authority + path;
  return endpoint;
}

ErrorReporter& ErrorReporter::instance() {
  // Never destroyed: a detached sending thread may still use it while the process exits.
  static auto* reporter = new ErrorReporter();
  return *reporter;
}

void ErrorReporter::start(const std::string& dsn, std::unique_ptr<ReportTransport> transport) {
  auto endpoint = parseDsn(dsn);
  if (!endpoint) throw QbmError("The error-reporting address is not an http(s) URL");
  if (!transport) transport = makeCurlReportTransport();
  std::lock_guard lock(mutex_);
  endpoint_ = std::move(endpoint);
  transport_ = std::move(transport);
  stopping_ = false;
  if (!thread_.joinable()) thread_ = std::thread(&ErrorReporter::run, this, ++generation_);
  if (!exitHookInstalled_) {
    exitHookInstalled_ = true;
    std::atexit(+[] { ErrorReporter::instance().shutdown(); });
  }
}

bool ErrorReporter::active() const {
  std::lock_guard lock(mutex_);
  return endpoint_.has_value() && !stopping_;
}

void ErrorReporter::submit(nlohmann::json report) {
  {
    std::lock_guard lock(mutex_);
    if (!endpoint_ || stopping_) return;
    if (queue_.size() >= kMaxQueued) queue_.pop_front();
    queue_.push_back(std::move(report));
  }
  wake_.notify_one();
}

bool ErrorReporter::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return drained_.wait_for(lock, timeout, [this] { return queue_.empty() && !inFlight_; });
}

void ErrorReporter::shutdown(std::chrono::milliseconds timeout) {
  const bool drained = flush(timeout);
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ++generation_;
    endpoint_.reset();
    if (!drained) queue_.clear();
    worker = std::move(thread_);
  }
  wake_.notify_all();
  if (!worker.joinable()) return;
  // A post still in flight past the deadline must not hold up the exit.
  if (drained) {
    worker.join();
  } else {
    worker.detach();
  }
}

void ErrorReporter::run(std::uint64_t generation) {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return generation_ != generation || !queue_.empty(); });
    // A newer start owns the queue now (this thread was detached by a slow shutdown).
    if (generation_ != generation) return;
    nlohmann::json report = std::move(queue_.front());
    queue_.pop_front();
    const ReportEndpoint endpoint = *endpoint_;
    std::shared_ptr<ReportTransport> transport = transport_;
    inFlight_ = true;
    lock.unlock();
    std::map<std::string, std::string> headers;
    if (!endpoint.key.empty()) headers["X-QBM-Report-Key"] = endpoint.key;
    try {
      // Delivery is best effort: a lost report must never disturb the program.
      static_cast<void>(
          transport->post(endpoint.url, headers,
                          report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    } catch (...) {
    }
    lock.lock();
    inFlight_ = false;
    if (queue_.empty()) drained_.notify_all();
  }
}

}  // namespace qbm::kernel
