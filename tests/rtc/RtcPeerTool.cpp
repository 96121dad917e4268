// qbm-rtc-peer: one WebRTC peer of our stack driven through JSON lines, for tests and benchmarks.
//
//   qbm-rtc-peer offer --send-bytes N [--chunk B] [--threshold T]
//   qbm-rtc-peer answer
//   qbm-rtc-peer pair --send-bytes N [--chunk B] [--threshold T]   (both peers in this process)
//   qbm-rtc-peer udp --send-bytes N    (raw UDP floor: 1200-byte datagrams between two loopback
//                                       sockets, no protocol at all)
//
// Signalling goes out on stdout and comes in on stdin, one JSON object per line:
// {"type":"offer"|"answer","sdp":...}, {"type":"candidate","candidate":...,"sdpMid":...,
// "sdpMLineIndex":...}, {"type":"end-of-candidates"}. Status lines: {"type":"state",...},
// {"type":"open"}, {"type":"sent","bytes":...,"seconds":...} and, on the receiving side at "EOF",
// {"type":"done","bytes":...,"sha256":...,"seconds":...}. The sender sends pattern bytes (or
// zero-filled chunks) in messages of B bytes, each after bufferedAmount fell to T or below.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "rtc/Errors.h"
#include "rtc/PeerConnection.h"
#include "rtc/RtcTestSupport.h"

using namespace qbm::rtc;
using nlohmann::json;

namespace {

std::mutex outputMutex;
void emit(const json& line) {
  std::lock_guard lock(outputMutex);
  std::cout << line.dump() << std::endl;
}

struct Options {
  std::string mode;
  std::uint64_t sendBytes = 0;
  std::size_t chunk = 256 * 1024;
  std::uint64_t threshold = 0;
};

// Sends the stream: each message goes out once bufferedAmount is at or below the threshold.
void sendStream(const std::shared_ptr<DataChannel>& channel, const Options& o) {
  std::mutex mutex;
  std::condition_variable drained;
  bool low = false;
  channel->setBufferedAmountLowThreshold(o.threshold);
  channel->onBufferedAmountLow([&] {
    std::lock_guard lock(mutex);
    low = true;
    drained.notify_all();
  });
  auto waitLow = [&] {
    std::unique_lock lock(mutex);
    while (channel->bufferedAmount() > o.threshold) {
      low = false;
      drained.wait_for(lock, std::chrono::milliseconds(200), [&] { return low; });
      if (channel->isClosed()) throw RtcError("channel closed while sending");
    }
  };
  std::vector<std::byte> chunk(o.chunk);
  auto start = std::chrono::steady_clock::now();
  for (std::uint64_t sent = 0; sent < o.sendBytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(o.chunk, o.sendBytes - sent));
    chunk.resize(n);
    qbm::rtc::test::fillPattern(chunk, sent);
    waitLow();
    channel->send(std::span<const std::byte>(chunk));
    sent += n;
  }
  waitLow();
  channel->send(std::string_view("EOF"));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  emit({{"type", "sent"}, {"bytes", o.sendBytes}, {"seconds", seconds}});
  channel->onBufferedAmountLow(nullptr);
}

// Receives until "EOF", hashing what arrives; reports and signals `finished`.
struct Sink {
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;
  std::uint64_t bytes = 0;
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  std::chrono::steady_clock::time_point start;
  bool started = false;

  Sink() { EVP_DigestInit_ex(hash, EVP_sha256(), nullptr); }
  ~Sink() { EVP_MD_CTX_free(hash); }

  void attach(const std::shared_ptr<DataChannel>& channel) {
    channel->onMessage([this](Message m) {
      std::lock_guard lock(mutex);
      if (!started) {
        started = true;
        start = std::chrono::steady_clock::now();
      }
      if (auto* b = std::get_if<Binary>(&m)) {
        EVP_DigestUpdate(hash, b->data(), b->size());
        bytes += b->size();
      } else if (std::get<std::string>(m) == "EOF") {
        unsigned char digest[32];
        unsigned int length = 0;
        EVP_DigestFinal_ex(hash, digest, &length);
        char hex[65];
        for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        emit({{"type", "done"}, {"bytes", bytes}, {"sha256", hex}, {"seconds", seconds}});
        done = true;
        finished.notify_all();
      }
    });
  }
};

void wireSignalling(PeerConnection& pc) {
  pc.onLocalCandidate([](IceCandidate c) {
    emit({{"type", "candidate"},
          {"candidate", c.candidate},
          {"sdpMid", c.sdpMid},
          {"sdpMLineIndex", c.sdpMLineIndex}});
  });
  pc.onGatheringDone([] { emit({{"type", "end-of-candidates"}}); });
  pc.onStateChange([](PeerState s) { emit({{"type", "state"}, {"state", toString(s)}}); });
}

