// The WebRTC sender behind a real sharing server, driven over HTTP by an in-process receiver
// built directly on the data-channel stack. Runs in a network namespace of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "e2ee/WebRTCStreamHandler.h"
#include "reader/SourceReader.h"
#include "rtc/PeerConnection.h"
#include "server/Server.h"
#include "webrtc/WebRTCManager.h"

namespace qbm::webrtc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits until `holds` is true, at most `limit` (generous: the machine may be busy).
template <typename F>
bool eventually(F holds, std::chrono::seconds limit = 60s) {
  // The condition is checked before the deadline, so one that already holds returns at once;
  // otherwise it is polled every 25 ms. Several callers ignore the result and follow with their
  // own EXPECT.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!holds()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

// One chunk size shared by the server settings, the sender settings, the test encryptor and
// expectedStream, so pieces, frames and reader blocks all line up.
constexpr std::uint64_t CHUNK = 64 * 1024;
// Every share route is prefixed with this identifier; without it the signalling routes answer 403.
const std::string UID = "Ab3dEf7h";

// --- a minimal HTTP/1.1 client: the server closes the connection after every answer --------

struct Reply {
  int status = 0;  // 0: the server closed the connection without an answer
  // Keys are lowercased when parsed, so lookups use names such as "content-type".
  std::map<std::string, std::string> headers;
  std::string body;
};

// `from`: the loopback address the request comes from (the server tells clients apart by it).
Reply http(std::uint16_t port, const std::string& method, const std::string& target,
           const std::string& body = {}, const std::string& userAgent = "qbm-sender-test",
           const std::string& from = "127.0.0.1") {
  // A fresh connection per request, since the server closes after each answer and the reply is
  // read until that close.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Without this 30 s limit a server that never answers would block recv forever; on timeout recv
  // fails and the reply is whatever arrived.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  // Binding the source address before connect lets one test appear as several clients; on Linux
  // every 127.x.y.z address reaches the loopback interface.
  if (::inet_pton(AF_INET, from.c_str(), &source.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind to " + from);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + userAgent + "\r\n";
  // Only POST gets a body and its headers; GET and HEAD are sent with the blank line alone.
  if (method == "POST") {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  request += "\r\n" + body;
  // send may take part of the buffer, so the loop resumes at `done`; MSG_NOSIGNAL turns a closed
  // socket into an error instead of a SIGPIPE that would end the test process.
  for (std::size_t done = 0; done < request.size();) {
    ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buffer[16384];
  // No Content-Length is parsed: the whole reply is what arrives before the server closes or the
  // receive timeout fires.
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    raw.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  Reply reply;
  auto end = raw.find("\r\n\r\n");
  // A reply without a status line or a header end keeps status 0, which the malformed-body case
  // expects.
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
  // The code sits at characters 9 to 11: "HTTP/1.1 204 No Content" gives 204.
  reply.status = std::stoi(raw.substr(9, 3));
  // Header parsing starts after the status line's CRLF and stops at the blank line found above.
  std::size_t at = raw.find("\r\n") + 2;
  while (at < end) {
    auto lineEnd = raw.find("\r\n", at);
    std::string line = raw.substr(at, lineEnd - at);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value starts two characters after the colon, assuming one space between name and
      // value.
      reply.headers[name] = line.substr(colon + 2);
    }
    at = lineEnd + 2;
  }
  reply.body = raw.substr(end + 4);
  return reply;
}

// Sends `body` serialised as JSON to a route under the share identifier.
Reply post(std::uint16_t port, const std::string& route, const nlohmann::json& body,
           const std::string& from = "127.0.0.1") {
  return http(port, "POST", "/" + UID + route, body.dump(), "qbm-sender-test", from);
}

// --- the share -------------------------------------------------------------------------------

struct SenderOptions {
  std::uint64_t maxDownloads = 0;
  bool relayOnly = false;
  // A minute between paced pieces: any transfer that were paced could not finish within the tests'
  // waits.
  std::chrono::microseconds paceDelay{60s};
  std::chrono::milliseconds completionWait{30s};
  std::chrono::milliseconds openWait{300s};
  bool encrypted = false;
  // Applied after the defaults below, so it can override any of them, including caps such as
  // answerWait or maxPeersPerClient.
  std::function<void(WebRTCSettings&)> tune = nullptr;  // further changes to the sender's settings
};

// Keys of the encrypted test share, known to the receiver without a key exchange.
const e2ee::Bytes CONTENT_KEY(32, 0x5A);
// The receiver builds its decryptor from these same two values, so frames can be checked without
// any key exchange.
const e2ee::Bytes NONCE_BASE = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Adapts the e2ee stream encryptor to the server's per-message interface used for data-channel
// frames.
class TestFrameEncryptor : public server::MessageEncryptor {
 public:
  TestFrameEncryptor(const std::string& name, std::uint64_t size, std::uint64_t startChunkIndex)
      : encryptor_(CONTENT_KEY, NONCE_BASE, CHUNK, name, size, startChunkIndex) {}
  // The returned span points into out_, which is cleared on the next call, so the caller must use
  // it before sending another chunk.
  std::span<const std::byte> processChunk(std::span<const std::byte> plain) override {
    out_.clear();
    const auto* p = reinterpret_cast<const std::uint8_t*>(plain.data());
    encryptor_.processChunkInto(e2ee::ByteView(std::span<const std::uint8_t>(p, plain.size())),
                                out_);
    return std::as_bytes(std::span(out_));
  }

 private:
  e2ee::WebRTCStreamEncryptor encryptor_;
  e2ee::Bytes out_;
};

// Only the peer-to-peer frames are used by the sender.
class TestEncryptionEngine : public server::EncryptionEngine {
 public:
  // Must equal CHUNK, so each sealed frame covers exactly one of the item's chunks.
  std::uint64_t chunkSize() const override { return CHUNK; }
  // Only the peer-to-peer path is exercised; any HTTP encrypted download on this share would throw
  // here.
  std::unique_ptr<server::ChunkEncryptor> createEncryptor(const std::string&, std::uint64_t,
                                                          std::uint64_t, bool) override {
    throw std::runtime_error("not used");
  }
  std::unique_ptr<server::MessageEncryptor> createWebRTCEncryptor(
      const std::string& name, std::uint64_t size, std::uint64_t startChunkIndex) override {
    return std::make_unique<TestFrameEncryptor>(name, size, startChunkIndex);
  }
  // The manifest, init and tag replies serve HTTP clients only and are left empty.
  nlohmann::ordered_json manifest(const std::string&, std::uint64_t) const override { return {}; }
  nlohmann::ordered_json handleInit(const std::string&, const std::string&,
                                    std::uint64_t) const override {
    return {};
  }
  nlohmann::ordered_json tagReply(std::uint64_t, std::uint64_t) const override { return {}; }
};

// A sharing server with the WebRTC sender on a free loopback port, serving on its own thread.
class Share {
 public:
  // Builds a server sharing the one file or folder `item`, with its parent as base directory, and
  // starts serving on a background thread.
  Share(const fs::path& item, SenderOptions options) {
    server::ServerSettings settings;
    settings.baseDir = item.parent_path();
    settings.chunkSize = CHUNK;
    settings.cliMode = false;
    // Printed lines come from server threads, so they are collected under mutex_.
    settings.print = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    server::ServerParams params;
    params.directory = item.parent_path();
    params.file = item.filename().string();
    params.uid = UID;
    params.maxDownloads = options.maxDownloads;
    if (options.encrypted) {
      params.e2eeEnabled = true;
      // Every engine the server asks for is a fresh TestEncryptionEngine with the fixed keys.
      params.encryptionEngineFactory =
          [](std::uint64_t) -> std::unique_ptr<server::EncryptionEngine> {
        return std::make_unique<TestEncryptionEngine>();
      };
    }
    // The server calls this factory with its callbacks; each sender gets the test's chunk size,
    // pacing and waits.
    params.peerEngineFactory =
        [options](server::WebRTCCallbacks callbacks) -> std::unique_ptr<server::PeerEngine> {
      WebRTCSettings s;
      // No STUN or TURN servers: candidates are local addresses only, enough for a loopback peer.
      s.iceServers = {};
      s.chunkSize = CHUNK;
      s.chromeEdgeLocalSleepDelay = options.paceDelay;
      // Pacing applies after every CHUNK bytes, so a paced local Chromium receiver gets one piece
      // and then waits paceDelay.
      s.chromeEdgeLocalSleepInterval = CHUNK;
      s.completionWait = options.completionWait;
      s.openWait = options.openWait;
      if (options.tune) options.tune(s);
      // A relay-only sender refuses every offer with 403, as ForceRelayRefusesOffersWith403
      // checks.
      if (options.relayOnly) {
        return std::make_unique<RelayOnlyWebRTCManager>(std::move(callbacks), s);
      }
      return std::make_unique<WebRTCManager>(std::move(callbacks), s);
    };
    server_ = server::createServer(std::move(settings), std::move(params));
    // start blocks until the server stops; exceptions are swallowed so the thread always ends, and
    // stopped_ tells tests that the server stopped itself.
    serving_ = std::thread([this] {
      try {
        server_->start();
      } catch (...) {
      }
      stopped_ = true;
    });
  }
  // Shut down first: joining before it would wait forever on the blocking start.
  ~Share() {
    server_->shutdown();
    serving_.join();
  }

  std::uint16_t port() const { return server_->port(); }
  server::Server& server() { return *server_; }
  // A dynamic_cast on a reference throws std::bad_cast when the engine is not a WebRTCManager.
  WebRTCManager& sender() { return dynamic_cast<WebRTCManager&>(server_->webRTC()); }
  bool stopped() const { return stopped_; }
  // Returns a copy so callers scan lines without holding the lock while the server prints.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Whether a printed line contains `fragment`, waiting a while for it (the sender prints after
  // the receiver may already have seen the last message).
  bool printed(const std::string& fragment) {
    // Polls with eventually's default limit of 60 s.
    return eventually([&] {
      const auto seen = lines();
      return std::any_of(seen.begin(), seen.end(), [&](const std::string& line) {
        return line.find(fragment) != std::string::npos;
      });
    });
  }

 private:
  // Declared before server_, so the print callback's mutex_ and lines_ outlive the server, which
  // is destroyed first among them.
  std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
  std::unique_ptr<server::Server> server_;
  std::atomic<bool> stopped_{false};
  std::thread serving_;
};

// --- the receiver ------------------------------------------------------------------------------

// Asks the share for an offer, answers it, trades candidates over HTTP and collects messages.
class Receiver {
 public:
  Receiver(std::uint16_t port, const std::string& offerQuery, nlohmann::json clientInfo,
           std::uint64_t maxMessageSize = CHUNK + 64, std::string from = "127.0.0.1")
      : port_(port), from_(std::move(from)) {
    // The order matters: offer, peer connection with callbacks, remote description, answer, then
    // the signalling thread, so no candidate or channel event is missed.
    Reply offer =
        http(port, "GET", "/" + UID + "/offer" + offerQuery, {}, "qbm-sender-test", from_);
    if (offer.status != 200)
      throw std::runtime_error("offer answered " + std::to_string(offer.status));
    contentType = offer.headers["content-type"];
    auto json = nlohmann::json::parse(offer.body);
    peerId = json.at("peerId").get<std::string>();
    offerType = json.at("type").get<std::string>();

    rtc::Configuration config;
    // Advertised to the sender as the largest message this receiver accepts; CHUNK + 64 fits a
    // sealed frame, CHUNK alone does not.
    config.maxMessageSize = maxMessageSize;
    pc_ = std::make_unique<rtc::PeerConnection>(config);
    // Local candidates are queued for the signalling thread instead of being posted from the peer
    // connection's callback.
    pc_->onLocalCandidate([this](rtc::IceCandidate c) {
      std::lock_guard lock(mutex_);
      outgoing_.push_back(c);
    });
    pc_->onDataChannel([this](std::shared_ptr<rtc::DataChannel> channel) {
      // Binary messages are appended to `bytes` with their sizes kept apart; text messages ("EOF"
      // or "ERROR") go to `texts`; waiters are woken in both cases.
      channel->onMessage([this](rtc::Message m) {
        std::lock_guard lock(mutex_);
        if (auto* b = std::get_if<rtc::Binary>(&m)) {
          sizes.push_back(b->size());
          bytes.append(reinterpret_cast<const char*>(b->data()), b->size());
        } else {
          texts.push_back(std::get<std::string>(m));
        }
        changed_.notify_all();
      });
      std::lock_guard lock(mutex_);
      // Keeping the channel referenced keeps its message callback alive for the rest of the
      // transfer.
      channel_ = channel;
    });
    pc_->setRemoteDescription(json.at("sdp").get<std::string>(), rtc::DescriptionType::Offer);
    std::string answer = pc_->createAnswer();
    Reply answered = post(
        port, "/answer",
        {{"peerId", peerId}, {"type", "answer"}, {"sdp", answer}, {"clientInfo", clientInfo}},
        from_);
    // "OK" means the sender took the answer; "skip" would mean it no longer knows the peer.
    if (answered.body != "OK") throw std::runtime_error("answer answered " + answered.body);
    // Started last, once peerId is known, since signal posts and polls under it.
    signalling_ = std::thread([this] { signal(); });
  }

  // Joining before close keeps the signalling thread from using a closed connection; stop_ is only
  // checked between requests, so the join may wait for one HTTP round trip.
  ~Receiver() {
    stop_ = true;
    signalling_.join();
    pc_->close();
  }

  // Waits until a text message arrived ("EOF" or "ERROR").
  bool waitForText(std::chrono::seconds limit = 120s) {
    std::unique_lock lock(mutex_);
    // Returns false if no text message came within `limit`.
    return changed_.wait_for(lock, limit, [this] { return !texts.empty(); });
  }
  bool waitForBytes(std::size_t n, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return bytes.size() >= n; });
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return texts;
  }
  std::string data() {
    std::lock_guard lock(mutex_);
    return bytes;
  }
  std::vector<std::size_t> pieceSizes() {
    std::lock_guard lock(mutex_);
    return sizes;
  }
  std::vector<nlohmann::json> senderCandidates() {
    std::lock_guard lock(mutex_);
    return polled_;
  }

  std::string peerId;
  std::string offerType;
  std::string contentType;

 private:
  // Each round flushes queued local candidates, then drains the sender's queue until it answers
  // other than 200 or sends its end marker; after that marker only local candidates are posted.
  void signal() {
    bool remoteDone = false;
    while (!stop_) {
      std::deque<rtc::IceCandidate> out;
      {
        std::lock_guard lock(mutex_);
        out.swap(outgoing_);
      }
      for (const auto& c : out) {
        post(port_, "/candidate",
             {{"peerId", peerId},
              {"candidate", c.candidate},
              {"sdpMid", c.sdpMid},
              {"sdpMLineIndex", c.sdpMLineIndex}},
             from_);
      }
      while (!remoteDone && !stop_) {
        Reply r = http(port_, "GET", "/" + UID + "/candidate?peer=" + peerId, {},
                       "qbm-sender-test", from_);
        // 204 means the sender's queue is empty for now and 404 means the peer is unknown; either
        // ends this round of polling.
        if (r.status != 200) break;
        auto c = nlohmann::json::parse(r.body);
        {
          std::lock_guard lock(mutex_);
          polled_.push_back(c);
        }
        // The sender's end marker tells the peer connection that no more remote candidates will
        // come.
        if (c.at("candidate") == "end-of-candidates") {
          pc_->addRemoteEndOfCandidates();
          remoteDone = true;
        } else {
          pc_->addRemoteCandidate({c.at("candidate").get<std::string>(),
                                   c.at("sdpMid").get<std::string>(),
                                   c.at("sdpMLineIndex").get<int>()});
        }
      }
      // A short pause keeps the rounds from flooding the server with requests.
      std::this_thread::sleep_for(20ms);
    }
  }

  std::uint16_t port_;
  std::string from_;
  std::unique_ptr<rtc::PeerConnection> pc_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<rtc::IceCandidate> outgoing_;     // guarded by mutex_
  std::shared_ptr<rtc::DataChannel> channel_;  // guarded by mutex_
  // The data of every binary message in arrival order, which the tests compare byte for byte.
  std::string bytes;                           // guarded by mutex_
  std::vector<std::size_t> sizes;              // guarded by mutex_
  std::vector<std::string> texts;              // guarded by mutex_
  std::vector<nlohmann::json> polled_;         // guarded by mutex_
  // Atomic because the destructor sets it while the signalling thread reads it.
  std::atomic<bool> stop_{false};
  std::thread signalling_;
};

// Client information of a command-line receiver, which the transfer tests show is never paced.
nlohmann::json cliClient() {
  return {{"browser", "cli"},
          {"domain", "cli"},
          {"protocol", "webrtc"},
          {"userAgent", "quillbeam-cli"}};
}

// --- fixtures ----------------------------------------------------------------------------------

class WebRTCSender : public ::testing::Test {
 protected:
  // A directory per process and per test, so parallel runs and earlier failed runs do not collide;
  // leftovers are removed first.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("qbm-sender-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "share");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Fills `path` with deterministic bytes: with seed 1, byte 0 is 7 and byte 1 is 138, and the i
  // >> 11 term shifts the pattern every 2048 bytes.
  fs::path writeFile(const fs::path& path, std::size_t size, unsigned seed) {
    fs::create_directories(path.parent_path());
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
      content[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 11)) & 0xFF);
    }
    // The temporary stream is flushed and closed at the end of this statement, before the path is
    // returned.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
    return path;
  }

  // The bytes a reader of `item` yields from `offset`: what the receiver must get.
  static std::string expectedStream(const fs::path& item, std::uint64_t offset) {
    // Reads the item as the sharing side would, from `offset`, block by block until an empty block
    // ends it; for a folder this is the stream the receiver must get.
    auto reader = reader::SourceReader::build(item);
    auto cursor = reader->iterChunks(CHUNK, static_cast<std::int64_t>(offset));
    std::string out;
    for (auto block = cursor->next(); !block.empty(); block = cursor->next()) {
      out.append(reinterpret_cast<const char*>(block.data()), block.size());
    }
    return out;
  }

  fs::path root_;
};

