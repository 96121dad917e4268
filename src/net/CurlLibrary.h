#pragma once
// libcurl, opened with dlopen on the first HTTP request instead of being linked: a run that makes
// no request (--version, --help, a share through the built-in relay) then neither maps libcurl
// nor the two dozen libraries it pulls in, nor binds their symbols at start.
//
// Only the types and constants of <curl/curl.h> are used at compile time; every call goes through
// the table below, whose entries have the exact types of libcurl's own declarations.
//
// Thread-safety: curlLibrary() may be called from any thread; the table never changes once made.

#include <curl/curl.h>

#include <string>

#include "net/HttpClient.h"  // CurlUnavailableError

namespace qbm::net {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_mime_init) mime_init = nullptr;
  decltype(&::curl_mime_free) mime_free = nullptr;
  decltype(&::curl_mime_addpart) mime_addpart = nullptr;
  decltype(&::curl_mime_name) mime_name = nullptr;
  decltype(&::curl_mime_data) mime_data = nullptr;
  decltype(&::curl_mime_data_cb) mime_data_cb = nullptr;
  decltype(&::curl_mime_filedata) mime_filedata = nullptr;
  decltype(&::curl_mime_filename) mime_filename = nullptr;
  decltype(&::curl_mime_type) mime_type = nullptr;
};

// Opens `fileName` (a name the dynamic loader searches for, or a path) and resolves every entry.
// Throws CurlUnavailableError when the file does not load or an entry is missing. The library
// stays loaded for the life of the process.
CurlLibrary openCurlLibrary(const std::string& fileName);

// The libcurl the program was built against, opened and globally initialised on the first call.
// Throws CurlUnavailableError (on every call) when it cannot be opened.
const CurlLibrary& curlLibrary();

}  // namespace qbm::net