// Applies signalling lines from stdin until it closes.
void readSignalling(PeerConnection& pc) {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    try {
      json j = json::parse(line);
      std::string type = j.value("type", "");
      if (type == "offer" || type == "answer") {
        pc.setRemoteDescription(j.at("sdp").get<std::string>(),
                                type == "offer" ? DescriptionType::Offer : DescriptionType::Answer);
        if (type == "offer") emit({{"type", "answer"}, {"sdp", pc.createAnswer()}});
      } else if (type == "candidate") {
        pc.addRemoteCandidate({j.at("candidate").get<std::string>(), j.value("sdpMid", "0"),
                               j.value("sdpMLineIndex", 0)});
      } else if (type == "end-of-candidates") {
        pc.addRemoteEndOfCandidates();
      }
    } catch (const std::exception& e) {
      emit({{"type", "error"}, {"message", e.what()}});
    }
  }
}

int runOffer(const Options& o) {
  PeerConnection pc(Configuration{});
  wireSignalling(pc);
  auto channel = pc.createDataChannel("filetransfer");
  std::mutex mutex;
  std::condition_variable opened;
  bool isOpen = false;
  channel->onOpen([&] {
    emit({{"type", "open"}});
    std::lock_guard lock(mutex);
    isOpen = true;
    opened.notify_all();
  });
  emit({{"type", "offer"}, {"sdp", pc.createOffer()}});
  std::thread reader([&] { readSignalling(pc); });
  reader.detach();  // stdin may stay open; the process ends without joining it
  {
    std::unique_lock lock(mutex);
    opened.wait(lock, [&] { return isOpen; });
  }
  try {
    sendStream(channel, o);
  } catch (const std::exception& e) {
    emit({{"type", "error"}, {"message", e.what()}});
    std::fflush(stdout);
    std::_Exit(3);
  }
  // Keep the connection until the receiver is done and closes (or we are killed).
  while (pc.state() == PeerState::Connected || pc.state() == PeerState::Disconnected) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::fflush(stdout);
  std::_Exit(0);
}

int runAnswer() {
  PeerConnection pc(Configuration{});
  wireSignalling(pc);
  Sink sink;
  pc.onDataChannel([&](std::shared_ptr<DataChannel> channel) {
    emit({{"type", "open"}, {"label", channel->label()}});
    sink.attach(channel);
  });
  std::thread reader([&] { readSignalling(pc); });
  reader.detach();
  std::unique_lock lock(sink.mutex);
  sink.finished.wait(lock, [&] { return sink.done; });
  lock.unlock();
  pc.close();
  std::fflush(stdout);
  std::_Exit(0);
}

int runPair(const Options& o) {
  qbm::rtc::test::PeerPair pair(qbm::rtc::test::PeerPair::Options{});
  if (!pair.waitOpen()) {
    emit({{"type", "error"}, {"message", "channel did not open"}});
    return 1;
  }
  Sink sink;
  sink.attach(pair.receiving);
  sendStream(pair.sending, o);
  std::unique_lock lock(sink.mutex);
  sink.finished.wait(lock, [&] { return sink.done; });
  return 0;
}

// The floor the stack rides on: a blast of 1200-byte datagrams over loopback, received by a
// second thread; reports what arrived (losses are not resent).
int runUdp(const Options& o) {
  int receiver = socket(AF_INET, SOCK_DGRAM, 0);
  int sender = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 8 * 1024 * 1024;
  setsockopt(receiver, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(sender, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length);
  timeval timeout{1, 0};
  setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::uint64_t received = 0;
  std::chrono::steady_clock::time_point first, last;
  std::thread reading([&] {
    char buffer[2048];
    for (;;) {
      ssize_t n = recv(receiver, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      if (received == 0) first = std::chrono::steady_clock::now();
      received += static_cast<std::uint64_t>(n);
      last = std::chrono::steady_clock::now();
    }
  });
  std::vector<char> datagram(1200, 'x');
  for (std::uint64_t sent = 0; sent < o.sendBytes; sent += datagram.size()) {
    while (sendto(sender, datagram.data(), datagram.size(), 0,
                  reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
      std::this_thread::yield();
    }
  }
  reading.join();
  close(sender);
  close(receiver);
  double seconds = std::chrono::duration<double>(last - first).count();
  emit({{"type", "done"}, {"bytes", received}, {"seconds", seconds}});
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::cerr << "usage: qbm-rtc-peer offer|answer|pair [--send-bytes N] [--chunk B] "
                 "[--threshold T]\n";
    return 2;
  }
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::uint64_t value = std::stoull(argv[i + 1]);
    if (name == "--send-bytes") {
      o.sendBytes = value;
    } else if (name == "--chunk") {
      o.chunk = static_cast<std::size_t>(value);
    } else if (name == "--threshold") {
      o.threshold = value;
    } else {
      std::cerr << "unknown option " << name << "\n";
      return 2;
    }
  }
  if (o.mode == "offer") return runOffer(o);
  if (o.mode == "answer") return runAnswer();
  if (o.mode == "pair") return runPair(o);
  if (o.mode == "udp") return runUdp(o);
  std::cerr << "unknown mode " << o.mode << "\n";
  return 2;
}