// --- settings ------------------------------------------------------------------------------

TEST(WebRTCSenderSettings, StunServersAndPacingComeFromTheEnvironment) {
  ::unsetenv("WEBRTC_ICE_SERVERS");
  // With the variable unset the defaults are five STUN entries, the last two on one host.
  const auto defaults = iceServersFromEnvironment();
  ASSERT_EQ(defaults.size(), 5u);
  const char* ports[] = {":19302", ":3478", ":443", ":80", ":443"};
  for (std::size_t i = 0; i < defaults.size(); ++i) {
    SCOPED_TRACE(defaults[i]);
    EXPECT_EQ(defaults[i].rfind("stun:", 0), 0u);
    EXPECT_TRUE(defaults[i].ends_with(ports[i]));
  }
  // The last two share one host.
  EXPECT_EQ(defaults[3].substr(0, defaults[3].rfind(':')),
            defaults[4].substr(0, defaults[4].rfind(':')));

  struct Case {
    const char* value;
    std::vector<std::string> servers;
  };
  // The variable is split on commas and trimmed; empty entries and the turn: entry are dropped,
  // and an empty value gives no servers at all.
  for (const Case& c :
       {Case{"", {}}, Case{"stun:127.0.0.1:3478", {"stun:127.0.0.1:3478"}},
        Case{" stun:a.test:1 , turn:b.test:2,,stun:c.test ", {"stun:a.test:1", "stun:c.test"}}}) {
    SCOPED_TRACE(c.value);
    ::setenv("WEBRTC_ICE_SERVERS", c.value, 1);
    EXPECT_EQ(iceServersFromEnvironment(), c.servers);
  }

  ::setenv("WEBRTC_CHROME_EDGE_LOCAL_SLEEP_DELAY", "0.25", 1);
  ::setenv("WEBRTC_CHROME_EDGE_LOCAL_SLEEP_INTERVAL", "nonsense", 1);
  // "0.25" is read as seconds, giving 250 ms; an unreadable interval falls back to the chunk size.
  auto settings = WebRTCSettings::fromEnvironment(CHUNK, false);
  EXPECT_EQ(settings.chromeEdgeLocalSleepDelay, 250ms);
  EXPECT_EQ(settings.chromeEdgeLocalSleepInterval, CHUNK);
  ::setenv("WEBRTC_CHROME_EDGE_LOCAL_SLEEP_DELAY", "soon", 1);
  ::setenv("WEBRTC_CHROME_EDGE_LOCAL_SLEEP_INTERVAL", "1000", 1);
  // An unreadable delay falls back to 47 ms, while a readable interval of 1000 is taken as given.
  settings = WebRTCSettings::fromEnvironment(CHUNK, false);
  EXPECT_EQ(settings.chromeEdgeLocalSleepDelay, 47ms);
  EXPECT_EQ(settings.chromeEdgeLocalSleepInterval, 1000u);
  EXPECT_EQ(settings.chunkSize, CHUNK);
  // Unset again so later tests in the process see the defaults.
  for (const char* name : {"WEBRTC_ICE_SERVERS", "WEBRTC_CHROME_EDGE_LOCAL_SLEEP_DELAY",
                           "WEBRTC_CHROME_EDGE_LOCAL_SLEEP_INTERVAL"}) {
    ::unsetenv(name);
  }
}

