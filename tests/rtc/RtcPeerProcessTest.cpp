// Our stack against a peer in another process (qbm-rtc-peer), which the test can kill.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "rtc/Errors.h"
#include "rtc/PeerConnection.h"
#include "rtc/RtcTestSupport.h"
#include "rtc/Sdp.h"

// Passed to posix_spawn so the child runs with the test's own environment.
extern char** environ;

namespace qbm::rtc::test {
namespace {

using nlohmann::json;

// A child process running `qbm-rtc-peer answer`, with its stdin and stdout as pipes.
class PeerProcess {
 public:
  // The child gets in[0] as stdin and out[1] as stdout. The parent's ends are closed in the child,
  // so closing toChild_ gives the child EOF on stdin.
  PeerProcess() {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    char* argv[] = {const_cast<char*>(QBM_RTC_PEER_TOOL), const_cast<char*>("answer"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, QBM_RTC_PEER_TOOL, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends; if it kept out[1], fromChild_ would never reach EOF
    // after the child dies and the reader thread would hang.
    close(in[0]);
    close(out[1]);
    toChild_ = fdopen(in[1], "w");
    fromChild_ = fdopen(out[0], "r");
  }
  ~PeerProcess() {
    kill();
    fclose(toChild_);
    fclose(fromChild_);
  }
  void send(const json& line) {
    std::lock_guard lock(writeMutex_);
    std::fputs((line.dump() + "\n").c_str(), toChild_);
    std::fflush(toChild_);
  }
  // Next line, or nothing at end of output.
  std::optional<json> read() {
    // A line longer than the buffer comes back in pieces; each piece then fails to parse and is
    // skipped.
    char buffer[65536];
    if (!std::fgets(buffer, sizeof buffer, fromChild_)) return std::nullopt;
    // With exceptions disabled, invalid JSON yields a discarded value instead of throwing.
    return json::parse(buffer, nullptr, false);
  }
  void kill() {
    // The guard keeps a failed spawn or a second call from passing -1 to ::kill, which would
    // signal every process the test may reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Reaping the child closes its pipe ends and leaves no zombie; resetting pid_ makes the
    // destructor's call a no-op.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  FILE* toChild_ = nullptr;
  FILE* fromChild_ = nullptr;
  std::mutex writeMutex_;
};

TEST(RtcPeerProcess, KilledPeerIsReportedAndSendingStops) {
  Configuration config;
  // Short timeouts, so that Disconnected after 2 s and Failed after 5 s of silence both fall well
  // inside the 90 s wait below.
  config.disconnectedAfter = std::chrono::seconds(2);
  config.failedAfter = std::chrono::seconds(5);
  PeerConnection pc(config);
  PeerProcess child;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PeerState> states;
  bool open = false;
  pc.onLocalCandidate([&](IceCandidate c) {
    child.send({{"type", "candidate"},
                {"candidate", c.candidate},
                {"sdpMid", c.sdpMid},
                {"sdpMLineIndex", c.sdpMLineIndex}});
  });
  pc.onGatheringDone([&] { child.send({{"type", "end-of-candidates"}}); });
  pc.onStateChange([&](PeerState s) {
    std::lock_guard lock(mutex);
    states.push_back(s);
    changed.notify_all();
  });
  auto channel = pc.createDataChannel("filetransfer");
  channel->onOpen([&] {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  });
  child.send({{"type", "offer"}, {"sdp", pc.createOffer()}});
  std::thread reader([&] {
    // The loop ends when the child's stdout reaches EOF, which happens once the child is killed.
    while (auto line = child.read()) {
      if (line->is_discarded()) continue;
      std::string type = line->value("type", "");
      try {
        if (type == "answer") {
          pc.setRemoteDescription(line->at("sdp").get<std::string>(), DescriptionType::Answer);
        } else if (type == "candidate") {
          // The offer has a single data section with mid "0", so every remote candidate is tagged
          // with it.
          pc.addRemoteCandidate({line->at("candidate").get<std::string>(), "0", 0});
        } else if (type == "end-of-candidates") {
          pc.addRemoteEndOfCandidates();
        }
      } catch (const RtcError&) {
      }
    }
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return open; }));
  }
  // Some data flows, then the peer dies without a word.
  std::vector<std::byte> chunk(256 * 1024);
  // Four 256 KiB messages go out without flow control, so data is still in flight when the child
  // dies.
  for (int i = 0; i < 4; ++i) channel->send(std::span<const std::byte>(chunk));
  child.kill();
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(90), [&] {
    return std::find(states.begin(), states.end(), PeerState::Failed) != states.end();
  }));
  // Only the presence of Disconnected is checked, not its order relative to Failed.
  EXPECT_NE(std::find(states.begin(), states.end(), PeerState::Disconnected), states.end());
  lock.unlock();
  // Once failed, the channel is closed and refuses data instead of queueing it for ever.
  EXPECT_TRUE(channel->isClosed());
  EXPECT_THROW(channel->send(std::span<const std::byte>(chunk)), RtcError);
  // The child is already dead, so the reader has hit EOF or will, and the join returns.
  pc.close();
  reader.join();
}

TEST(RtcPeerProcess, GarbageDatagramsToTheIcePortsDoNotDisturbATransfer) {
  PeerPair pair(PeerPair::Options{});
  ASSERT_TRUE(pair.waitOpen());
  std::vector<CandidateLine> targets;
  {
    std::lock_guard lock(pair.mutex);
    // localCandidates holds both peers' candidates, so the junk reaches both ICE ports.
    for (const auto& line : pair.localCandidates) targets.push_back(parseCandidateLine(line));
  }
  ASSERT_FALSE(targets.empty());
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  std::mt19937 random(7);
  for (const auto& target : targets) {
    // The socket is AF_INET; IPv6 addresses contain ':' and are skipped.
    if (target.address.find(':') != std::string::npos) continue;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(target.port);
    inet_pton(AF_INET, target.address.c_str(), &to.sin_addr);
    for (int i = 0; i < 300; ++i) {
      // Each datagram is 1 to 1400 random bytes.
      std::vector<unsigned char> junk(1 + random() % 1400);
      for (auto& b : junk) b = static_cast<unsigned char>(random());
      // Half look like DTLS records (first byte 20..63) or STUN (first byte 0..3).
      if (i % 3 == 0) junk[0] = static_cast<unsigned char>(20 + random() % 44);
      if (i % 3 == 1) junk[0] = static_cast<unsigned char>(random() % 4);
      // The result is ignored; datagrams lost on the way do not change what is tested.
      sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  close(fd);
  Receiver receiver;
  receiver.attach(pair.receiving, 256 * 1024);
  ASSERT_TRUE(sendWithFlowControl(pair.sending, 8, 256 * 1024));
  std::unique_lock lock(receiver.mutex);
  ASSERT_TRUE(
      receiver.changed.wait_for(lock, std::chrono::seconds(60), [&] { return receiver.eof; }));
  EXPECT_EQ(receiver.bytes, 8u * 256 * 1024);
  EXPECT_EQ(receiver.mismatches, 0u);
  // The junk must not have moved the answerer out of Connected.
  EXPECT_EQ(pair.answerer->state(), PeerState::Connected);
}

}  // namespace
}  // namespace qbm::rtc::test
