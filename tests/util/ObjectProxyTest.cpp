/*
 * Tests ObjectProxy. It is false, and throws QbmError when called, until proxied is set. After
 * that it forwards calls, -> and == to the shared object, and changes made through -> alter that
 * same object.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "util/ObjectProxy.h"

namespace qbm::util {
namespace {

TEST(ObjectProxy, ForwardsOnceTheTargetIsSet) {
  ObjectProxy<std::function<int(int)>> proxy;
  EXPECT_FALSE(proxy);
  try {
    proxy(1);
    FAIL() << "expected an error";
  } catch (const QbmError& e) {
    EXPECT_STREQ(e.what(), "Proxy has no proxied object yet");
  }
  proxy.proxied = std::make_shared<std::function<int(int)>>([](int x) { return x * 2; });
  EXPECT_TRUE(proxy);
  EXPECT_EQ(proxy(21), 42);

  ObjectProxy<std::string> text(std::make_shared<std::string>("abc"));
  EXPECT_EQ(text->size(), 3u);
  EXPECT_TRUE(text == std::string("abc"));
  text->push_back('d');
  EXPECT_EQ(*text.proxied, "abcd");
}

}  // namespace
}  // namespace qbm::util
