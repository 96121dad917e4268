// Batches of datagrams on their way out (UdpBatchSender) and in (a datagram of several DTLS
// records), over real loopback sockets and two real DTLS endpoints.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "rtc/Certificate.h"
#include "rtc/DtlsTransport.h"
#include "rtc/UdpBatchSender.h"

namespace qbm::rtc {
namespace {

using Runs = std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>;

Runs planOf(const std::vector<std::size_t>& sizes, bool offload) {
  std::vector<UdpBatchSender::Run> runs;
  UdpBatchSender::plan(sizes, offload, runs);
  Runs out;
  for (const auto& r : runs) out.emplace_back(r.begin, r.end, r.segment);
  return out;
}

TEST(UdpBatchPlan, GroupsEqualDatagramsAndOneShorterTail) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    Runs expected;
  };
  std::vector<std::size_t> many(70, 1200);
  std::vector<std::size_t> big(3, 40000);
  const Case cases[] = {
      {"single", {1200}, {{0, 1, 0}}},
      {"equal run with a short tail", {1200, 1200, 1200, 700}, {{0, 4, 1200}}},
      {"tail ends the run", {1200, 1200, 700, 1200, 1200}, {{0, 3, 1200}, {3, 5, 1200}}},
      {"a longer one starts a new run", {700, 1200, 1200}, {{0, 1, 0}, {1, 3, 1200}}},
      {"two shorter ones", {1200, 500, 500}, {{0, 2, 1200}, {2, 3, 0}}},
      {"segment limit", many, {{0, 54, 1200}, {54, 70, 1200}}},
      {"byte limit", big, {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(planOf(c.sizes, true), c.expected);
    Runs single;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) single.emplace_back(i, i + 1, 0);
    EXPECT_EQ(planOf(c.sizes, false), single);
  }
}

struct Socket {
  int fd = -1;
  sockaddr_in address{};
  Socket() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  }
  ~Socket() { close(fd); }
  // The next datagram as the kernel delivers it, or empty after a time-out.
  std::vector<std::byte> receive(int* segment = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return {};
    std::vector<std::byte> buffer(65536);
    iovec io{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &header, 0);
    if (segment) *segment = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c && segment; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO)
        std::memcpy(segment, CMSG_DATA(c), sizeof(int));
    }
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return buffer;
  }
};

PacketBuffer batchOf(const std::vector<std::size_t>& sizes) {
  PacketBuffer batch;
  std::vector<std::byte> datagram;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    datagram.assign(sizes[i], std::byte(static_cast<std::uint8_t>(i + 1)));
    batch.append(datagram.data(), datagram.size());
  }
  return batch;
}

const std::vector<std::size_t> MIXED = {1200, 1200, 1200, 1200, 900, 80, 1200, 1200, 64};

