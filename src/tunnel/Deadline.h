#pragma once
// A time limit on the asynchronous operations of one socket: when it expires, every pending
// operation on the socket is cancelled, and `expired()` tells the awaiting code why.
//
// Borrows the socket, which must outlive the Deadline. Used on the socket's own event loop only.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace qbm::tunnel {

template <class Socket>
class Deadline {
 public:
  Deadline(Socket& socket, std::chrono::steady_clock::duration timeout)
      : timer_(socket.get_executor()), state_(std::make_shared<State>()) {
    state_->socket = &socket;
    timer_.expires_after(timeout);
    timer_.async_wait(OnExpiry{state_});
  }
  ~Deadline() {
    state_->socket = nullptr;  // a completion already queued must not touch the socket
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool expired() const { return state_->expired; }

 private:
  struct State {
    Socket* socket = nullptr;
    bool expired = false;
  };
  struct OnExpiry {
    std::shared_ptr<State> state;
    void operator()(const boost::system::error_code& ec) const {
      if (ec || state->socket == nullptr) return;
      state->expired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    }
  };

  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace qbm::tunnel
