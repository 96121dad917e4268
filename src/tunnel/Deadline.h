#pragma once
// A time limit on the asynchronous operations of one socket: when it expires, every pending
// operation on the socket is cancelled, and `expired()` tells the awaiting code why. Below it,
// writes that give up on a peer that stopped reading.
//
// Borrows the socket, which must outlive the Deadline. The expiry runs on the socket's executor,
// or on the one given: that of the code using the socket, when both streams of a spliced pair are
// driven from one strand of a multi-threaded event loop.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

namespace qbm::tunnel {

template <class Socket>
class Deadline {
 public:
  Deadline(Socket& socket, std::chrono::steady_clock::duration timeout)
      : Deadline(socket, timeout, socket.get_executor()) {}
  template <class Executor>
  Deadline(Socket& socket, std::chrono::steady_clock::duration timeout, const Executor& executor)
      : timer_(executor), state_(std::make_shared<State>()) {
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

// Writes all of `data` to `stream` (whose lowest layer is `socket`), allowing each piece at most
// `stallLimit`: a peer that stops reading is given up on, a slow one that keeps taking bytes is
// not. A stall gives asio::error::timed_out; the socket's other pending operations were
// cancelled with it, so the caller closes the connection.
template <class Stream, class Socket>
boost::asio::awaitable<boost::system::error_code> writeWithStallLimit(
    Stream& stream, Socket& socket, boost::asio::const_buffer data,
    std::chrono::steady_clock::duration stallLimit) {
  // The caller's executor: the expiry must not run concurrently with the code using the socket.
  const auto executor = co_await boost::asio::this_coro::executor;
  while (data.size() > 0) {
    boost::system::error_code ec;
    std::size_t written = 0;
    {
      Deadline deadline(socket, stallLimit, executor);
      written = co_await stream.async_write_some(
          data, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (deadline.expired()) co_return boost::asio::error::timed_out;
    }
    if (ec) co_return ec;
    data += written;
  }
  co_return boost::system::error_code{};
}

}  // namespace qbm::tunnel
