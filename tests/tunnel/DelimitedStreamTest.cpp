/*
 * Tests DelimitedStream, which exchanges JSON frames each ended by a zero byte, and the
 * FrameBuffer underneath it. The fixture joins the stream to one end of a local socket pair and
 * writes or reads raw bytes at the other end synchronously, so the bytes are already waiting
 * before a coroutine runs. Each coroutine is driven to completion by run on the fixture's single
 * io_context. The cases cover exact framing, frames split and joined across reads, the length
 * limit, bad JSON, time-outs and the bytes that follow the last frame.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>

#include "tunnel/DelimitedStream.h"

namespace qbm::tunnel {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// A frame stream over one end of a local socket pair; the test writes raw bytes to the other.
class DelimitedStreamTest : public ::testing::Test {
 protected:
  // peer_ can be built from io_ only because io_ is declared first; the stream can only be made
  // after connect_pair, so it lives in an optional.
  DelimitedStreamTest() : peer_(io_) {
    Socket ours(io_);
    asio::local::connect_pair(ours, peer_);
    framed_.emplace(std::move(ours));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(io_, std::move(task), asio::use_future);
    // use_future hands the coroutine's result or exception to get; restart is needed because run
    // leaves the context stopped when it runs out of work, and a later run would otherwise return
    // at once.
    io_.restart();
    io_.run();
    return future.get();
  }
  void peerWrites(const std::string& bytes) { asio::write(peer_, asio::buffer(bytes)); }
  std::string peerReads(std::size_t n) {
    std::string bytes(n, '\0');
    asio::read(peer_, asio::buffer(bytes));
    return bytes;
  }

  asio::io_context io_;
  Socket peer_;
  std::optional<DelimitedStream<Socket>> framed_;
};

TEST_F(DelimitedStreamTest, SendWritesTheExactFrameAndDelimiter) {
  run(framed_->send(makeAuthenticateData("ab", "t", 5000)));
  const std::string expected =
      std::string(R"({"Authenticate": "ab", "token": "t", "role": "data", "port": "5000"})") + '\0';
  EXPECT_EQ(peerReads(expected.size()), expected);
}

TEST_F(DelimitedStreamTest, ReceivesFramesSplitAndJoinedAcrossReads) {
  peerWrites(std::string(R"({"Hello": 5000})") + '\0' + R"("Heartbeat")" + '\0' + R"({"Conn)");
  EXPECT_EQ(run(framed_->recv()), Json::parse(R"({"Hello": 5000})"));
  EXPECT_EQ(run(framed_->recv()), Json("Heartbeat"));
  peerWrites(std::string(R"(ection": "id"})") + '\0');
  EXPECT_EQ(run(framed_->recv()), Json::parse(R"({"Connection": "id"})"));
  peer_.close();
  EXPECT_EQ(run(framed_->recv()), std::nullopt);  // end of stream
}

TEST_F(DelimitedStreamTest, AcceptsTheLimitAndRejectsOneByteMore) {
  const auto frameOfLength = [](std::size_t length) {
    // The text of frameOfLength(n) is n bytes: a quote, n - 2 letters and a quote, so the decoded
    // string has n - 2 characters; the 257 in the error below shows MAX_FRAME_LENGTH is 256.
    std::string text = "\"" + std::string(length - 2, 'x') + "\"";
    return text;
  };
  peerWrites(frameOfLength(MAX_FRAME_LENGTH) + '\0' + frameOfLength(MAX_FRAME_LENGTH + 1) + '\0' +
             R"("next")" + '\0');
  EXPECT_EQ(run(framed_->recv())->get<std::string>().size(), MAX_FRAME_LENGTH - 2);
  try {
    run(framed_->recv());
    FAIL() << "an oversize frame was accepted";
  } catch (const FrameTooLargeError& e) {
    EXPECT_STREQ(e.what(), "Frame exceeded MAX_FRAME_LENGTH: 257");
  }
  // The oversize frame was consumed with its delimiter.
  EXPECT_EQ(run(framed_->recv()), Json("next"));
}

TEST_F(DelimitedStreamTest, EndlessFrameWithoutDelimiterIsRejected) {
  peerWrites(std::string(4000, 'x'));
  // With no delimiter the read has to stop once the buffered bytes pass the limit; otherwise recv
  // would keep waiting for more bytes and run would never return.
  EXPECT_THROW(run(framed_->recv()), FrameTooLargeError);
}

TEST_F(DelimitedStreamTest, InvalidJsonIsConsumedAndReported) {
  peerWrites(std::string("{not json") + '\0' + R"({"Hello": 1})" + '\0');
  // The bad frame is consumed with its delimiter before parsing fails, so the next recv starts at
  // the following frame.
  EXPECT_THROW(run(framed_->recv()), nlohmann::json::parse_error);
  EXPECT_EQ(run(framed_->recv()), Json::parse(R"({"Hello": 1})"));
}

TEST_F(DelimitedStreamTest, RecvWithTimeoutExpiresOnASilentPeer) {
  try {
    run(framed_->recvWithTimeout(std::chrono::milliseconds(50)));
    FAIL() << "a silent peer produced a message";
  } catch (const TimeoutError& e) {
    EXPECT_STREQ(e.what(), "Timed out waiting for response after 0.05 seconds");
  }
  // The stream still works after a time-out.
  peerWrites(std::string(R"("Heartbeat")") + '\0');
  EXPECT_EQ(run(framed_->recvWithTimeout(std::chrono::seconds(60))), Json("Heartbeat"));
}

TEST(FrameBufferTest, HandsOverBytesAfterTheLastFrame) {
  FrameBuffer buffer;
  const std::string bytes = std::string(R"({"Accept": "x"})") + '\0' + "GET / HTTP/1.1\r\n";
  auto space = buffer.prepare(1024);
  std::copy(bytes.begin(), bytes.end(), space.begin());
  buffer.commit(bytes.size());
  // takeFrame gives the text before the first zero byte without the delimiter; the second call
  // finds no further delimiter and leaves the request bytes for takeRemaining, which empties the
  // buffer.
  EXPECT_EQ(buffer.takeFrame(), std::optional<std::string>(R"({"Accept": "x"})"));
  EXPECT_EQ(buffer.takeFrame(), std::nullopt);
  const auto rest = buffer.takeRemaining();
  EXPECT_EQ(std::string(rest.begin(), rest.end()), "GET / HTTP/1.1\r\n");
  EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
}  // namespace qbm::tunnel
