#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "kernel/Errors.h"
#include "kernel/Shutdown.h"
#include "kernel/Version.h"
#include "net/HttpClient.h"
#include "support/LoopbackHttpServer.h"

extern char** environ;

namespace qbm::net {
namespace {

using testing::LoopbackHttpServer;
using testing::ReceivedRequest;
using namespace std::chrono_literals;

// 1 MiB of bytes that differ from position to position, so a misplaced range shows.
const std::string& content() {
  static const std::string data = [] {
    std::string d(1 << 20, '\0');
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
    return d;
  }();
  return data;
}

// Serves content() with single byte ranges (RFC 9110 section 14).
void serveContent(const ReceivedRequest& request, int fd, const std::atomic<bool>&) {
  const auto& data = content();
  const auto range = request.headers.find("range");
  if (range == request.headers.end()) {
    if (request.method == "HEAD") {
      LoopbackHttpServer::sendAll(
          fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(data.size()) +
                  "\r\nQBM-Test: yes\r\nConnection: close\r\n\r\n");
      return;
    }
    LoopbackHttpServer::respond(fd, 200, data, "Accept-Ranges: bytes\r\n");
    return;
  }
  const std::string byteRange = range->second.substr(6);  // "bytes="
  const auto dash = byteRange.find('-');
  const std::size_t first = std::stoul(byteRange.substr(0, dash));
  const std::size_t last =
      dash + 1 < byteRange.size() ? std::stoul(byteRange.substr(dash + 1)) : data.size() - 1;
  LoopbackHttpServer::respond(fd, 206, data.substr(first, last - first + 1),
                              "Content-Range: bytes " + std::to_string(first) + "-" +
                                  std::to_string(last) + "/" + std::to_string(data.size()) +
                                  "\r\n");
}

void echo(const ReceivedRequest& request, int fd, const std::atomic<bool>&) {
  nlohmann::json answer{{"method", request.method}, {"body", request.body}};
  for (const auto& [name, value] : request.headers) answer["headers"][name] = value;
  LoopbackHttpServer::respond(fd, 200, answer.dump(), "Content-Type: application/json\r\n");
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.route("/file", serveContent);
    server_.route("/echo", echo);
    server_.route("/redirect", [](const ReceivedRequest&, int fd, const std::atomic<bool>&) {
      LoopbackHttpServer::respond(fd, 302, "", "Location: /file\r\n");
    });
  }
  LoopbackHttpServer server_;
};

TEST_F(HttpClientTest, GetBuffersTheBodyAndHeaders) {
  HttpClient client;
  const auto response = client.get(server_.url("/file"));
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.ok());
  EXPECT_EQ(response.body, content());
  EXPECT_EQ(response.header("accept-ranges"), "bytes");  // names compare case-insensitively
  EXPECT_EQ(response.header("Content-Length"), std::to_string(content().size()));
  EXPECT_FALSE(response.header("X-Missing").has_value());
}

TEST_F(HttpClientTest, RangesAreStreamedToTheSink) {
  HttpClient client;
  struct Case {
    std::uint64_t first;
    std::optional<std::uint64_t> last;
  };
  const Case cases[] = {{0, 99},
                        {1000, std::nullopt},
                        {content().size() - 1, std::nullopt},
                        {524288, 524288 + 300000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    std::string received;
    std::size_t pieces = 0;
    HttpRequest request;
    request.url = server_.url("/file");
    request.range = std::make_pair(c.first, c.last);
    request.sink = [&](std::span<const std::uint8_t> bytes) {
      received.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      ++pieces;
      return true;
    };
    const auto response = client.request(request);
    const std::size_t last = c.last ? *c.last : content().size() - 1;
    EXPECT_EQ(response.status, 206);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.bytesReceived, last - c.first + 1);
    EXPECT_EQ(received, content().substr(c.first, last - c.first + 1));
    EXPECT_GE(pieces, 1u);
  }
  // download() from an offset asks for the rest.
  std::string rest;
  const auto response = client.download(
      server_.url("/file"),
      [&](std::span<const std::uint8_t> b) {
        rest.append(reinterpret_cast<const char*>(b.data()), b.size());
        return true;
      },
      777);
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(rest, content().substr(777));
}

