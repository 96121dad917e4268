/*
 * The constructor binds a listening socket and starts a thread that runs serve. serve accepts one
 * connection at a time and hands it to handle, which reads one request, replies, and appends the
 * request to a queue guarded by mutex_. The test thread takes requests from that queue with next,
 * which waits on arrived_. The destructor sets stop_, joins the thread and only then closes the
 * socket, so the thread never polls a closed descriptor.
 */
#pragma once
// A minimal HTTP/1.1 endpoint on 127.0.0.1 for tests: accepts connections on its own thread,
// records each request (request line, headers, body) and answers 200 with an empty body.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace qbm::testing {

struct RecordedRequest {
  std::string requestLine;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which is read back below with getsockname.
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, after fd_ and port_ are set, because serve reads them.
    thread_ = std::thread(&LoopbackHttpServer::serve, this);
  }
  ~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }

  // The next recorded request, waiting at most `limit` (a bound against hanging, not a check).
  std::optional<RecordedRequest> next(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // The predicate handles requests that arrived before the call and spurious wakeups; a timeout
    // gives nullopt.
    if (!arrived_.wait_for(lock, limit, [this] { return !requests_.empty(); })) {
      return std::nullopt;
    }
    auto request = std::move(requests_.front());
    requests_.pop_front();
    return request;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      // The 50 ms poll timeout bounds how long the destructor waits for the thread to notice
      // stop_.
      if (::poll(&pfd, 1, 50) <= 0) continue;
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Connections are served one after another on this thread, with one request per connection.
      handle(client);
      ::close(client);
    }
  }

  void handle(int client) {
    std::string data;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t contentLength = 0;
    for (;;) {
      // The request is complete once the head and the Content-Length body bytes are in. For
      // example, headerEnd 40 and length 5 need 49 bytes, 4 of them for the blank line.
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + contentLength) break;
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      // A connection that closes or fails before the request is complete is dropped with no record
      // and no reply.
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
      // The head is parsed once, when the blank line first appears. Without a Content-Length
      // header the body is empty.
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != data.npos) {
        RecordedRequest parsed = parseHead(data.substr(0, headerEnd));
        if (auto it = parsed.headers.find("content-length"); it != parsed.headers.end()) {
          contentLength = std::stoul(it->second);
        }
      }
    }
    RecordedRequest request = parseHead(data.substr(0, headerEnd));
    request.body = data.substr(headerEnd + 4, contentLength);
    static const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // sizeof reply - 1 leaves out the terminating NUL. MSG_NOSIGNAL keeps a closed peer from
    // raising SIGPIPE, and a failed send is ignored. The reply goes out before the request is
    // queued.
    static_cast<void>(::send(client, reply, sizeof reply - 1, MSG_NOSIGNAL));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
  }

  static RecordedRequest parseHead(const std::string& head) {
    RecordedRequest request;
    std::size_t start = 0;
    bool first = true;
    // start reaches head.size() when the head ends in CRLF. Once start passes the end by end + 2,
    // the loop stops.
    while (start <= head.size()) {
      auto end = head.find("\r\n", start);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(start, end - start);
      if (first) {
        request.requestLine = line;
        first = false;
      } else if (auto colon = line.find(':'); colon != std::string::npos) {
        // Header names are lower-cased so lookups ignore case. Leading spaces are cut from values,
        // lines without a colon are skipped, and a repeated name keeps its last value.
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        request.headers[name] = value;
      }
      start = end + 2;
    }
    return request;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<RecordedRequest> requests_;  // guarded by mutex_
};

}  // namespace qbm::testing
