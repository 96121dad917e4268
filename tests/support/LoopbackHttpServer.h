/*
 * The constructor binds to port 0 on loopback, so the system picks a free port, which getsockname
 * reads back. An acceptor thread starts a worker thread for each connection. Each worker reads the
 * header block and then exactly enough further bytes to reach Content-Length. It records the
 * request and wakes next() callers, then runs the chosen handler after releasing the lock. The
 * destructor sets the stop flag first and then shuts down the listening socket, which breaks
 * accept4 out of its wait. Every Route handler receives that same flag, so a handler that streams
 * or waits can end.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: one thread per connection, one request
// per connection ("Connection: close"). Routes are functions of the parsed request that write
// the raw answer themselves, so a test can send anything, including broken answers; a path
// without a route gets the fallback (404 unless set). Every request is recorded, and `next()`
// waits for the next one.
//
// Owns its listening socket and its threads; the destructor stops and joins them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qbm::testing {

struct ReceivedRequest {
  std::string requestLine;
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

class LoopbackHttpServer {
 public:
  using Route = std::function<void(const ReceivedRequest&, int fd, const std::atomic<bool>& stop)>;

  // sin_port stays zero from the value-initialisation, which asks the system for any free port.
  LoopbackHttpServer() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("test server cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The acceptor is joined before the worker list is taken, so no new worker can be added after
  // the swap. The workers are then joined without holding mutex_, because serve needs that lock.
  ~LoopbackHttpServer() {
    stop_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // A later route for the same path replaces the earlier one. Matching ignores any query string.
  void route(const std::string& path, Route handler) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(handler);
  }

  // Answers every path without a route.
  void fallback(Route handler) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(handler);
  }
  // Answers every path without a route with 200 and an empty body.
  void answerOkByDefault() {
    fallback([](const ReceivedRequest&, int fd, const std::atomic<bool>&) { respond(fd, 200, ""); });
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // The next request not yet taken by `next()`, waiting at most `limit` (a bound against
  // hanging, not a check).
  std::optional<ReceivedRequest> next(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // taken_ counts the requests already handed out, so each call answers the oldest one not yet
    // taken. requests() still lists every request.
    if (!arrived_.wait_for(lock, limit, [this] { return taken_ < requests_.size(); })) {
      return std::nullopt;
    }
    return requests_[taken_++];
  }

  // Loops over partial sends. It returns quietly on an error or a closed peer, and MSG_NOSIGNAL
  // stops a closed peer from raising SIGPIPE.
  static void sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The reason phrase is always "X". Each extra header must end in CRLF of its own. For example,
  // respond(fd, 200, "") sends "HTTP/1.1 200 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".
  static void respond(int fd, int status, const std::string& body,
                      const std::string& extraHeaders = "") {
    sendAll(fd, "HTTP/1.1 " + std::to_string(status) +
                    " X\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body);
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      // A failed accept is retried unless the destructor has set stop_.
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      // The worker closes the connection itself once serve returns, whichever way it returned.
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  // If the peer closes before the blank line, the request is dropped unrecorded. data can already
  // hold the start of the body, which is why the body begins as everything after the blank line.
  void serve(int fd) {
    std::string data;
    char buffer[65536];
    std::size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    const std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    request.requestLine = head.substr(0, lineEnd);
    const std::string& requestLine = request.requestLine;
    // The method runs up to the first space and the path lies between the first and second spaces.
    // For "GET /a?b=1 HTTP/1.1" that gives "GET" and "/a?b=1".
    const auto sp1 = requestLine.find(' ');
    const auto sp2 = requestLine.find(' ', sp1 + 1);
    request.method = requestLine.substr(0, sp1);
    request.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // lineEnd points at the CRLF before each header line; a next of npos marks the last line of
    // the head. A repeated header name keeps its last value.
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
      const auto next = head.find("\r\n", lineEnd + 2);
      const std::string line = head.substr(
          lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers[name] = value;
      }
      lineEnd = next;
    }
    request.body = data.substr(headerEnd + 4);
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      const std::size_t want = std::stoul(it->second);
      while (request.body.size() < want) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.body.append(buffer, static_cast<std::size_t>(n));
      }
    }
    // The handler is copied under the lock and run outside it, so a slow handler does not block
    // other connections, route changes or next().
    Route handler;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      std::string path = request.path.substr(0, request.path.find('?'));
      if (auto it = routes_.find(path); it != routes_.end()) {
        handler = it->second;
      } else {
        handler = fallback_;
      }
    }
    arrived_.notify_all();
    if (handler) {
      handler(request, fd, stop_);
    } else {
      // Reached when neither a route nor a fallback exists.
      respond(fd, 404, "not found");
    }
  }

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;  // guards routes_, fallback_, requests_, taken_, workers_
  std::condition_variable arrived_;
  std::map<std::string, Route> routes_;
  Route fallback_;
  std::vector<ReceivedRequest> requests_;
  std::size_t taken_ = 0;  // requests already answered by next()
  std::vector<std::thread> workers_;
};

}  // namespace qbm::testing