// --- transfers ---------------------------------------------------------------------------------

TEST_F(WebRTCSender, SendsTheItemByteExactFromTheOffsetAndCountsTheDownloadOnce) {
  struct Case {
    const char* name;
    std::size_t fileSize;  // 0 with `folder`: a folder of three files
    bool folder;
    std::uint64_t offset;
    nlohmann::json client;
  };
  // The pace delay is a minute: a transfer that were paced would not finish here, so the
  // remote Chromium and the Firefox receiver show they are not paced.
  const Case cases[] = {
      {"file of 3.5 pieces", CHUNK * 7 / 2, false, 0, cliClient()},
      {"file resumed at 1000",
       CHUNK * 2 + 17,
       false,
       1000,
       {{"browser", "chrome"}, {"domain", "example.test"}, {"isLocalConnection", false}}},
      {"empty file", 0, false, 0, {{"browser", "firefox"}, {"isLocalConnection", true}}},
      {"folder as ZIP", 0, true, 0, nlohmann::json::object()},
  };
  // Each case gets its own share and receiver; the item is removed at the end so the next case
  // writes its own.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path item = root_ / "share" / (c.folder ? "album" : "data.bin");
    if (c.folder) {
      writeFile(item / "a.bin", CHUNK + 5, 1);
      writeFile(item / "sub" / "b.txt", 3000, 2);
      writeFile(item / "c.bin", CHUNK * 2, 3);
    } else {
      writeFile(item, c.fileSize, 4);
    }
    // Default options: the minute-long pace delay would stall any paced transfer, so finishing
    // proves these clients are not paced.
    Share share(item, {});
    std::string query = c.offset > 0 ? "?offset=" + std::to_string(c.offset) : "";
    Receiver receiver(share.port(), query, c.client);
    EXPECT_EQ(receiver.offerType, "offer");
    EXPECT_EQ(receiver.contentType, "application/json; charset=utf-8");
    // The peer identifier is 32 lowercase hexadecimal characters.
    EXPECT_EQ(receiver.peerId.size(), 32u);
    EXPECT_EQ(receiver.peerId.find_first_not_of("0123456789abcdef"), std::string::npos);

    ASSERT_TRUE(receiver.waitForText());
    EXPECT_EQ(receiver.received(), std::vector<std::string>{"EOF"});
    const std::string expected = expectedStream(item, c.offset);
    EXPECT_EQ(receiver.data().size(), expected.size());
    EXPECT_TRUE(receiver.data() == expected);
    // Unencrypted pieces never exceed one chunk, whatever the receiver's message limit.
    for (std::size_t piece : receiver.pieceSizes()) EXPECT_LE(piece, CHUNK);
    EXPECT_TRUE(share.printed("Finish transfer "));
    // The sender names the peer by the first five characters of its identifier.
    EXPECT_TRUE(share.printed("for [#" + receiver.peerId.substr(0, 5) + "], please wait"));
    // Not counted before the receiver reports completion.
    EXPECT_EQ(share.server().downloadCount(), 0u);

    // receivedBytes reports the whole expected size, as a finished receiver would.
    Reply done = post(share.port(), "/complete",
                      {{"peerId", receiver.peerId}, {"receivedBytes", expected.size()}});
    EXPECT_EQ(done.status, 200);
    EXPECT_EQ(done.body, "OK");
    // The count rises on the server's side after the reply, so it is waited for before the exact
    // check.
    eventually([&] { return share.server().downloadCount() != 0; });
    EXPECT_EQ(share.server().downloadCount(), 1u);
    // The peer is gone: a second report is skipped and counts nothing.
    EXPECT_EQ(post(share.port(), "/complete", {{"peerId", receiver.peerId}}).body, "skip");
    // A pause so a late second count would show up in the next check.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(share.server().downloadCount(), 1u);
    fs::remove_all(item);
  }
}

