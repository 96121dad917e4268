#include "net/ReportTransport.h"

#include <atomic>

#include "net/CurlHandles.h"

namespace qbm::net {
namespace {

std::size_t discardBody(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
  return size * count;
}

int stopWhenCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load() ? 1 : 0;
}

class CurlReportTransport final : public kernel::ReportTransport {
 public:
  // Initialised here, before the reporter registers its exit hook: the TLS library's own exit
  // clean-up is then registered first and so runs after the reporter has joined its thread.
  CurlReportTransport() { static_cast<void>(curlLibrary()); }

  bool post(const std::string& url, const std::map<std::string, std::string>& headers,
            const std::string& body) override {
    if (cancelled_) return false;
    const CurlLibrary& curl = curlLibrary();
    CurlEasy easy(curl.easy_init());
    if (!easy) return false;
    CurlSlist list;
    auto append = [&list, &curl](const std::string& line) {
      curl_slist* grown = curl.slist_append(list.get(), line.c_str());
      if (grown != nullptr) {
        static_cast<void>(list.release());
        list.reset(grown);
      }
    };
    append("Content-Type: application/json");
    for (const auto& [name, value] : headers) append(name + ": " + value);
    CURL* h = easy.get();
    curl.easy_setopt(h, CURLOPT_URL, url.c_str());
    curl.easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &discardBody);
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl calls this at least once a second, also while connecting.
    curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &stopWhenCancelled);
    curl.easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled_);
    if (curl.easy_perform(h) != CURLE_OK) return false;
    long status = 0;
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
  }

  void cancel() override { cancelled_ = true; }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace

std::unique_ptr<kernel::ReportTransport> makeReportTransport() {
  return std::make_unique<CurlReportTransport>();
}

}  // namespace qbm::net