TEST_F(HttpClientTest, LocalhostNamesReachLoopback) {
  HttpClient client;
  const auto response =
      client.get("http://1234.tunnel.localhost:" + std::to_string(server_.port()) + "/echo");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.json()["headers"]["host"],
            "1234.tunnel.localhost:" + std::to_string(server_.port()));
}

TEST_F(HttpClientTest, StreamedBodyIsNotRetriedAfterACut) {
  std::atomic<int> calls{0};
  server_.route("/cut", [&calls](const ReceivedRequest&, int fd, const std::atomic<bool>&) {
    ++calls;
    LoopbackHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
  });
  ClientOptions options;
  options.retry = {3, 1ms, {503}};
  HttpClient client(options);
  std::string received;
  HttpRequest request;
  request.url = server_.url("/cut");
  request.sink = [&](std::span<const std::uint8_t> b) {
    received.append(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  };
  EXPECT_THROW(client.request(request), ConnectionError);
  EXPECT_EQ(received, "partial");  // a second try would have repeated these bytes
  EXPECT_EQ(calls.load(), 1);

  // Without a sink nothing reached the caller, so the cut answer is tried again.
  calls = 0;
  EXPECT_THROW(client.get(server_.url("/cut")), ConnectionError);
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(HttpClientTest, SinkMayStopEarlyOrFail) {
  HttpClient client;
  std::uint64_t seen = 0;
  HttpRequest request;
  request.url = server_.url("/file");
  request.sink = [&](std::span<const std::uint8_t> b) {
    seen += b.size();
    return false;
  };
  const auto response = client.request(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_GT(seen, 0u);
  EXPECT_LT(seen, content().size());

  request.sink = [](std::span<const std::uint8_t>) -> bool {
    throw std::runtime_error("disk full");
  };
  EXPECT_THROW(client.request(request), std::runtime_error);
}

TEST_F(HttpClientTest, HeadDoesNotFollowRedirectsGetDoes) {
  HttpClient client;
  const auto head = client.head(server_.url("/redirect"));
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.header("Location"), "/file");

  const auto probe = client.head(server_.url("/file"));
  EXPECT_EQ(probe.status, 200);
  EXPECT_EQ(probe.header("QBM-Test"), "yes");
  EXPECT_TRUE(probe.body.empty());

  const auto get = client.get(server_.url("/redirect"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body.size(), content().size());
  EXPECT_EQ(get.effectiveUrl, server_.url("/file"));
}

TEST_F(HttpClientTest, JsonMultipartAndCustomHeaders) {
  HttpClient client;
  const auto json = client.postJson(server_.url("/echo"), {{"name", "caf\xC3\xA9"}, {"n", 1}},
                                    {{"X-Device", "abc"}});
  const auto answer = json.json();
  EXPECT_EQ(answer["method"], "POST");
  EXPECT_EQ(nlohmann::json::parse(answer["body"].get<std::string>()),
            (nlohmann::json{{"name", "caf\xC3\xA9"}, {"n", 1}}));
  EXPECT_EQ(answer["headers"]["content-type"], "application/json");
  EXPECT_EQ(answer["headers"]["x-device"], "abc");
  EXPECT_FALSE(answer["headers"].contains("expect"));
  EXPECT_EQ(answer["headers"]["user-agent"], std::string("qbm/") + qbm::PUBLIC_VERSION);

  HttpRequest upload;
  upload.method = "PUT";
  upload.url = server_.url("/echo");
  upload.multipart = {{"meta", "{\"a\":1}", std::nullopt, std::nullopt, "application/json"},
                      {"chunk", std::string("\x00\x01\x02", 3), std::nullopt, "part.bin",
                       "application/octet-stream"}};
  const auto multipart = client.request(upload).json();
  EXPECT_EQ(multipart["method"], "PUT");
  const std::string contentType = multipart["headers"]["content-type"];
  ASSERT_EQ(contentType.rfind("multipart/form-data; boundary=", 0), 0u) << contentType;
  const std::string body = multipart["body"];
  EXPECT_NE(body.find("name=\"meta\""), std::string::npos);
  EXPECT_NE(body.find("{\"a\":1}"), std::string::npos);
  EXPECT_NE(body.find("filename=\"part.bin\""), std::string::npos);
  EXPECT_NE(body.find(std::string("\x00\x01\x02", 3)), std::string::npos);
}

TEST_F(HttpClientTest, NonJsonBodyIsAServerReturnError) {
  HttpClient client;
  server_.route("/html", [](const ReceivedRequest&, int fd, const std::atomic<bool>&) {
    LoopbackHttpServer::respond(fd, 200, "<html>");
  });
  const auto response = client.get(server_.url("/html"));
  EXPECT_THROW(response.json(), ServerReturnError);
  EXPECT_NO_THROW(response.raiseForStatus());
  EXPECT_THROW(client.get(server_.url("/nowhere")).raiseForStatus(), HttpStatusError);
}

TEST_F(HttpClientTest, TransportFailuresAreConnectionErrors) {
  // A port nobody listens on: bind, read the port, close.
  std::uint16_t closedPort;
  {
    LoopbackHttpServer gone;
    closedPort = gone.port();
  }
  HttpClient client;
  EXPECT_THROW(client.get("http://127.0.0.1:" + std::to_string(closedPort) + "/"), ConnectionError);

  // A body cut short of its Content-Length.
  server_.route("/cut", [](const ReceivedRequest&, int fd, const std::atomic<bool>&) {
    LoopbackHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nonly this");
  });
  EXPECT_THROW(client.get(server_.url("/cut")), ConnectionError);

  // Read silence after the headers.
  server_.route("/silent", [](const ReceivedRequest&, int fd, const std::atomic<bool>& stop) {
    LoopbackHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12");
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return;  // the client gave up
    }
  });
  ClientOptions quick;
  quick.readTimeout = 1s;
  HttpClient impatient(quick);
  EXPECT_THROW(impatient.get(server_.url("/silent")), ConnectionError);

  EXPECT_THROW(client.get("ftp://127.0.0.1/x"), QbmError);
}

TEST_F(HttpClientTest, RetriesTransientStatusesOnly) {
  std::atomic<int> calls{0};
  server_.route("/flaky", [&calls](const ReceivedRequest&, int fd, const std::atomic<bool>&) {
    LoopbackHttpServer::respond(fd, ++calls < 3 ? 503 : 200, "done");
  });
  ClientOptions options;
  options.retry = {3, 1ms, {503}};
  HttpClient client(options);
  const auto response = client.get(server_.url("/flaky"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(calls.load(), 3);

  calls = -10;  // never recovers within the attempts: the last answer is returned
  EXPECT_EQ(client.get(server_.url("/flaky")).status, 503);
  EXPECT_EQ(calls.load(), -7);

  HttpClient once;  // default: one try
  calls = 0;
  EXPECT_EQ(once.get(server_.url("/flaky")).status, 503);
  EXPECT_EQ(calls.load(), 1);
}

// A body handed over as a view is read in place; a retry sends the same bytes again.
TEST_F(HttpClientTest, ViewBodiesAreSentWholeOnEveryTry) {
  std::string chunk(300'000, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 7 + i / 251);
  std::mutex mutex;
  std::vector<std::string> received;
  server_.route("/flaky-echo", [&](const ReceivedRequest& request, int fd,
                                   const std::atomic<bool>&) {
    std::lock_guard lock(mutex);
    received.push_back(request.body);
    LoopbackHttpServer::respond(fd, received.size() < 2 ? 503 : 200, "done");
  });
  ClientOptions options;
  options.retry = {3, 1ms, {503}};
  HttpClient client(options);

  HttpRequest put;
  put.method = "PUT";
  put.url = server_.url("/flaky-echo");
  put.body = "ignored when a view is set";
  put.bodyView = std::string_view(chunk);
  HttpRequest multipart;
  multipart.method = "POST";
  multipart.url = put.url;
  multipart.multipart = {{"uid", "u1", std::nullopt, std::nullopt, std::nullopt},
                         {"file", "ignored", std::nullopt, "1", "application/octet-stream",
                          std::string_view(chunk)}};
  for (const HttpRequest* request : {&put, &multipart}) {
    SCOPED_TRACE(request->method);
    {
      std::lock_guard lock(mutex);
      received.clear();
    }
    ASSERT_EQ(client.request(*request).status, 200);
    std::lock_guard lock(mutex);
    ASSERT_EQ(received.size(), 2u);
    for (const std::string& body : received) {
      // Whole comparisons without printing 300 kB on a failure.
      if (request == &put) {
        EXPECT_TRUE(body == chunk);
      } else {  // each try has its own boundary
        EXPECT_NE(body.find(chunk), std::string::npos);
        EXPECT_EQ(body.find("ignored"), std::string::npos);
        EXPECT_NE(body.find("u1"), std::string::npos);
      }
    }
  }
}

TEST_F(HttpClientTest, SocketOptionsAreAppliedToEachConnection) {
  ClientOptions options;
  std::vector<int> sockets;
  options.socketOptions = [&](int fd) { sockets.push_back(fd); };
  HttpClient client(options);
  client.get(server_.url("/echo"));
  EXPECT_EQ(sockets.size(), 1u);
  EXPECT_GE(sockets.at(0), 0);
}

TEST_F(HttpClientTest, ShutdownInterruptsATransfer) {
  server_.route("/slow", [](const ReceivedRequest&, int fd, const std::atomic<bool>& stop) {
    LoopbackHttpServer::sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n1");
    while (!stop) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return;
    }
  });
  kernel::Shutdown::resetForTesting();
  HttpClient client;
  std::thread stopper([] {
    std::this_thread::sleep_for(200ms);
    kernel::Shutdown::request();
  });
  EXPECT_THROW(client.get(server_.url("/slow")), UserInterrupt);
  stopper.join();
  kernel::Shutdown::resetForTesting();
}

// Sets an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ProxyFromEnvironment, SchemeDecidesTheVariable) {
  ScopedEnv https("HTTPS_PROXY", "socks5h://127.0.0.1:1");
  ScopedEnv http("HTTP_PROXY", "http://127.0.0.1:2");
  EXPECT_EQ(proxyFromEnvironment("https://x/"), "socks5h://127.0.0.1:1");
  EXPECT_EQ(proxyFromEnvironment("http://x/"), "http://127.0.0.1:2");
  EXPECT_EQ(proxyFromEnvironment("HTTP://x/"), "http://127.0.0.1:2");
}

// microsocks, a real SOCKS5 proxy, started and ended by this test.
class Microsocks {
 public:
  explicit Microsocks(std::uint16_t port) {
    const std::string p = std::to_string(port);
    const char* argv[] = {"microsocks", "-i", "127.0.0.1", "-p", p.c_str(), nullptr};
    if (::posix_spawnp(&pid_, "microsocks", nullptr, nullptr, const_cast<char**>(argv), environ) !=
        0) {
      pid_ = -1;
    }
  }
  ~Microsocks() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST_F(HttpClientTest, TrafficGoesThroughTheEnvironmentProxy) {
  std::uint16_t proxyPort;
  {
    LoopbackHttpServer probe;
    proxyPort = probe.port();
  }
  const std::string proxyUrl = "socks5h://127.0.0.1:" + std::to_string(proxyPort);
  ScopedEnv env("HTTP_PROXY", proxyUrl);
  {
    // No proxy running yet: the request must fail, which shows it does not go direct.
    HttpClient client;
    EXPECT_THROW(client.get(server_.url("/file")), ConnectionError);
  }
  Microsocks proxy(proxyPort);
  if (!proxy.started()) GTEST_SKIP() << "microsocks not installed";
  HttpClient client;
  std::optional<HttpResponse> response;
  // Until the proxy listens; a busy machine may take a while to start it.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!response && std::chrono::steady_clock::now() < deadline) {
    try {
      response = client.get(server_.url("/file"));
    } catch (const ConnectionError&) {
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, content());

  ClientOptions direct;
  direct.proxy = "";
  EXPECT_EQ(HttpClient(direct).get(server_.url("/file")).status, 200);
}

}  // namespace
}  // namespace qbm::net
