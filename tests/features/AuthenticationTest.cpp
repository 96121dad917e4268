/*
 * Tests the e-mail login path against a loopback HTTP server: AuthenticationManager checks and
 * adopts a token, binds the device and saves credentials, and AuthPoller polls for the login reply
 * on its own thread. The fixture makes fresh key pairs for each test. Each test registers handlers
 * on the server for the paths it expects, then checks return values, the requests the server
 * recorded and the log text that LogCapture collected.
 */
#include "addons/features/AuthenticationManager.h"

#include <gtest/gtest.h>

#include <atomic>

#include "addons/api/DefaultAPIHandler.h"
#include "addons/features/AuthPoller.h"
#include "addons/features/SessionToken.h"
#include "settings/APIError.h"
#include "support/LogCapture.h"
#include "support/LoopbackHttpServer.h"
#include "support/TempDir.h"
#include "TokenKit.h"

namespace qbm::addons::features {
namespace {

using testing::LogCapture;
using testing::LoopbackHttpServer;
using testing::TempDir;

// Passed as the extra header argument of respond, so that replies are sent as JSON.
constexpr const char* JSON = "Content-Type: application/json\r\n";

// The endorsement key signs vouchers, the service key is the key a token arrives with, and the
// device key stands in for the client's own key pair.
class AuthenticationTest : public ::testing::Test {
 protected:
  // This must stay declared above the key pairs, because their initialisers call it and members
  // are initialised in declaration order.
  e2ee::CryptoInterface crypto;
  e2ee::KeyPairText endorsement = crypto.generateKeyPair();
  e2ee::KeyPairText service = crypto.generateKeyPair();
  e2ee::KeyPairText device = crypto.generateKeyPair();
  LoopbackHttpServer server;
  TempDir storage;

  // With no serverKey, the manager reports the endorsement key as its server key. withKeys adds a
  // stored private key and serial number. The ports cannot open a browser or read input, so no
  // interactive login can start, and a 20 ms poll pause keeps waits short.
  std::unique_ptr<AuthenticationManager> manager(std::optional<std::string> serverKey = std::nullopt,
                                                 bool withKeys = false) {
    AuthenticationFields fields;
    fields.storageDir = storage.path();
    fields.deviceId = "raw-device";
    fields.email = "a@example.test";
    fields.serverPublicKey = std::move(serverKey);
    if (withKeys) {
      fields.privateKey = device.privateKey;
      fields.serialNumber = "serial-1";
    }
    AuthenticationPorts ports;
    ports.apiHandler = std::make_shared<api::DefaultAPIHandler>(server.url(""));
    ports.endorsementPublicKey = endorsement.publicKey;
    ports.openBrowser = [](const std::string&) { return false; };
    ports.readLine = [](const std::string&) { return std::nullopt; };
    ports.pollPause = std::chrono::milliseconds(20);
    return std::make_unique<AuthenticationManager>(std::move(fields), std::move(ports));
  }

  // The signer is the private key that signs. Passing any key other than endorsement.privateKey
  // gives a voucher that verification must reject.
  std::string voucherFor(const std::string& token, const std::string& key,
                         const std::string& signer) {
    return testing::mintVoucher(crypto, token, key, signer);
  }

  // Answers a signed-in reply: a token, the service key and a voucher by the endorsement key.
  nlohmann::json endorsedReply(const std::string& serviceKey) {
    const std::string token = testing::mintToken(testing::standardClaims());
    return {{"token", token},
            {"serverPublicKey", serviceKey},
            {"voucher", voucherFor(token, serviceKey, endorsement.privateKey)}};
  }

