// Stand-in for tunnelHttpGet while the program's HTTP client library is not part of the build:
// the same two GETs over libcurl, with the same rules (SSL_CERT_FILE, ".localhost" on loopback
// through libcurl itself, proxies from the environment).
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "tunnel/TunnelHttp.h"

namespace qbm::tunnel {

namespace {

struct CurlFree {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

}  // namespace

TunnelHttpResponse tunnelHttpGet(const std::string& url, std::chrono::milliseconds timeout) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw std::runtime_error("libcurl initialisation failed");
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) throw std::runtime_error("libcurl initialisation failed");
  TunnelHttpResponse response;
  CURL* h = handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
    curl_easy_setopt(h, CURLOPT_CAINFO, caFile);
  }
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    throw std::runtime_error(*error != '\0' ? error : curl_easy_strerror(code));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace qbm::tunnel
