// The signed-request verifier: one valid request, and a table of ways to break it; every
// refusal leaves the storage as it was.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>

#include <filesystem>
#include <functional>

#include "e2ee/CryptographyBackend.h"
#include "tools/service/JsonBody.h"
#include "tools/service/RequestVerifier.h"
#include "tools/service/ServiceCrypto.h"

namespace qbm::service {
namespace {

namespace fs = std::filesystem;
// A fixed clock, injected into the verifier in SetUp, makes the timestamp window checks exact.
constexpr std::int64_t kNow = 1'800'000'000;

// The same signature with s replaced by n - s: also valid, other bytes.
std::string malleated(const std::string& signatureBase64) {
  // The DER is decoded to r and s, s is replaced by the curve order minus s, and the pair is
  // re-encoded. Under ECDSA (r, n - s) verifies for the same message and key.
  const e2ee::Bytes der = e2ee::base64Decode(signatureBase64);
  const unsigned char* cursor = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der.size()));
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_secp384r1);
  BIGNUM* flipped = BN_new();
  BN_sub(flipped, EC_GROUP_get0_order(group), ECDSA_SIG_get0_s(sig));
  // ECDSA_SIG_set0 takes ownership of both numbers and frees the old r and s, so r is duplicated
  // before the old one goes; flipped is now owned by sig.
  ECDSA_SIG_set0(sig, BN_dup(ECDSA_SIG_get0_r(sig)), flipped);
  unsigned char* out = nullptr;
  // With out null, i2d_ECDSA_SIG allocates the buffer, which OPENSSL_free releases below.
  const int length = i2d_ECDSA_SIG(sig, &out);
  const std::string result =
      e2ee::base64Encode(std::span<const std::uint8_t>(out, static_cast<std::size_t>(length)));
  OPENSSL_free(out);
  ECDSA_SIG_free(sig);
  EC_GROUP_free(group);
  return result;
}

class RequestVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qbm-verifier-test-XXXXXX";
    // A fresh directory and database per test, so the claimed-signature counts start at 0.
    dir_ = mkdtemp(pattern);
    storage_ = std::make_unique<Storage>(openSqlite(dir_ / "service.db"));
    storage_->putAccount({"SN1", "Ada", "ada@example.org"});
    storage_->putAccount({"SN2", "Bob", "bob@example.org"});
    keyA_ = crypto_.generateKeyPair();
    keyB_ = crypto_.generateKeyPair();
    storage_->putDevice({"device-a", "SN1", keyA_.publicKey});
    storage_->putDevice({"device-b", "SN2", keyB_.publicKey});
    // Sessions are stored under the SHA-256 hex of the token, not the token itself; the expired
    // one ends one second before kNow.
    storage_->putSession({sha256Hex("v3.public.token-a"), "SN1", "device-a", kNow + 3600});
    storage_->putSession({sha256Hex("v3.public.token-b"), "SN2", "device-b", kNow + 3600});
    storage_->putSession({sha256Hex("v3.public.expired"), "SN1", "device-a", kNow - 1});
    // The lambda is the verifier's clock, always answering kNow.
    verifier_ = std::make_unique<RequestVerifier>(*storage_, [] { return kNow; });
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // The parts of one request, kept as owned texts so that cases can change them.
  struct Request {
    std::string method = "POST";
    std::string target = "/api/upload?uid=a";
    std::string body = R"({"b":1,"a":"x"})";
    std::string authorization = "Bearer v3.public.token-a";
    std::string timestamp = std::to_string(kNow);
    std::string signature;
    // Built on each call, so changes a case makes to the fields reach verify.
    SignedRequest view() const {
      return {method, target, body, authorization, timestamp, signature};
    }
  };

  std::string sign(const std::string& message, const e2ee::KeyPairText& key) const {
    return crypto_.signMessage(message, key.privateKey);
  }
  // A correctly signed request (over the path without its query, as most clients send).
  Request valid() const {
    Request r;
    // The target carries "?uid=a", but the signature covers only "/api/upload"; the verifier must
    // accept this, and the next test checks that the full target is accepted too.
    r.signature = sign(signedMessage(r.method, "/api/upload", r.timestamp, r.body), keyA_);
    return r;
  }

  e2ee::CryptographyBackend crypto_;
  fs::path dir_;
  std::unique_ptr<Storage> storage_;
  std::unique_ptr<RequestVerifier> verifier_;
  e2ee::KeyPairText keyA_;
  e2ee::KeyPairText keyB_;
};