TEST_F(WebRTCSender, SenderCandidatesEndWithEndOfCandidates) {
  fs::path item = writeFile(root_ / "share" / "x.bin", 100, 1);
  Share share(item, {});
  Receiver receiver(share.port(), "", cliClient());
  ASSERT_TRUE(receiver.waitForText());
  // The channel may open before the receiver polled the last entry.
  const nlohmann::json end = {{"candidate", "end-of-candidates"}};
  // The sender may finish before the receiver has polled its end marker, so the test waits for it.
  eventually([&] {
    const auto seen = receiver.senderCandidates();
    return !seen.empty() && seen.back() == end;
  });
  auto polled = receiver.senderCandidates();
  // At least one real candidate before the end marker.
  ASSERT_GE(polled.size(), 2u);
  EXPECT_EQ(polled.back(), (nlohmann::json{{"candidate", "end-of-candidates"}}));
  // Real candidates keep their SDP form, starting with "candidate:", and carry sdpMid and
  // sdpMLineIndex.
  EXPECT_EQ(polled.front().at("candidate").get<std::string>().rfind("candidate:", 0), 0u);
  EXPECT_TRUE(polled.front().contains("sdpMid"));
  EXPECT_TRUE(polled.front().contains("sdpMLineIndex"));
  // Everything was taken: the queue now answers 204 without a body.
  Reply empty = http(share.port(), "GET", "/" + UID + "/candidate?peer=" + receiver.peerId);
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.body.empty());
}

