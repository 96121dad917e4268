#pragma once
// Sends a batch of datagrams to one peer on a UDP socket in as few system calls as the kernel
// allows: runs of equal-sized datagrams go as one segmentation-offload send (UDP_SEGMENT, the
// kernel cuts them back into the same datagrams), the rest together in one sendmmsg. A kernel or
// device without segmentation offload is found on the first refused send and never asked again.
//
// Ownership: borrows the socket (its owner clears the route before closing it).
// Thread-safety: all members may be called from any thread; a send holds the lock for its system
// call, so `clear` returning means no send is using the socket any more.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace qbm::rtc {

struct PacketBuffer;

class UdpBatchSender {
 public:
  // The largest run sent as one offload send: the kernel's segment limit, and one IP datagram.
  static constexpr std::size_t MAX_SEGMENTS = 64;
  static constexpr std::size_t MAX_OFFLOAD_BYTES = 65000;

  void setRoute(int fd, const sockaddr* peer, socklen_t length);
  void clear();
  bool hasRoute() const;
  // False without a route or when the socket refused the first datagram for a reason other
  // than a full buffer; datagrams the socket has no room for are dropped, as UDP would.
  bool send(const PacketBuffer& datagrams);
  // The same, but nothing (rather than false) without a route, under one lock, so a caller can
  // fall back to another path when the route is cleared at the same moment.
  std::optional<bool> sendIfRouted(const PacketBuffer& datagrams);
  bool offloading() const { return offload_.load(std::memory_order_relaxed); }

  // Where `datagrams` splits into sends: each entry is one send of [begin, end) datagrams, all of
  // `segment` bytes except the last, which may be shorter (segment 0: a single datagram).
  struct Run {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t segment = 0;
  };
  static void plan(std::span<const std::size_t> sizes, bool offload, std::vector<Run>& runs);

 private:
  // Sends datagrams [first, end) and answers how many were taken (sent or dropped for room).
  std::size_t sendLocked(const PacketBuffer& datagrams, std::size_t first, bool offload,
                         bool& failed);

  mutable std::mutex mutex_;
  int fd_ = -1;
  sockaddr_storage peer_{};
  socklen_t peerLength_ = 0;
  std::atomic<bool> offload_{true};
  // Reused per send, under the lock.
  std::vector<std::size_t> sizes_;
  std::vector<Run> runs_;
  std::vector<iovec> iovecs_;
  std::vector<mmsghdr> messages_;
  std::vector<std::byte> controls_;
};

}  // namespace qbm::rtc
