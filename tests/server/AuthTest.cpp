/*
 * Checks checkBasicAuth against a table of Authorization header values, and AuthThrottle against
 * an injected clock. The clock lambda captures `now` by reference, so time moves only when the
 * test adds to `now`, and every retryAfter value can be predicted. The throttle tests observe a
 * burst of failures per address, refilled one attempt per period and capped at the burst.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "server/AuthMixin.h"

namespace qbm::server {
namespace {

using Kind = AuthDecision::Kind;

TEST(BasicAuth, DecisionTable) {
  // The password contains a colon and a space, so the decoded pair must be split at its first
  // colon only.
  const std::optional<std::string> user = "qbm";
  const std::optional<std::string> password = "pa:ss word";
  // username is filled whenever the credentials decoded, including WrongCredentials with "eve",
  // and is empty otherwise; a lower-case scheme or Bearer counts as no header, while two spaces
  // count as bad encoding.
  struct Case {
    const char* name;
    std::optional<std::string> header;
    Kind kind;
    std::string username;
  } cases[] = {
      // base64("qbm:pa:ss word")
      {"right", "Basic cWJtOnBhOnNzIHdvcmQ=", Kind::Allowed, "qbm"},
      {"no header", std::nullopt, Kind::NoHeader, ""},
      {"lower-case scheme", "basic cWJtOnBhOnNzIHdvcmQ=", Kind::NoHeader, ""},
      {"two spaces", "Basic  cWJtOnBhOnNzIHdvcmQ=", Kind::BadEncoding, ""},
      {"bearer", "Bearer abc", Kind::NoHeader, ""},
      {"not base64", "Basic !!!!", Kind::BadEncoding, ""},
      {"no colon", "Basic cWJt", Kind::BadEncoding, ""},  // "qbm"
      // base64("qbm:pa")
      {"wrong password", "Basic cWJtOnBh", Kind::WrongCredentials, "qbm"},
      // base64("eve:pa:ss word")
      {"wrong user", "Basic ZXZlOnBhOnNzIHdvcmQ=", Kind::WrongCredentials, "eve"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The string_view points into c.header, which outlives the call.
    AuthDecision d = checkBasicAuth(
        c.header ? std::optional<std::string_view>(*c.header) : std::nullopt, user, password);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.username, c.username);
  }
}

TEST(BasicAuth, NoPasswordMeansNoAuthentication) {
  // Without a password, whether absent or empty, a request with no header is allowed.
  EXPECT_EQ(checkBasicAuth(std::nullopt, std::string("qbm"), std::nullopt).kind, Kind::Allowed);
  EXPECT_EQ(checkBasicAuth(std::nullopt, std::string("qbm"), std::string()).kind, Kind::Allowed);
}

TEST(AuthThrottle, RefusesAClientThatFailedTooOftenUntilItEarnsAnAttempt) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  // A burst of 3 failures with a refill period of 1000 ms.
  AuthThrottle throttle(3, 1000ms, [&now] { return now; });

  EXPECT_EQ(throttle.retryAfter("10.0.0.1"), 0ms);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(throttle.retryAfter("10.0.0.1"), 0ms);
    throttle.recordFailure("10.0.0.1");
  }
  // The burst is spent: the next attempt must wait a whole refill period.
  EXPECT_GT(throttle.retryAfter("10.0.0.1"), 900ms);
  // After three failures the wait is above 900 ms and at most 1001 ms, which is about one full
  // period.
  EXPECT_LE(throttle.retryAfter("10.0.0.1"), 1001ms);
  // Another address is not held back by the first one's failures.
  EXPECT_EQ(throttle.retryAfter("10.0.0.2"), 0ms);

  now += 600ms;
  // 600 ms into the period, about 400 ms remain.
  EXPECT_GT(throttle.retryAfter("10.0.0.1"), 300ms);
  now += 400ms;
  // At 1000 ms one attempt is earned; the following failure spends it, bringing the wait back near
  // a full period.
  EXPECT_EQ(throttle.retryAfter("10.0.0.1"), 0ms);
  throttle.recordFailure("10.0.0.1");
  EXPECT_GT(throttle.retryAfter("10.0.0.1"), 900ms);

  // A long quiet spell refills the burst, but never beyond it.
  now += 1h;
  // The hour would refill far more than three attempts if uncapped, so still waiting after three
  // failures shows the cap.
  for (int i = 0; i < 3; ++i) throttle.recordFailure("10.0.0.1");
  EXPECT_GT(throttle.retryAfter("10.0.0.1"), 0ms);
}

TEST(AuthThrottle, AFloodOfOtherAddressesLeavesTheLatestClientThrottled) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  AuthThrottle throttle(2, 1000ms, [&now] { return now; });
  // Records 10000 distinct addresses before the victim; its two failures, a full burst of 2, must
  // still throttle it however many other entries exist.
  for (int i = 0; i < 10000; ++i) throttle.recordFailure("addr-" + std::to_string(i));
  throttle.recordFailure("victim");
  throttle.recordFailure("victim");
  EXPECT_GT(throttle.retryAfter("victim"), 0ms);
}

}  // namespace
}  // namespace qbm::server