TEST_F(WebRTCSender, ReachingTheDownloadLimitEndsTheShareFromTheSendersLoop) {
  fs::path item = writeFile(root_ / "share" / "x.bin", CHUNK + 1, 1);
  // With a limit of one, the first completion report stops the server from the sender's side;
  // stopped() turns true once start returns.
  Share share(item, {.maxDownloads = 1});
  Receiver receiver(share.port(), "", cliClient());
  ASSERT_TRUE(receiver.waitForText());
  EXPECT_EQ(post(share.port(), "/complete", {{"peerId", receiver.peerId}}).body, "OK");
  EXPECT_TRUE(eventually([&] { return share.stopped(); }));
  EXPECT_EQ(share.server().downloadCount(), 1u);
  EXPECT_TRUE(share.printed("Maximum downloads (1) reached. Shutting down server."));
}

TEST_F(WebRTCSender, WithoutACompletionReportTheDownloadCountsAfterTheWait) {
  fs::path item = writeFile(root_ / "share" / "x.bin", 1000, 1);
  // No /complete is ever sent: after half a second without one the download counts anyway.
  Share share(item, {.completionWait = 500ms});
  Receiver receiver(share.port(), "", cliClient());
  ASSERT_TRUE(receiver.waitForText());
  eventually([&] { return share.server().downloadCount() != 0; });
  EXPECT_EQ(share.server().downloadCount(), 1u);
}

TEST_F(WebRTCSender, ALocalChromiumReceiverIsPacedAndClosingMidTransferReturnsPromptly) {
  fs::path item = writeFile(root_ / "share" / "x.bin", CHUNK * 4, 1);
  auto share = std::make_unique<Share>(item, SenderOptions{});
  // A local Chromium receiver gets one piece and then the default one-minute pause.
  Receiver receiver(share->port(), "",
                    {{"browser", "chrome"}, {"isLocalConnection", true}, {"domain", "localhost"}});
  // One piece, then a pause of a minute.
  ASSERT_TRUE(receiver.waitForBytes(CHUNK));
  // Enough time for a second piece to arrive if the pause were not applied.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(receiver.data().size(), CHUNK);
  const auto before = std::chrono::steady_clock::now();
  // Shut down from the test thread while the sender's task is paused.
  share->server().shutdown();
  // Far below the pause: the shut-down cancelled the paused task instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  std::this_thread::sleep_for(300ms);
  // A cancelled transfer sends neither "EOF" nor "ERROR" and counts nothing.
  EXPECT_TRUE(receiver.received().empty());
  EXPECT_EQ(share->server().downloadCount(), 0u);
  // Destroys the share, which shuts down again and joins the serving thread, before the receiver
  // is destroyed.
  share.reset();
}

