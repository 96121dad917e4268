#include "net/CurlLibrary.h"

#include <gtest/gtest.h>

#include <string>

namespace qbm::net {
namespace {

std::string failureOf(const std::string& fileName) {
  try {
    static_cast<void>(openCurlLibrary(fileName));
  } catch (const CurlUnavailableError& error) {
    return error.what();
  }
  return "";
}

TEST(CurlLibraryTest, MissingOrWrongLibraryIsAnErrorThatSaysWhatIsMissing) {
  struct Case {
    const char* fileName;
    const char* expected;  // part of the message
  };
  for (const Case& c : {
           Case{"libqbm-absent-curl.so.4", "need libcurl, which could not be loaded"},
           Case{"libqbm-absent-curl.so.4", "provides libqbm-absent-curl.so.4"},
           // A real library that is not libcurl: every entry is reported missing.
           Case{"libz.so.1", "lacks curl_global_init, curl_easy_init"},
       }) {
    SCOPED_TRACE(c.fileName);
    const std::string message = failureOf(c.fileName);
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
  }
}

TEST(CurlLibraryTest, TheProgramsLibraryLoadsWithEveryEntryAndWorks) {
  const CurlLibrary& curl = curlLibrary();
  EXPECT_EQ(&curl, &curlLibrary()) << "opened once per process";
  for (const void* entry : {
           reinterpret_cast<const void*>(curl.global_init),
           reinterpret_cast<const void*>(curl.easy_init),
           reinterpret_cast<const void*>(curl.easy_setopt),
           reinterpret_cast<const void*>(curl.easy_perform),
           reinterpret_cast<const void*>(curl.easy_getinfo),
           reinterpret_cast<const void*>(curl.easy_reset),
           reinterpret_cast<const void*>(curl.easy_cleanup),
           reinterpret_cast<const void*>(curl.easy_strerror),
           reinterpret_cast<const void*>(curl.slist_append),
           reinterpret_cast<const void*>(curl.slist_free_all),
           reinterpret_cast<const void*>(curl.mime_init),
           reinterpret_cast<const void*>(curl.mime_free),
           reinterpret_cast<const void*>(curl.mime_addpart),
           reinterpret_cast<const void*>(curl.mime_name),
           reinterpret_cast<const void*>(curl.mime_data),
           reinterpret_cast<const void*>(curl.mime_data_cb),
           reinterpret_cast<const void*>(curl.mime_filedata),
           reinterpret_cast<const void*>(curl.mime_filename),
           reinterpret_cast<const void*>(curl.mime_type),
       }) {
    EXPECT_NE(entry, nullptr);
  }
  // A call with variable arguments goes through the table with the types libcurl reads.
  CURL* easy = curl.easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl.easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  EXPECT_EQ(curl.easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1000L), CURLE_OK);
  char* url = nullptr;
  EXPECT_EQ(curl.easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  curl.easy_cleanup(easy);
  EXPECT_STREQ(curl.easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace qbm::net
