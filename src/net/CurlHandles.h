#pragma once
// RAII owners of libcurl handles; the only place that frees them.
//
// Thread-safety: a handle belongs to one thread at a time.

#include <curl/curl.h>

#include <memory>

namespace qbm::net {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlMimeDeleter {
  void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
};
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDeleter>;

// Runs curl_global_init once for the process (thread-safe).
void ensureCurlGlobalInit();

}  // namespace qbm::net