TEST_F(WebRTCSender, AFolderChangedMidTransferAbortsWithErrorAndRecordsIt) {
  fs::path item = root_ / "share" / "album";
  for (int i = 0; i < 3; ++i) writeFile(item / ("f" + std::to_string(i) + ".bin"), CHUNK * 2, i);
  // A local Chromium receiver is paced a second after each piece, time to change the folder.
  Share share(item, {.paceDelay = 1s});
  Receiver receiver(share.port(), "", {{"browser", "edge"}, {"isLocalConnection", true}});
  // Changing the files only after the first bytes makes the change happen mid-transfer.
  ASSERT_TRUE(receiver.waitForBytes(1));
  for (int i = 0; i < 3; ++i) {
    fs::path f = item / ("f" + std::to_string(i) + ".bin");
    // Each file gets one more byte and different contents, and its time moves 10 s ahead, so both
    // size and time differ from what the sender saw.
    writeFile(f, CHUNK * 2 + 1, 9);
    fs::last_write_time(f, fs::last_write_time(f) + 10s);
  }
  // The sender detects the change and ends with "ERROR" instead of "EOF".
  ASSERT_TRUE(receiver.waitForText(60s));
  EXPECT_EQ(receiver.received(), std::vector<std::string>{"ERROR"});
  EXPECT_TRUE(share.printed("TRANSFER ABORTED: "));
  EXPECT_TRUE(share.printed("The shared folder contents changed during the transfer."));
  // The last error is kept as a JSON object naming the error type and exception class.
  auto lastError = share.server().lastError();
  ASSERT_TRUE(lastError.is_object());
  EXPECT_EQ(lastError["type"], "folder_changed");
  EXPECT_EQ(lastError["exceptionClass"], "FolderChangedException");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(share.server().downloadCount(), 0u);
  // The aborted peer is gone, so a late completion report is skipped and counts nothing.
  EXPECT_EQ(post(share.port(), "/complete", {{"peerId", receiver.peerId}}).body, "skip");
}

// Every chunk is sealed under its own index on every path (HTTP bodies use the same nonces), so a
// frame is always a whole chunk (or the item's last) carrying the item's chunk index.
TEST_F(WebRTCSender, AnEncryptedShareFramesWholeChunksUnderTheItemsChunkIndices) {
  // Three whole chunks and 100 bytes: four frames from the start, and (CHUNK + 100 + CHUNK - 1) /
  // CHUNK = 2 frames from chunk 2.
  const std::uint64_t size = CHUNK * 3 + 100;
  fs::path item = writeFile(root_ / "share" / "secret.bin", size, 5);
  const std::string plain = expectedStream(item, 0);
  // One encrypted share serves both receivers in turn.
  Share share(item, {.encrypted = true});
  struct Case {
    const char* name;
    std::uint64_t offset;  // a whole number of chunks
  };
  for (const Case& c : {Case{"from the start", 0}, Case{"resumed at chunk 2", 2 * CHUNK}}) {
    SCOPED_TRACE(c.name);
    // CHUNK + 64 leaves room for the 31-byte frame header on a full chunk.
    Receiver receiver(share.port(), c.offset > 0 ? "?offset=" + std::to_string(c.offset) : "",
                      cliClient(), CHUNK + 64);
    ASSERT_TRUE(receiver.waitForText());
    EXPECT_EQ(receiver.received(), std::vector<std::string>{"EOF"});
    const std::string frames = receiver.data();
    const auto sizes = receiver.pieceSizes();
    // The index of the first frame: 2 * CHUNK / CHUNK = 2 for the resumed case.
    const std::uint64_t first = c.offset / CHUNK;
    // One frame per chunk from the offset, the last one short when the size is not a multiple of
    // CHUNK.
    ASSERT_EQ(sizes.size(), (size - c.offset + CHUNK - 1) / CHUNK);
    std::size_t at = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      // Header: magic, version, then the frame's index as 64-bit big-endian.
      ASSERT_GE(sizes[i], 31u);
      std::uint64_t index = 0;
      for (int b = 0; b < 8; ++b) {
        // Bytes 3 to 10 are read as a big-endian index: seven zero bytes and then 2 give index 2.
        index = (index << 8) | static_cast<std::uint8_t>(frames[at + 3 + b]);
      }
      EXPECT_EQ(index, first + i);
      // The last frame from the start holds size - 3 * CHUNK = 100 plain bytes, so its size is
      // 131.
      EXPECT_EQ(sizes[i] - 31, std::min<std::uint64_t>(CHUNK, size - (first + i) * CHUNK));
      at += sizes[i];
    }
    // All frames are decrypted together in one call, then flushed; the result must be exactly the
    // plain stream from the offset.
    e2ee::WebRTCStreamDecryptor decryptor(CONTENT_KEY, NONCE_BASE, "secret.bin", size);
    const auto* p = reinterpret_cast<const std::uint8_t*>(frames.data());
    e2ee::Bytes out =
        decryptor.processChunk(e2ee::ByteView(std::span<const std::uint8_t>(p, frames.size())));
    e2ee::Bytes rest = decryptor.flush();
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_TRUE(std::string(out.begin(), out.end()) == plain.substr(c.offset));
    // Each finished receiver reports completion so its peer ends before the next case starts.
    EXPECT_EQ(post(share.port(), "/complete", {{"peerId", receiver.peerId}}).body, "OK");
  }

  // A start inside a chunk is refused at the offer, before any peer exists.
  EXPECT_EQ(
      http(share.port(), "GET", "/" + UID + "/offer?offset=" + std::to_string(CHUNK + 7)).status,
      400);
  // A receiver whose message limit cannot hold a whole chunk's frame gets no frame at all (a
  // shorter piece would be sealed under a chunk's nonce): the transfer fails, the receiver goes
  // over HTTP.
  Receiver small(share.port(), "", cliClient(), CHUNK);
  // Its message limit of exactly CHUNK cannot hold a 31-byte header plus a full chunk.
  ASSERT_TRUE(small.waitForText());
  EXPECT_EQ(small.received(), std::vector<std::string>{"ERROR"});
  EXPECT_TRUE(small.data().empty());
}