  // Binding tests check this fixed token and server time after bindDevice.
  void answerBinding() {
    server.route("/api/device/login", [](const testing::ReceivedRequest&, int fd,
                                         const std::atomic<bool>&) {
      LoopbackHttpServer::respond(fd, 200, R"({"token":"bound-token","serverTime":1700000000})", JSON);
    });
  }
};

// Each case expects one of two outcomes: verifyAndAdoptToken returns false and logs the message,
// or it throws a SessionTokenError whose text holds the message.
TEST_F(AuthenticationTest, RefusedTokensAreNeitherHeldNorStored) {
  const std::string token = testing::mintToken(testing::standardClaims());
  // "v3.public." is 10 characters long, so body is the token without its prefix. The "local token"
  // case can then reuse the same payload under another prefix.
  const std::string body = token.substr(10);
  const std::string goodVoucher = voucherFor(token, service.publicKey, endorsement.privateKey);
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> voucher;
    std::string message;  // a thrown error's text or a log line
  };
  // The "short body" case wraps 96 random bytes. The last three cases keep a well-formed token and
  // change only the voucher or the claims.
  const std::vector<Case> cases = {
      {"local token", "v3.local." + body, goodVoucher, "Invalid PASETO v3 public token format"},
      {"footer", token + ".e30", goodVoucher, "a footer is not accepted"},
      {"short body", "v3.public." + e2ee::base64UrlEncode(e2ee::secureRandomBytes(96)), goodVoucher,
       "Payload too short"},
      {"wrong voucher", token, voucherFor(token + "x", service.publicKey, endorsement.privateKey),
       "[VERIFY] [ERROR] Verification failed"},
      {"voucher by another key", token, voucherFor(token, service.publicKey, service.privateKey),
       "[VERIFY] [ERROR] Verification failed"},
      {"no voucher", token, std::nullopt, "[VERIFY] [ERROR] Verification failed"},
      {"missing claims", testing::mintToken({{"email", "a@example.test"}}), goodVoucher,
       "[ERROR] Missing required claims: deviceId, nonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto auth = manager();
    LogCapture log("AuthenticationManager");
    std::string seen;
    try {
      // A refused token returns false and leaves its reason in the log. An exception skips the log
      // read, so seen takes the error text instead.
      EXPECT_FALSE(auth->verifyAndAdoptToken(c.token, service.publicKey, c.voucher));
      seen = log.text();
    } catch (const SessionTokenError& error) {
      seen = error.what();
    }
    EXPECT_NE(seen.find(c.message), std::string::npos) << seen;
    EXPECT_FALSE(auth->sessionToken());
    // A refused token must not leave its unendorsed service key in place of the endorsement key.
    EXPECT_EQ(auth->serverPublicKey(), endorsement.publicKey) << "the unendorsed key is not held";
    // The check holds if saving fails or if no credential file exists afterwards.
    EXPECT_FALSE(auth->saveCredentials() && std::filesystem::exists(storage.path() / ".credential"));
  }
}

// Adoption takes the serial number from the manager's fields and the key from the endorsed reply.
// bindDevice then swaps in the server's bound token.
TEST_F(AuthenticationTest, AnEndorsedTokenIsAdoptedAndTheDeviceBound) {
  answerBinding();
  auto auth = manager();
  const nlohmann::json reply = endorsedReply(service.publicKey);
  ASSERT_TRUE(auth->verifyAndAdoptToken(reply["token"].get<std::string>(), service.publicKey,
                                        reply["voucher"].get<std::string>()));
  EXPECT_EQ(auth->serialNumber(), "serial-1");
  EXPECT_EQ(auth->serverPublicKey(), service.publicKey);
  ASSERT_TRUE(auth->bindDevice());
  EXPECT_EQ(auth->sessionToken(), "bound-token");
  EXPECT_EQ(auth->serverTime(), 1700000000);

  // The binding request is the last one the server recorded. It must carry the adopted token as a
  // bearer token.
  const auto binding = server.requests().back();
  EXPECT_EQ(binding.headers.at("authorization"), "Bearer " + reply["token"].get<std::string>());
  const auto sent = nlohmann::json::parse(binding.body);
  EXPECT_EQ(sent["deviceId"], auth->publicDeviceId());
  EXPECT_EQ(sent["clientPublicKey"], *auth->publicKey());
  // The device signs the concatenation of "n-123", the public device id and the serial number,
  // with no separators.
  EXPECT_TRUE(crypto.verifySignature("n-123" + auth->publicDeviceId() + "serial-1",
                                     sent["signature"].get<std::string>(), *auth->publicKey()));
  ASSERT_TRUE(auth->saveCredentials());
  EXPECT_TRUE(std::filesystem::exists(storage.path() / ".credential"));
}

// Each case sets how many 403 replies come before a 200. The key fetch must run exactly once in
// both cases.
TEST_F(AuthenticationTest, AuthorizeFetchesTheServiceKeyOnceAfterA403) {
  const e2ee::KeyPairText rotated = crypto.generateKeyPair();
  struct Case {
    const char* name;
    int answersBefore200;  // 403 answers before the service accepts
    bool expected;
  };
  // "rotation": one 403, a key fetch, then a 200, so authorize succeeds. "still refused": the
  // retry after the fetch also gets 403, so authorize returns false and logs that fact.
  for (const Case& c : {Case{"rotation", 1, true}, Case{"still refused", 2, false}}) {
    SCOPED_TRACE(c.name);
    // The counters live in shared_ptrs because the route lambdas are copied into the server. Each
    // copy must then change the same count.
    auto served = std::make_shared<std::atomic<int>>(0);
    auto fetches = std::make_shared<std::atomic<int>>(0);
    auto payloadKeys = std::make_shared<std::vector<std::string>>();
    const nlohmann::json accepted = endorsedReply(rotated.publicKey);
    server.route("/user/authentication",
                 [served, c, accepted](const testing::ReceivedRequest&, int fd, const std::atomic<bool>&) {
                   if ((*served)++ < c.answersBefore200) {
                     LoopbackHttpServer::respond(fd, 403, R"({"message":"old key"})", JSON);
                   } else {
                     LoopbackHttpServer::respond(fd, 200, accepted.dump(), JSON);
                   }
                 });
    server.route("/api/server/key", [fetches, rotated](const testing::ReceivedRequest&, int fd,
                                                       const std::atomic<bool>&) {
      ++*fetches;
      LoopbackHttpServer::respond(fd, 200, nlohmann::json{{"serverPublicKey", rotated.publicKey}}.dump(),
                                  JSON);
    });
    answerBinding();
    // Stored credentials hold the old service key, so authorize runs on the saved device keys, and
    // the rotated key must replace that stored value.
    CredentialStore store(std::make_shared<e2ee::CryptoInterface>(), storage.path());
    ASSERT_TRUE(store.saveCredentials("raw-device", "pub", "a@example.test", device.privateKey,
                                      device.publicKey, "serial-1", service.publicKey));
    auto auth = manager(service.publicKey, true);
    LogCapture log("AuthenticationManager");
    EXPECT_EQ(auth->authorize("a@example.test"), c.expected);
    EXPECT_EQ(fetches->load(), 1);
    if (c.expected) {
      EXPECT_EQ(auth->sessionToken(), "bound-token");
      EXPECT_EQ(auth->serverPublicKey(), rotated.publicKey);
      EXPECT_EQ((*store.getCredentialInfo())["serverPublicKey"], rotated.publicKey)
          << "the endorsed new key is stored";
      // Authorised in this process: no further request.
      const auto before = server.requests().size();
      EXPECT_TRUE(auth->authorize("a@example.test"));
      EXPECT_EQ(server.requests().size(), before);
    } else {
      EXPECT_NE(log.text().find("Still getting 403 after key update"), std::string::npos);
    }
  }
}

// A 401 must surface as a thrown UnauthorizedError that keeps its status code. Returning normally
// is a failure.
TEST_F(AuthenticationTest, AuthorizeMaps401ToUnauthorized) {
  server.route("/user/authentication", [](const testing::ReceivedRequest&, int fd, const std::atomic<bool>&) {
    LoopbackHttpServer::respond(fd, 401, R"({"message":"bad signature"})", JSON);
  });
  auto auth = manager(service.publicKey, true);
  try {
    auth->authorize("a@example.test");
    ADD_FAILURE() << "no error";
  } catch (const settings::UnauthorizedError& error) {
    EXPECT_EQ(error.statusCode(), 401);
  }
}

// The replies come in order: a 500, then a token without an e-mail, then a complete reply. The
// poller must log the 500, skip the incomplete reply and return only the third.
TEST_F(AuthenticationTest, ThePollerWaitsForACompleteReplyAndIgnoresFailures) {
  auto polls = std::make_shared<std::atomic<int>>(0);
  server.route("/user/authentication", [polls](const testing::ReceivedRequest&, int fd, const std::atomic<bool>&) {
    const int n = (*polls)++;
    if (n == 0) LoopbackHttpServer::respond(fd, 500, "broken");
    else if (n == 1) LoopbackHttpServer::respond(fd, 200, R"({"token":"q"})", JSON);  // no e-mail yet
    else LoopbackHttpServer::respond(fd, 200, R"({"token":"q","email":"a@example.test"})", JSON);
  });
  // The 10 ms interval keeps the three polls quick. The 60 s wait is only an upper bound.
  AuthPoller poller(std::make_shared<api::DefaultAPIHandler>(server.url("")), "pub", "3.7.5",
                    std::nullopt, std::nullopt, "session-1", std::chrono::milliseconds(10));
  LogCapture log("AuthPoller");
  poller.start();
  auto result = poller.waitForResult(std::chrono::seconds(60));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["email"], "a@example.test");
  EXPECT_NE(log.text().find("[POLL-THREAD] Authentication polling error"), std::string::npos);
  // The first poll's query string must name the device id, the client version and the session.
  const auto first = server.requests().front();
  EXPECT_NE(first.path.find("deviceId=pub"), std::string::npos);
  EXPECT_NE(first.path.find("clientVersion=3.7.5"), std::string::npos);
  EXPECT_NE(first.path.find("session=session-1"), std::string::npos);
}

// The server answers "pending" forever, so no complete reply ever arrives.
TEST_F(AuthenticationTest, ThePollerGivesUpAtItsTimeLimit) {
  server.route("/user/authentication", [](const testing::ReceivedRequest&, int fd, const std::atomic<bool>&) {
    LoopbackHttpServer::respond(fd, 200, R"({"status":"pending"})", JSON);
  });
  AuthPoller poller(std::make_shared<api::DefaultAPIHandler>(server.url("")), "pub", "3.7.5", "q",
                    "a@example.test", std::nullopt, std::chrono::milliseconds(10));
  poller.start();
  // Waiting for a first request shows the poller thread is running before the 300 ms limit is
  // checked.
  ASSERT_TRUE(server.next());
  EXPECT_FALSE(poller.waitForResult(std::chrono::milliseconds(300)));
}

// The handler never writes a reply, so each poll fails at the transport level.
TEST_F(AuthenticationTest, PollErrorsNeverShowTheLoginSecrets) {
  // No answer at all: the transport error names the address, query included.
  server.route("/user/authentication", [](const testing::ReceivedRequest&, int, const std::atomic<bool>&) {});
  AuthPoller poller(std::make_shared<api::DefaultAPIHandler>(server.url("")), "pub", "3.7.5",
                    "query-token-5e5e", "a@example.test", std::nullopt, std::chrono::milliseconds(10));
  LogCapture log("AuthPoller");
  poller.start();
  // Three seconds leaves time for several failed polls, so pollError is set before it is read.
  EXPECT_FALSE(poller.waitForResult(std::chrono::seconds(3)));
  ASSERT_TRUE(poller.pollError());
  EXPECT_NE(log.text().find("[POLL-THREAD] Authentication polling error"), std::string::npos);
  // Neither the log nor the stored poll error may contain the query token, even though the failing
  // address carried it.
  EXPECT_EQ(log.text().find("query-token-5e5e"), std::string::npos) << log.text();
  EXPECT_EQ(poller.pollError()->find("query-token-5e5e"), std::string::npos);
}

// 32 lowercase hex characters encode 16 bytes. Two calls in a row must differ.
TEST(SessionIdentifier, IsSixteenRandomBytesInHex) {
  const std::string a = newSessionIdentifier();
  EXPECT_EQ(a.size(), 32U);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, newSessionIdentifier());
  // The second argument lists the characters left unescaped, and letters and digits are also kept.
  // Space, '+' and '@' become %20, %2B and %40, and 'ü' becomes its two UTF-8 bytes %C3%BC.
  EXPECT_EQ(percentEncode("a b+c@x.test/ü", "_.-~/"), "a%20b%2Bc%40x.test/%C3%BC");
}

}  // namespace
}  // namespace qbm::addons::features
