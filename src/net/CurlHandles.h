#pragma once
// RAII owners of libcurl handles; the only place that frees them. A handle exists only once
// curlLibrary() has loaded, so the deleters can call through it.
//
// Thread-safety: a handle belongs to one thread at a time.

#include <memory>

#include "net/CurlLibrary.h"

namespace qbm::net {

struct CurlEasyDeleter {
  void operator()(CURL* handle) const noexcept { curlLibrary().easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlSlistDeleter {
  void operator()(curl_slist* list) const noexcept { curlLibrary().slist_free_all(list); }
};
using CurlSlist = std::unique_ptr<curl_slist, CurlSlistDeleter>;

struct CurlMimeDeleter {
  void operator()(curl_mime* mime) const noexcept { curlLibrary().mime_free(mime); }
};
using CurlMime = std::unique_ptr<curl_mime, CurlMimeDeleter>;

}  // namespace qbm::net