TEST_F(WebRTCSender, AnOfferThatIsNeverAnsweredIsDroppedAfterTheOpenWait) {
  fs::path item = writeFile(root_ / "share" / "x.bin", 10, 1);
  // An offer that is never answered is dropped after 300 ms.
  Share share(item, {.openWait = 300ms});
  Reply offer = http(share.port(), "GET", "/" + UID + "/offer");
  ASSERT_EQ(offer.status, 200);
  const std::string peer = nlohmann::json::parse(offer.body).at("peerId");
  // The manager rejects an identifier it does not know, here the real one with its first character
  // cut off, with "skip", leaving the real peer untouched.
  EXPECT_EQ(share.server().webRTC().setAnswer({{"peerId", peer.substr(1)}}), "skip");
  // The candidate route answers 404 once the unanswered peer has been dropped.
  eventually([&] {
    return http(share.port(), "GET", "/" + UID + "/candidate?peer=" + peer).status == 404;
  });
  EXPECT_EQ(http(share.port(), "GET", "/" + UID + "/candidate?peer=" + peer).status, 404);
  // The dropped peer can no longer complete, and nothing was counted.
  EXPECT_EQ(post(share.port(), "/complete", {{"peerId", peer}}).body, "skip");
  EXPECT_EQ(share.server().downloadCount(), 0u);
}

// --- caps on peers ------------------------------------------------------------------------------

std::size_t entriesIn(const char* directory) {
  // Counts the entries of a directory; under /proc/self the task and fd directories give the
  // threads and open descriptors of this process.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(directory), fs::directory_iterator()));
}

// Offers from `from` until `count` were made; returns how many were granted. Every refusal must
// be the policy refusal that sends receivers to HTTP.
std::size_t offerFlood(std::uint16_t port, const std::string& from, int count) {
  // Only 200 and 403 are expected; every refusal must carry the text that sends receivers to HTTP.
  std::size_t granted = 0;
  for (int i = 0; i < count; ++i) {
    Reply r = http(port, "GET", "/" + UID + "/offer", {}, "qbm-sender-test", from);
    if (r.status == 200) {
      ++granted;
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_NE(r.body.find("Too many peer-to-peer connections"), std::string::npos) << r.body;
    }
  }
  return granted;
}

TEST_F(WebRTCSender, AnOfferFloodIsCappedPerClientAndShareAndCostsNoThreadPerPeer) {
  fs::path item = writeFile(root_ / "share" / "x.bin", CHUNK * 3 + 5, 1);
  // Offers wait long for their answers here: none of the flood expires while it is counted.
  Share share(item, {.tune = [](WebRTCSettings& s) { s.answerWait = 300s; }});
  // Default settings give the caps the sender runs with, since tune here changes only answerWait.
  const WebRTCSettings caps;
  auto download = [&](const std::string& from) {
    Receiver receiver(share.port(), "", cliClient(), CHUNK + 64, from);
    ASSERT_TRUE(receiver.waitForText());
    EXPECT_EQ(receiver.received(), std::vector<std::string>{"EOF"});
    EXPECT_EQ(receiver.data().size(), CHUNK * 3 + 5);
    EXPECT_EQ(post(share.port(), "/complete", {{"peerId", receiver.peerId}}, from).body, "OK");
  };
  // A first transfer starts what every later one shares (the network thread, the SCTP timers).
  download("127.0.0.1");
  // The baseline is taken once the first peer is gone.
  ASSERT_TRUE(eventually([&] { return share.sender().peerCount() == 0; }));
  const std::size_t threads = entriesIn("/proc/self/task");
  const std::size_t descriptors = entriesIn("/proc/self/fd");

  // One link holder floods: it gets its share of pending peers, the rest is refused, and
  // another receiver still downloads peer to peer.
  EXPECT_EQ(offerFlood(share.port(), "127.0.0.1", 100), caps.maxPendingPeersPerClient);
  // Another address still downloads peer to peer while the flood's peers are pending.
  download("127.0.0.2");
  // After that download ends, only the flood's pending peers remain.
  ASSERT_TRUE(eventually([&] {
    return share.sender().peerCount() == caps.maxPendingPeersPerClient;
  }));
  // More addresses fill the share's cap of pending peers, and no more.
  EXPECT_EQ(offerFlood(share.port(), "127.0.0.2", 100),
            caps.maxPendingPeers - caps.maxPendingPeersPerClient);
  // With the share's cap full, a third address gets nothing.
  EXPECT_EQ(offerFlood(share.port(), "127.0.0.3", 30), 0u);
  EXPECT_EQ(share.sender().peerCount(), caps.maxPendingPeers);

  // The pending peers hold sockets but no thread of their own. Connection threads of the flood
  // end shortly after their answers.
  EXPECT_TRUE(eventually([&] { return entriesIn("/proc/self/task") <= threads; }))
      << entriesIn("/proc/self/task") << " threads, " << threads << " before the flood";
  const std::size_t perPeer = 4;  // the ICE agent's sockets: one per local address
  // Descriptors may grow by at most perPeer for each pending peer above the baseline.
  EXPECT_TRUE(eventually([&] {
    return entriesIn("/proc/self/fd") <= descriptors + caps.maxPendingPeers * perPeer;
  })) << entriesIn("/proc/self/fd") << " descriptors, " << descriptors << " before the flood";
}

TEST_F(WebRTCSender, OpenPeersCountAgainstTheirClientsCap) {
  fs::path item = writeFile(root_ / "share" / "x.bin", CHUNK * 4, 1);
  // A local Chromium receiver is paced a minute after its first piece: its peer stays open.
  Share share(item, {.tune = [](WebRTCSettings& s) { s.maxPeersPerClient = 1; }});
  Receiver receiver(share.port(), "",
                    {{"browser", "chrome"}, {"isLocalConnection", true}, {"domain", "localhost"}});
  ASSERT_TRUE(receiver.waitForBytes(CHUNK));
  // The paced receiver's own address is refused every offer while its peer stays open.
  EXPECT_EQ(offerFlood(share.port(), "127.0.0.1", 3), 0u);
  // Another address still gets its one peer.
  EXPECT_EQ(offerFlood(share.port(), "127.0.0.2", 1), 1u);
}

// --- routes ------------------------------------------------------------------------------------

