/*
 * Checks the API add-on's client pieces without a network: the choice of service address from
 * FILESHARE_TEST, URL building, the body hash and signed text of request signing, device-handler
 * signatures and credential checks, form encoding, and the stall time-out and socket options of
 * the upload transport. Tests that touch the environment use the fixture, which clears the service
 * variables and resets the settings singleton around each test so values and registrations do not
 * carry over.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "addons/api/ApiAddon.h"
#include "addons/api/DefaultAPIHandler.h"
#include "addons/api/DeviceAPIHandler.h"
#include "addons/api/RequestSigning.h"
#include "addons/api/ServiceSettings.h"
#include "addons/api/UploadAPIHandler.h"
#include "e2ee/CryptoInterface.h"
#include "support/ScopedEnvironment.h"
#include "settings/APIError.h"
#include "settings/SettingsGetter.h"

namespace api = qbm::addons::api;
using namespace std::chrono_literals;
using qbm::settings::RequestOptions;
using qbm::testing::ScopedEnvironment;

namespace {

struct ApiFixture : ::testing::Test {
  ScopedEnvironment env;
  ApiFixture() {
    env.unset("FILESHARE_TEST");
    env.unset("TUNNEL_TOKEN_SERVER_URL");
    env.unset("QBM_ENDORSEMENT_PUBLIC_KEY");
    qbm::settings::SettingsGetter::resetForTesting();
  }
  ~ApiFixture() override {
    qbm::settings::SettingsGetter::resetForTesting();
    // Unregistering the add-on module lets a later test register it again from scratch.
    qbm::kernel::unregisterAddonModule(api::ADDON_NAME);
  }
};

// BLAKE2b-512 digests computed with Python's hashlib.blake2b (an independent implementation).
constexpr const char* EMPTY_HASH =
    "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb0"
    "4b903a685b1448b755d56f701afe9be2ce";

// Builds a cyclic alphabet of the given length, e.g. letters(28) is "a" to "z" then "ab", so
// bodies of exact sizes have varied content.
std::string letters(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('a' + i % 26);
  return text;
}

}  // namespace

// Only the exact text "True" selects the local server; another casing and a host without a scheme
// fall back to the default address, while a value with an http or https scheme is used verbatim.
TEST(ServiceAddress, ChosenFromFileshareTest) {
  const struct {
    std::optional<std::string> value;
    std::string expected;
  } cases[] = {
      {std::nullopt, "https://quillbeam.net"},
      {"True", "http://127.0.0.1:8000"},
      {"true", "https://quillbeam.net"},
      {"https://svc.tunnel.localhost:8443/", "https://svc.tunnel.localhost:8443/"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"localhost:8000", "https://quillbeam.net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(api::serverFor(c.value), c.expected);
  }
}

TEST_F(ApiFixture, LoadingFixesServerTunnelTokenURLAndEndorsementKey) {
  env.set("FILESHARE_TEST", "True");
  api::registerAddon();
  auto& settings = qbm::settings::SettingsGetter::create();
  ASSERT_TRUE(settings.hasSupport("API"));
  EXPECT_EQ(api::SERVER(), "http://127.0.0.1:8000");
  // The token-server variable, cleared by the fixture, is filled in with the chosen server.
  EXPECT_STREQ(std::getenv("TUNNEL_TOKEN_SERVER_URL"), "http://127.0.0.1:8000");
  EXPECT_EQ(api::ENDORSEMENT_PUBLIC_KEY(), api::BUILTIN_ENDORSEMENT_PUBLIC_KEY);

  // getAPIHandler now answers the add-on's handler: a real one, not the request-less default.
  auto handler = settings.getAPIHandler();
  ASSERT_NE(dynamic_cast<api::DefaultAPIHandler*>(handler.get()), nullptr);
  EXPECT_EQ(handler->getServerURL(), "http://127.0.0.1:8000");
  EXPECT_THROW(settings.getAPIHandler("other"), qbm::settings::APIError);

  // A value the user set is left alone; the endorsement key is a setting.
  env.set("FILESHARE_TEST", "https://svc.localhost:1");
  env.set("TUNNEL_TOKEN_SERVER_URL", "https://tokens.localhost");
  env.set("QBM_ENDORSEMENT_PUBLIC_KEY", "S0VZ");
  // applyServiceSettings reads the environment again, so the new FILESHARE_TEST value replaces the
  // server, while the token-server URL and endorsement key set by the user win over the defaults.
  api::applyServiceSettings();
  EXPECT_EQ(api::SERVER(), "https://svc.localhost:1");
  EXPECT_STREQ(std::getenv("TUNNEL_TOKEN_SERVER_URL"), "https://tokens.localhost");
  EXPECT_EQ(api::ENDORSEMENT_PUBLIC_KEY(), "S0VZ");
}

TEST(ServiceAddress, BuiltInEndorsementKeyIsAP384PublicKey) {
  const std::string key = api::BUILTIN_ENDORSEMENT_PUBLIC_KEY;
  EXPECT_EQ(key.size(), 160u);
  // The DER prefix of a P-384 SubjectPublicKeyInfo with an uncompressed point.
  EXPECT_TRUE(key.starts_with("MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAE"));
}

// The namespace goes between base and endpoint, an empty namespace adds no segment, a doubled
// leading slash survives as "/api//x", without the base only the path is returned, and a query
// string is kept as written.
TEST(BuildURL, NamespaceAndLeadingSlash) {
  const api::DefaultAPIHandler handler("https://svc.localhost");
  const struct {
    std::string endpoint;
    std::string ns;
    bool withBase;
    std::string expected;
  } cases[] = {
      {"/user/login", "", true, "https://svc.localhost/user/login"},
      {"//x", "api", true, "https://svc.localhost/api//x"},
      {"upload/end", "api", false, "/api/upload/end"},
      {"version?format=json", "", true, "https://svc.localhost/version?format=json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(handler.buildURL(c.endpoint, c.ns, c.withBase), c.expected);
  }
}

TEST(RequestSigning, BodyHashKnownAnswers) {
  const struct {
    std::string body;
    std::string expected;
  } cases[] = {
      {"", EMPTY_HASH},
      {R"({"b":1,"a":"x"})",
       "c44397f5d4050b72683ce1270547722d6658509008ccd03651e2f3e922dc6f7c622ee697f807c4b74f335d38"
       "6bd25d90a48d494ea215044d9f7ec3e10be57511"},
      // 256 bytes are hashed whole, 257 as their first and last 128.
      {letters(256),
       "03b109561dfa89b06e9389d54e34ead661d84144934f5a8c2855006faf7c91768690f57b49096c38314920f5"
       "ee2012cc845dfbd667619aecd960dd56305ef583"},
      {letters(257),
       "028cdc6b921a8faeba2ca164252e35f509217adabfc1cd8ca5cd501d8d9017203aae26efeef901494c92b530"
       "7b1f45014685c3e4d95131fd4f46f6e57a59d628"},
  };
  // The empty body must give EMPTY_HASH, which the device-signature test also uses as the hash of
  // a body-less GET.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    EXPECT_EQ(api::bodyHash(c.body), c.expected);
  }
}

// The ordered JSON keeps insertion order, so "b" stays before "a", and the text is compact with no
// spaces.
TEST(RequestSigning, SignedBodyTextIsCompactOrderedAscii) {
  RequestOptions post;
  post.json = nlohmann::ordered_json::object();
  (*post.json)["b"] = 1;
  (*post.json)["a"] = "x";
  EXPECT_EQ(api::signedBodyText("POST", post), R"({"b":1,"a":"x"})");
  post.json = nlohmann::ordered_json{{"name", "F\xc3\xb6tter \xf0\x9f\x98\x80"}, {"n", 1}};
  EXPECT_EQ(api::signedBodyText("post", post), R"({"name":"F\u00f6tter \ud83d\ude00","n":1})");
  EXPECT_EQ(api::signedBodyText("GET", post), "");
  RequestOptions put;
  put.data = "raw text";
  EXPECT_EQ(api::signedBodyText("PUT", put), "raw text");
  // The signed message is method and path on one line, then the timestamp, then the body hash.
  EXPECT_EQ(api::signatureMessage("GET", "/api/upload", 1700000000, "ab"),
            "GET /api/upload\n1700000000\nab");
}

// Two requests differing only in the uid parameter must both verify against one message, built
// from the upper-cased method, the namespaced path and the empty-body hash, so query parameters
// are not signed; the explicit timestamp 1700000001 is used rather than the handler's server time.
TEST(DeviceHandler, SignaturesCoverPathTimeAndBodyNotQueryParameters) {
  auto crypto = std::make_shared<const qbm::e2ee::CryptoInterface>();
  const auto keys = crypto->generateKeyPair();
  const api::DeviceAPIHandler handler("https://svc.localhost", "v3.public.token", "ab12",
                                      keys.privateKey, crypto, 1700000000);
  for (const char* uid : {"a", "b"}) {
    SCOPED_TRACE(uid);
    RequestOptions options;
    options.params = {{"uid", uid}};
    const auto headers = handler.signedHeaders("get", "upload", options, 1700000001);
    EXPECT_EQ(headers.at("Authorization"), "Bearer v3.public.token");
    EXPECT_EQ(headers.at("X-QBM-Timestamp"), "1700000001");
    EXPECT_EQ(headers.at("Content-Type"), "application/json");
    const std::string message = std::string("GET /api/upload\n1700000001\n") + EMPTY_HASH;
    EXPECT_TRUE(crypto->verifySignature(message, headers.at("X-QBM-Signature"), keys.publicKey));
  }
}

TEST(DeviceHandler, MissingCredentialsAreRefused) {
  auto crypto = std::make_shared<const qbm::e2ee::CryptoInterface>();
  const std::string expected =
      "DeviceAPIHandler initialized with missing credentials - some requests may fail";
  // Each case blanks exactly one input (token, device id, private key, crypto engine, or a null or
  // empty server time), and each must throw APIError with the same message rather than build a
  // handler.
  const struct {
    std::string token, device, key;
    bool withCrypto;
    nlohmann::json serverTime;
  } cases[] = {
      {"", "d", "k", true, 1},   {"t", "", "k", true, 1},        {"t", "d", "", true, 1},
      {"t", "d", "k", false, 1}, {"t", "d", "k", true, nullptr}, {"t", "d", "k", true, ""},
  };
  for (const auto& c : cases) {
    try {
      api::DeviceAPIHandler handler("", c.token, c.device, c.key, c.withCrypto ? crypto : nullptr,
                                    c.serverTime);
      ADD_FAILURE() << "built";
    } catch (const qbm::settings::APIError& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
}

// Loopback covers 127.x.x.x addresses, [::1], localhost and names under .localhost; a user-info
// part, look-alike host names, an upper-case scheme and non-HTTP schemes are refused.
TEST(CredentialSafety, TokensOnlyOverHttpsOrToLoopback) {
  const struct {
    const char* url;
    bool safe;
  } cases[] = {
      {"https://svc.example/api", true},
      {"http://127.0.0.1:8000/api", true},
      {"http://127.8.9.10/", true},
      {"http://[::1]:80/x", true},
      {"http://localhost:1/", true},
      {"http://svc.tunnel.localhost:1/", true},
      {"http://192.0.2.1:8000/api", false},
      {"http://user@192.0.2.1/", false},
      {"http://127.0.0.1.nip.example/", false},
      {"http://localhost.example/", false},
      {"HTTP://198.51.100.7/", false},
      {"ftp://127.0.0.1/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(api::isSafeForCredentials(c.url), c.safe);
  }

  // A device handler aimed at plain http elsewhere refuses before anything is sent.
  auto crypto = std::make_shared<const qbm::e2ee::CryptoInterface>();
  api::DeviceAPIHandler handler("http://192.0.2.1:8000", "v3.public.secret", "ab12",
                                crypto->generateKeyPair().privateKey, crypto, 1);
  // The refusal comes from get itself, so FAIL is reached only if get returns.
  try {
    handler.get("upload", {});
    FAIL() << "sent";
  } catch (const qbm::settings::APIError& e) {
    EXPECT_STREQ(e.what(), "Refusing to send credentials over plain HTTP to a remote host");
  }
}

// Booleans become "True", numbers plain text, spaces "+" and reserved or UTF-8 bytes
// percent-escapes; a null field is omitted and an array repeats its key.
TEST(FormEncoding, ValuesAsTheServiceReadsThem) {
  const nlohmann::json fields = {
      {"a", true}, {"b", 12}, {"c", "x y&z/é"}, {"d", nullptr}, {"e", {"1", "2"}}};
  EXPECT_EQ(api::encodeForm(fields), "a=True&b=12&c=x+y%26z%2F%C3%A9&e=1&e=2");
}

// With the defaults a 4 MiB chunk stays at the 180 s floor while 256 MiB scales to 256 s, and no
// chunk size gives the floor.
TEST(StallTransport, TimeOutScalesWithChunkSizeAboveTheFloor) {
  const api::StallTransportSettings defaults;
  const struct {
    std::optional<std::uint64_t> chunkSize;
    std::chrono::milliseconds expected;
  } cases[] = {
      {4u << 20, 180'000ms},
      {256u << 20, 256'000ms},
      {std::nullopt, 180'000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunkSize.value_or(0));
    EXPECT_EQ(api::calculateStallTimeoutMs(c.chunkSize, defaults), c.expected);
  }
  // An explicit stall time-out given to the handler replaces the computed one.
  EXPECT_EQ(api::UploadAPIHandler(4u << 20, std::nullopt, "https://s", defaults).stallTimeout(),
            180'000ms);
  EXPECT_EQ(api::UploadAPIHandler(4u << 20, 1234ms, "https://s", defaults).stallTimeout(), 1234ms);
}

TEST_F(ApiFixture, StallTransportSettingsFromTheEnvironment) {
  env.set("UPLOAD_DEFAULT_MIN_STALL_TIMEOUT_SECONDS", "2");
  env.set("UPLOAD_DEFAULT_STALL_SPEED_THRESHOLD_MBPS", "0.5");
  env.set("UPLOAD_STALL_RESILIENT_TRANSPORT", "False");
  auto settings = api::StallTransportSettings::fromEnvironment();
  EXPECT_EQ(settings.minStallTimeoutSeconds, 2);
  EXPECT_EQ(settings.stallSpeedThresholdMBps, 0.5);
  EXPECT_FALSE(settings.resilient);
  // With a 2 s floor and a 0.5 threshold a 4 MiB chunk gives 8 s, the chunk size over the speed,
  // since that exceeds the floor.
  EXPECT_EQ(api::calculateStallTimeoutMs(4u << 20, settings), 8'000ms);
  env.set("UPLOAD_DEFAULT_MIN_STALL_TIMEOUT_SECONDS", "soon");
  env.unset("UPLOAD_STALL_RESILIENT_TRANSPORT");
  settings = api::StallTransportSettings::fromEnvironment();
  EXPECT_EQ(settings.minStallTimeoutSeconds, 180) << "an unreadable value keeps the default";
  // Unsetting the resilience variable brings back its default of on.
  EXPECT_TRUE(settings.resilient);

  // The resilient options pin TLS to 1.2 at both ends and retry on no status; without resilience
  // there is one attempt and the default TLS ceiling.
  const auto on = api::stallResilientClientOptions(2000ms, true);
  EXPECT_EQ(on.minTls, qbm::net::TlsVersion::V1_2);
  EXPECT_EQ(on.maxTls, qbm::net::TlsVersion::V1_2);
  EXPECT_TRUE(on.retry.statuses.empty());
  const auto off = api::stallResilientClientOptions(2000ms, false);
  EXPECT_EQ(off.retry.attempts, 1);
  EXPECT_EQ(off.maxTls, qbm::net::TlsVersion::Default);
}

TEST(StallTransport, SocketHookSetsKeepAliveAndUserTimeOut) {
  const auto options = api::stallResilientClientOptions(2500ms, true);
  ASSERT_TRUE(options.socketOptions);
  // An unconnected TCP socket suffices: the hook only sets options, which are then read back one
  // by one.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  options.socketOptions(fd);
  const auto read = [fd](int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
    return value;
  };
  EXPECT_EQ(read(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(read(IPPROTO_TCP, TCP_KEEPCNT), 3);
  // TCP_USER_TIMEOUT is in milliseconds, so it carries the 2500 ms passed in unchanged, while the
  // keep-alive values are fixed seconds and a probe count.
  EXPECT_EQ(read(IPPROTO_TCP, TCP_USER_TIMEOUT), 2500);
  ::close(fd);
}