TEST_F(RequestVerifierTest, AcceptsACorrectlySignedRequestOnce) {
  // Acceptance records the signature, so the claimed count goes from 0 to 1.
  const Request request = valid();
  const auto outcome = verifier_->verify(request.view());
  ASSERT_TRUE(std::holds_alternative<VerifiedDevice>(outcome))
      << std::get<Refusal>(outcome).message;
  EXPECT_EQ(std::get<VerifiedDevice>(outcome).serialNumber, "SN1");
  EXPECT_EQ(std::get<VerifiedDevice>(outcome).deviceId, "device-a");
  EXPECT_EQ(storage_->countClaimedSignatures(), 1);
}

TEST_F(RequestVerifierTest, AcceptsTheSignedFormsAClientMaySend) {
  struct Case {
    const char* name;
    std::function<void(Request&)> make;
  };
  const std::string long300(300, 'x');
  const std::vector<Case> cases = {
      {"query signed with the path",
       [&](Request& r) {
         r.signature = sign(signedMessage("POST", r.target, r.timestamp, r.body), keyA_);
       }},
      {"JSON sent with other spacing than the compact form signed",
       [&](Request& r) {
         r.signature = sign(signedMessage("POST", "/api/upload", r.timestamp, r.body), keyA_);
         // The body is respaced after signing, yet it passes: the verifier is expected to match
         // the compact form the signature covers.
         r.body = R"({"b": 1, "a": "x"})";
       }},
      {"GET without a body",
       [&](Request& r) {
         r.method = "GET";
         r.body.clear();
         r.signature = sign(signedMessage("GET", "/api/upload", r.timestamp, ""), keyA_);
       }},
      {"timestamp at the edge of the window",
       [&](Request& r) {
         // kNow - 300 is accepted, while kNow - 301 and kNow + 301 are refused below, so the
         // window is 300 seconds each way, inclusive.
         r.timestamp = std::to_string(kNow - 300);
         r.signature = sign(signedMessage("POST", "/api/upload", r.timestamp, r.body), keyA_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = valid();
    c.make(request);
    const auto outcome = verifier_->verify(request.view());
    EXPECT_TRUE(std::holds_alternative<VerifiedDevice>(outcome))
        << std::get<Refusal>(outcome).message;
  }
}

TEST_F(RequestVerifierTest, HashesALongBodyByItsEnds) {
  // 128 + 44 + 128 bytes: the middle is not covered; both ends are.
  const std::string head(128, 'h');
  const std::string tail(128, 't');
  Request request = valid();
  request.body = head + std::string(44, 'm') + tail;
  const std::string covered = head + tail;
  // A 300-byte body is signed as its first and last 128 bytes, so it matches the 256 covered bytes
  // and its 44-byte middle is free.
  EXPECT_EQ(signedMessage("POST", "/p", "1", request.body),
            signedMessage("POST", "/p", "1", covered));
  // At 256 bytes the whole body is covered, so changing the last byte changes the message.
  EXPECT_NE(signedMessage("POST", "/p", "1", std::string(256, 'h')),
            signedMessage("POST", "/p", "1", std::string(255, 'h') + "t"));
}

TEST_F(RequestVerifierTest, RefusesWithoutChangingAnything) {
  struct Case {
    const char* name;
    std::function<void(Request&)> spoil;
    int status;
    const char* message;
  };
  // Each case spoils a fresh valid request; authentication failures give 401 and malformed input
  // gives 400.
  const std::vector<Case> cases = {
      {"no token", [](Request& r) { r.authorization.clear(); }, 401, "session token"},
      {"not a bearer token", [](Request& r) { r.authorization = "Basic YTpi"; }, 401,
       "session token"},
      {"empty bearer token", [](Request& r) { r.authorization = "Bearer "; }, 401, "session token"},
      {"huge token", [](Request& r) { r.authorization = "Bearer " + std::string(5000, 'v'); }, 401,
       "session token"},
      {"unknown token", [](Request& r) { r.authorization = "Bearer v3.public.nobody"; }, 401,
       "Invalid or expired session"},
      {"expired session", [](Request& r) { r.authorization = "Bearer v3.public.expired"; }, 401,
       "Invalid or expired session"},
      {"token of another device", [](Request& r) { r.authorization = "Bearer v3.public.token-b"; },
       401, "Signature does not match"},
      {"signed by another device's key",
       [&](Request& r) {
         r.signature = sign(signedMessage("POST", "/api/upload", r.timestamp, r.body), keyB_);
       },
       401, "Signature does not match"},
      {"signature of another message",
       [&](Request& r) {
         r.signature = sign(signedMessage("POST", "/api/other", r.timestamp, r.body), keyA_);
       },
       401, "Signature does not match"},
      {"method changed", [](Request& r) { r.method = "PUT"; }, 401, "Signature does not match"},
      {"body changed after signing", [](Request& r) { r.body = R"({"b":2,"a":"x"})"; }, 401,
       "Signature does not match"},
      {"timestamp changed after signing",
       [](Request& r) { r.timestamp = std::to_string(kNow - 1); }, 401, "Signature does not match"},
      {"timestamp too old",
       [&](Request& r) {
         r.timestamp = std::to_string(kNow - 301);
         r.signature = sign(signedMessage("POST", "/api/upload", r.timestamp, r.body), keyA_);
       },
       401, "window"},
      {"timestamp too far ahead",
       [&](Request& r) {
         r.timestamp = std::to_string(kNow + 301);
         r.signature = sign(signedMessage("POST", "/api/upload", r.timestamp, r.body), keyA_);
       },
       401, "window"},
      {"timestamp not a number", [](Request& r) { r.timestamp = "12a"; }, 400, "timestamp"},
      {"no timestamp", [](Request& r) { r.timestamp.clear(); }, 400, "timestamp"},
      {"no signature", [](Request& r) { r.signature.clear(); }, 400, "signature"},
      {"signature not Base64", [](Request& r) { r.signature = "%%%not-base64%%%"; }, 400,
       "Malformed signature"},
      {"signature without padding", [](Request& r) { r.signature.pop_back(); }, 400,
       "Malformed signature"},
      {"Base64 of something not DER", [](Request& r) { r.signature = "aGVsbG8gd29ybGQ="; }, 400,
       "Malformed signature"},
      {"DER with trailing bytes",
       [](Request& r) {
         // A zero byte is appended after valid DER; the parser must use the whole input, not stop
         // after the structure.
         e2ee::Bytes der = e2ee::base64Decode(r.signature);
         der.push_back(0);
         r.signature = e2ee::base64Encode(der);
       },
       400, "Malformed signature"},
      {"overlong signature", [](Request& r) { r.signature = std::string(400, 'A'); }, 400,
       "signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request = valid();
    c.spoil(request);
    const auto outcome = verifier_->verify(request.view());
    ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
    EXPECT_EQ(std::get<Refusal>(outcome).status, c.status);
    EXPECT_NE(std::get<Refusal>(outcome).message.find(c.message), std::string::npos)
        << std::get<Refusal>(outcome).message;
    // No refusal may claim the signature, whichever check refused it.
    EXPECT_EQ(storage_->countClaimedSignatures(), 0);
  }
  // Nothing was spent: the untouched request still passes.
  EXPECT_TRUE(std::holds_alternative<VerifiedDevice>(verifier_->verify(valid().view())));
}

TEST_F(RequestVerifierTest, RefusesReplaysIncludingAReEncodedSignature) {
  const Request request = valid();
  ASSERT_TRUE(std::holds_alternative<VerifiedDevice>(verifier_->verify(request.view())));
  Request malleable = request;
  // The re-encoded signature differs in bytes but must still be refused as already used, with no
  // second claim stored.
  malleable.signature = malleated(request.signature);
  ASSERT_NE(malleable.signature, request.signature);
  for (const Request* replay : std::vector<const Request*>{&request, &malleable}) {
    const auto outcome = verifier_->verify(replay->view());
    ASSERT_TRUE(std::holds_alternative<Refusal>(outcome));
    EXPECT_EQ(std::get<Refusal>(outcome).status, 401);
    EXPECT_EQ(std::get<Refusal>(outcome).message, "Signature already used");
  }
  EXPECT_EQ(storage_->countClaimedSignatures(), 1);
}

TEST(JsonBodyTest, RefusesBodiesTooLargeOrTooDeep) {
  EXPECT_TRUE(parseJsonBody(R"({"a": [1, {"b": null}]})"));
  EXPECT_FALSE(parseJsonBody("{"));
  EXPECT_FALSE(parseJsonBody(std::string(kMaxJsonBody + 1, ' ')));
  const std::size_t depth = kMaxJsonDepth;
  EXPECT_TRUE(parseJsonBody(std::string(depth, '[') + std::string(depth, ']')));
  // Exactly kMaxJsonDepth nested arrays pass; one more level is refused, as is a body one byte
  // over kMaxJsonBody.
  EXPECT_FALSE(parseJsonBody(std::string(depth + 1, '[') + std::string(depth + 1, ']')));
}

}  // namespace
}  // namespace qbm::service