TEST_F(WebRTCSender, ForceRelayRefusesOffersWith403) {
  fs::path item = writeFile(root_ / "share" / "x.bin", 10, 1);
  // relayOnly makes the share use RelayOnlyWebRTCManager.
  Share share(item, {.relayOnly = true});
  Reply offer = http(share.port(), "GET", "/" + UID + "/offer");
  EXPECT_EQ(offer.status, 403);
  EXPECT_NE(offer.body.find("disabled by server policy (--force-relay)"), std::string::npos);
  // The relay-only manager also answers "skip" to any answer, as it holds no peers.
  EXPECT_EQ(share.server().webRTC().setAnswer(nlohmann::json::object()), "skip");
}

TEST_F(WebRTCSender, FaultInjectionParametersOfTheOffer) {
  fs::path item = writeFile(root_ / "share" / "x.bin", 10, 1);
  Share share(item, {});
  struct Case {
    const char* query;
    int status;
  };
  // "true", "YES" and "1" turn on the simulated failure with a 500; "no" and an empty value do
  // not; a stall request and an unreadable offset still get an offer.
  for (const Case& c :
       {Case{"?simulate-ice-failure=true", 500}, Case{"?simulate-ice-failure=YES", 500},
        Case{"?simulate-ice-failure=1&offset=5", 500}, Case{"?simulate-ice-failure=no", 200},
        Case{"?simulate-ice-failure=", 200}, Case{"?simulate-stall=true&stall-after=100", 200},
        Case{"?offset=notanumber", 200}}) {
    SCOPED_TRACE(c.query);
    Reply r = http(share.port(), "GET", "/" + UID + "/offer" + c.query);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 500) {
      EXPECT_NE(r.body.find("Simulated ICE connection failure for testing"), std::string::npos);
    } else {
      EXPECT_EQ(nlohmann::json::parse(r.body).at("type"), "offer");
    }
  }
}

TEST_F(WebRTCSender, SignallingRoutesAnswerMalformedAndUnknownRequests) {
  fs::path item = writeFile(root_ / "share" / "x.bin", 10, 1);
  Share share(item, {});
  Reply offer = http(share.port(), "GET", "/" + UID + "/offer");
  ASSERT_EQ(offer.status, 200);
  const std::string peer = nlohmann::json::parse(offer.body).at("peerId");
  // A well-formed identifier that names no peer.
  const std::string unknown(32, 'f');

  struct Case {
    const char* name;
    std::string route;
    std::string body;
    int status;
    std::string reply;  // exact body for 200, a fragment otherwise
  };
  // Requests without a usable peer answer 200 "skip"; a known peer with a missing field or an
  // unparsable value answers 500.
  const Case cases[] = {
      {"answer, empty body", "/answer", "", 200, "skip"},
      {"answer, no peerId", "/answer", R"({"type":"answer","sdp":"v=0"})", 200, "skip"},
      {"answer, unknown peer", "/answer",
       R"({"peerId":")" + unknown + R"(","sdp":"v=0","type":"answer"})", 200, "skip"},
      {"answer, a JSON list", "/answer", "[1,2]", 200, "skip"},
      {"answer without sdp", "/answer", R"({"peerId":")" + peer + R"(","type":"answer"})", 500,
       "without sdp"},
      {"answer without type", "/answer", R"({"peerId":")" + peer + R"(","sdp":"v=0"})", 500,
       "without type"},
      {"answer, garbage sdp", "/answer",
       R"({"peerId":")" + peer + R"(","type":"answer","sdp":"nonsense"})", 500, ""},
      {"candidate, no peerId", "/candidate",
       R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})", 200, "skip"},
      {"candidate, unknown peer", "/candidate",
       R"({"peerId":")" + unknown + R"(","candidate":"x"})", 200, "skip"},
      {"candidate, end", "/candidate",
       R"({"peerId":")" + peer + R"(","candidate":" end-of-candidates "})", 200, "skip"},
      {"candidate, empty", "/candidate", R"({"peerId":")" + peer + R"(","candidate":""})", 200,
       "skip"},
      {"candidate, unparsable", "/candidate",
       R"({"peerId":")" + peer + R"(","candidate":"candidate:garbage"})", 500, ""},
      {"candidate, good", "/candidate",
       R"({"peerId":")" + peer +
           R"(","candidate":"candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host","sdpMid":"0","sdpMLineIndex":0})",
       200, "OK"},
      {"complete, no peerId", "/complete", "{}", 200, "skip"},
      {"complete, unknown peer", "/complete", R"({"peerId":")" + unknown + R"("})", 200, "skip"},
      {"body that is not JSON", "/answer", "{nope", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = http(share.port(), "POST", "/" + UID + c.route, c.body);
    EXPECT_EQ(r.status, c.status);
    // Every 200 answer here is plain text with an exact Content-Length.
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.reply);
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers["content-length"], std::to_string(c.reply.size()));
    } else if (c.status == 500) {
      EXPECT_NE(r.body.find(c.reply), std::string::npos) << r.body;
    }
  }

  struct Poll {
    const char* name;
    std::string target;
    int status;
  };
  for (const Poll& p :
       {Poll{"no peer", "/candidate", 404}, Poll{"unknown", "/candidate?peer=" + unknown, 404},
        Poll{"known", "/candidate?peer=" + peer, 200}}) {
    SCOPED_TRACE(p.name);
    Reply r = http(share.port(), "GET", "/" + UID + p.target);
    if (p.status == 404) {
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, "404");
    } else {
      // A known peer answers 200 with a candidate or 204 when its queue is empty, depending on
      // timing.
      EXPECT_TRUE(r.status == 200 || r.status == 204) << r.status;
    }
  }
  // A completion report whose byte count is not a number still ends the sender's wait.
  EXPECT_EQ(post(share.port(), "/complete", {{"peerId", peer}, {"receivedBytes", "many"}}).body,
            "OK");
  // HEAD is refused on every signalling route, and so is any route without the share identifier.
  for (const char* route : {"/offer", "/answer", "/candidate", "/complete"}) {
    SCOPED_TRACE(route);
    EXPECT_EQ(http(share.port(), "HEAD", "/" + UID + route).status, 403);
    // Without the share identifier the signalling routes are forbidden.
    EXPECT_EQ(http(share.port(), "GET", route).status, 403);
  }
}

}  // namespace
}  // namespace qbm::webrtc