TEST(UdpBatchSender, DatagramsArriveWithTheirBoundaries) {
  // Without receive offload the kernel cuts an offloaded run back into the datagrams it was
  // made of; with SO_NO_CHECK it refuses the offload (EIO), and the sender falls back for good.
  for (bool refuseOffload : {false, true}) {
    SCOPED_TRACE(refuseOffload ? "offload refused" : "offload");
    Socket from, to;
    if (refuseOffload) {
      int on = 1;
      ASSERT_EQ(setsockopt(from.fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    UdpBatchSender sender;
    sender.setRoute(from.fd, reinterpret_cast<sockaddr*>(&to.address), sizeof to.address);
    PacketBuffer batch = batchOf(MIXED);
    ASSERT_TRUE(sender.send(batch));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      SCOPED_TRACE(i);
      auto got = to.receive();
      auto want = batch[i];
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(std::memcmp(got.data(), want.data(), want.size()), 0);
    }
    EXPECT_EQ(sender.offloading(), !refuseOffload);
    // The next batch still arrives whole after a fallback.
    ASSERT_TRUE(sender.send(batchOf({1200, 1200})));
    EXPECT_EQ(to.receive().size(), 1200u);
    EXPECT_EQ(to.receive().size(), 1200u);
  }
}

TEST(UdpBatchSender, ReceiveOffloadDeliversARunAsOneBuffer) {
  Socket from, to;
  int on = 1;
  ASSERT_EQ(setsockopt(to.fd, SOL_UDP, UDP_GRO, &on, sizeof on), 0);
  UdpBatchSender sender;
  sender.setRoute(from.fd, reinterpret_cast<sockaddr*>(&to.address), sizeof to.address);
  PacketBuffer batch = batchOf({1200, 1200, 1200, 500});
  ASSERT_TRUE(sender.send(batch));
  int segment = 0;
  auto got = to.receive(&segment);
  ASSERT_EQ(got.size(), batch.bytes.size());
  EXPECT_EQ(std::memcmp(got.data(), batch.bytes.data(), got.size()), 0);
  EXPECT_EQ(segment, 1200);
}

TEST(UdpBatchSender, NoRouteNoSend) {
  UdpBatchSender sender;
  EXPECT_FALSE(sender.hasRoute());
  EXPECT_FALSE(sender.send(batchOf({100})));
  Socket from, to;
  sender.setRoute(from.fd, reinterpret_cast<sockaddr*>(&to.address), sizeof to.address);
  EXPECT_TRUE(sender.hasRoute());
  sender.clear();
  EXPECT_FALSE(sender.send(batchOf({100})));
}

// Two DTLS endpoints wired back to back in memory.
struct DtlsPair {
  std::deque<PacketBuffer> toServer, toClient;
  DtlsTransport client{true, Certificate::get().fingerprint(),
                       [this](const PacketBuffer& d) { toServer.push_back(d); }};
  DtlsTransport server{false, Certificate::get().fingerprint(),
                       [this](const PacketBuffer& d) { toClient.push_back(d); }};
  // The client's last handshake flight, all its datagrams back to back.
  std::vector<std::byte> lastClientFlight;

  void connect() {
    client.start();
    PacketBuffer ignored;
    for (int round = 0; round < 20 && (!toServer.empty() || !toClient.empty()); ++round) {
      for (auto* queue : {&toServer, &toClient}) {
        DtlsTransport& to = queue == &toServer ? server : client;
        while (!queue->empty()) {
          PacketBuffer batch = std::move(queue->front());
          queue->pop_front();
          if (queue == &toServer) lastClientFlight = batch.bytes;
          for (std::size_t i = 0; i < batch.size(); ++i) to.handleDatagram(batch[i], ignored);
        }
      }
    }
  }
};

// Seals `messages` in one batch and answers the datagrams the batch made.
PacketBuffer sealBatch(DtlsPair& pair, const std::vector<std::string>& messages) {
  pair.client.beginBatch();
  for (const auto& m : messages) {
    EXPECT_TRUE(pair.client.send(std::as_bytes(std::span(m.data(), m.size()))));
  }
  pair.client.endBatch();
  EXPECT_EQ(pair.toServer.size(), 1u);
  PacketBuffer sealed = std::move(pair.toServer.front());
  pair.toServer.clear();
  EXPECT_EQ(sealed.size(), messages.size());
  return sealed;
}

std::vector<std::string> textsOf(const PacketBuffer& records) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto r = records[i];
    texts.emplace_back(reinterpret_cast<const char*>(r.data()), r.size());
  }
  return texts;
}

TEST(DtlsDatagrams, OneDatagramOfManyRecordsYieldsEveryRecord) {
  DtlsPair pair;
  pair.connect();
  ASSERT_EQ(pair.client.status(), DtlsTransport::Status::Connected);
  ASSERT_EQ(pair.server.status(), DtlsTransport::Status::Connected);
  std::vector<std::string> messages;
  // 40 records: more than one record layer read buffer (16 KiB and a little) holds.
  for (int i = 0; i < 40; ++i) messages.push_back(std::string(i == 39 ? 300 : 1100, char('A' + i)));

  // The whole batch as one datagram, as receive offload delivers it.
  PacketBuffer sealed = sealBatch(pair, messages);
  PacketBuffer records;
  EXPECT_EQ(pair.server.handleDatagram(sealed.bytes, records), DtlsTransport::Status::Connected);
  ASSERT_EQ(records.size(), messages.size());
  EXPECT_TRUE(textsOf(records) == messages);
  // Replayed, the same records are refused by the replay window, not delivered twice.
  records.clear();
  pair.server.handleDatagram(sealed.bytes, records);
  EXPECT_EQ(records.size(), 0u);

  // A truncated record at the end is dropped; the whole ones before it are not.
  sealed = sealBatch(pair, messages);
  std::vector<std::byte> cut(sealed.bytes.begin(), sealed.bytes.end() - 40);
  records.clear();
  EXPECT_EQ(pair.server.handleDatagram(cut, records), DtlsTransport::Status::Connected);
  ASSERT_EQ(records.size(), messages.size() - 1);
  EXPECT_TRUE(textsOf(records) == std::vector<std::string>(messages.begin(), messages.end() - 1));

  // Handshake records that yield no data (the client's last flight again, as when it thinks
  // its flight was lost) do not hide the data records behind them.
  ASSERT_FALSE(pair.lastClientFlight.empty());
  sealed = sealBatch(pair, messages);
  std::vector<std::byte> mixed = pair.lastClientFlight;
  mixed.insert(mixed.end(), sealed.bytes.begin(), sealed.bytes.end());
  records.clear();
  EXPECT_EQ(pair.server.handleDatagram(mixed, records), DtlsTransport::Status::Connected);
  ASSERT_EQ(records.size(), messages.size());
  EXPECT_TRUE(textsOf(records) == messages);
}

}  // namespace
}  // namespace qbm::rtc
