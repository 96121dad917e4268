#include "net/CurlLibrary.h"

#include <dlfcn.h>

namespace qbm::net {
namespace {

template <typename Function>
void resolve(void* handle, const char* name, Function& entry, std::string& missing) {
  entry = reinterpret_cast<Function>(::dlsym(handle, name));
  if (entry == nullptr) missing += std::string(missing.empty() ? "" : ", ") + name;
}

CurlLibrary openAndInitialise() {
  CurlLibrary curl = openCurlLibrary(QBM_LIBCURL_FILE);
  // Not thread-safe in libcurl, hence here, under the once-only initialisation of curlLibrary().
  if (const CURLcode code = curl.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    throw CurlUnavailableError(std::string("libcurl could not be initialised: ") +
                               curl.easy_strerror(code));
  }
  return curl;
}

}  // namespace

CurlLibrary openCurlLibrary(const std::string& fileName) {
  // RTLD_LAZY: libcurl's own calls into its two dozen libraries bind on first use, as when it was
  // linked; the entries we call are resolved right below. RTLD_LOCAL: nothing else in the process
  // binds to these symbols by accident.
  void* handle = ::dlopen(fileName.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    throw CurlUnavailableError("HTTP transfers need libcurl, which could not be loaded (" +
                               std::string(why ? why : fileName) + "); install the package that provides " +
                               fileName);
  }
  CurlLibrary curl;
  std::string missing;
  resolve(handle, "curl_global_init", curl.global_init, missing);
  resolve(handle, "curl_easy_init", curl.easy_init, missing);
  resolve(handle, "curl_easy_setopt", curl.easy_setopt, missing);
  resolve(handle, "curl_easy_perform", curl.easy_perform, missing);
  resolve(handle, "curl_easy_getinfo", curl.easy_getinfo, missing);
  resolve(handle, "curl_easy_reset", curl.easy_reset, missing);
  resolve(handle, "curl_easy_cleanup", curl.easy_cleanup, missing);
  resolve(handle, "curl_easy_strerror", curl.easy_strerror, missing);
  resolve(handle, "curl_slist_append", curl.slist_append, missing);
  resolve(handle, "curl_slist_free_all", curl.slist_free_all, missing);
  resolve(handle, "curl_mime_init", curl.mime_init, missing);
  resolve(handle, "curl_mime_free", curl.mime_free, missing);
  resolve(handle, "curl_mime_addpart", curl.mime_addpart, missing);
  resolve(handle, "curl_mime_name", curl.mime_name, missing);
  resolve(handle, "curl_mime_data", curl.mime_data, missing);
  resolve(handle, "curl_mime_data_cb", curl.mime_data_cb, missing);
  resolve(handle, "curl_mime_filedata", curl.mime_filedata, missing);
  resolve(handle, "curl_mime_filename", curl.mime_filename, missing);
  resolve(handle, "curl_mime_type", curl.mime_type, missing);
  if (!missing.empty()) {
    ::dlclose(handle);
    throw CurlUnavailableError("The libcurl found (" + fileName + ") lacks " + missing);
  }
  return curl;
}

const CurlLibrary& curlLibrary() {
  // A failed initialisation throws out of the static's initialiser, so the next call tries again.
  static const CurlLibrary curl = openAndInitialise();
  return curl;
}

}  // namespace qbm::net
