/*
 * Sends a batch of datagrams to one peer with as few sendmmsg calls as it can. plan groups
 * consecutive datagrams into runs, sendLocked turns each run into one message, adding a
 * UDP_SEGMENT control message when the run holds more than one datagram, and sendIfRouted repeats
 * sendLocked until all are taken or one fails. The route and the scratch vectors change only under
 * mutex_. The offload flag is an atomic; once cleared, later plans put each datagram in a run of
 * its own.
 */
#include "rtc/UdpBatchSender.h"

#include <netinet/udp.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "kernel/Logging.h"
#include "rtc/DtlsTransport.h"

namespace qbm::rtc {
namespace {

// One control message holding the 16-bit segment size; each offloaded run gets its own slot of
// this size in controls_.
constexpr std::size_t CONTROL_SPACE = CMSG_SPACE(sizeof(std::uint16_t));

// Errors that mean "no segmentation offload here" rather than "this datagram cannot go".
bool offloadRefused(int error) {
  return error == EIO || error == EINVAL || error == ENOPROTOOPT || error == EOPNOTSUPP;
}

}  // namespace

// Example with offload: sizes 1200, 1200, 800, 1200 give runs [0,3) with segment 1200, closed by
// the shorter 800, and [3,4) with segment 0. Without offload, each datagram is its own run.
void UdpBatchSender::plan(std::span<const std::size_t> sizes, bool offload,
                          std::vector<Run>& runs) {
  runs.clear();
  const std::size_t count = sizes.size();
  std::size_t i = 0;
  while (i < count) {
    const std::size_t segment = sizes[i];
    std::size_t end = i + 1;
    std::size_t bytes = segment;
    if (offload) {
      // Equal datagrams, then at most one shorter one, which closes the run.
      while (end < count && end - i < MAX_SEGMENTS && sizes[end] <= segment &&
             bytes + sizes[end] <= MAX_OFFLOAD_BYTES) {
        bytes += sizes[end];
        ++end;
        if (sizes[end - 1] < segment) break;
      }
    }
    runs.push_back(Run{i, end, end - i > 1 ? segment : 0});
    i = end;
  }
}

void UdpBatchSender::setRoute(int fd, const sockaddr* peer, socklen_t length) {
  std::lock_guard lock(mutex_);
  // An address length larger than peer_ counts as zero, which leaves no route instead of copying
  // past peer_.
  if (length > sizeof peer_) length = 0;
  fd_ = length > 0 ? fd : -1;
  peerLength_ = length;
  if (length > 0) std::memcpy(&peer_, peer, length);
}

void UdpBatchSender::clear() {
  std::lock_guard lock(mutex_);
  fd_ = -1;
  peerLength_ = 0;
}

bool UdpBatchSender::hasRoute() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

bool UdpBatchSender::send(const PacketBuffer& datagrams) {
  return sendIfRouted(datagrams).value_or(false);
}

std::optional<bool> UdpBatchSender::sendIfRouted(const PacketBuffer& datagrams) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return std::nullopt;
  std::size_t first = 0;
  bool failed = false;
  while (first < datagrams.size() && !failed) {
    // After an offload refusal, sendLocked returns early and the next pass replans the rest
    // without offload.
    first += sendLocked(datagrams, first, offload_.load(std::memory_order_relaxed), failed);
  }
  return !failed;
}

std::size_t UdpBatchSender::sendLocked(const PacketBuffer& datagrams, std::size_t first,
                                       bool offload, bool& failed) {
  const std::size_t count = datagrams.size() - first;
  sizes_.resize(count);
  iovecs_.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto datagram = datagrams[first + i];
    sizes_[i] = datagram.size();
    iovecs_[i] = iovec{const_cast<std::byte*>(datagram.data()), datagram.size()};
  }
  plan(sizes_, offload, runs_);
  messages_.assign(runs_.size(), mmsghdr{});
  controls_.assign(runs_.size() * CONTROL_SPACE, std::byte{0});
  for (std::size_t m = 0; m < runs_.size(); ++m) {
    const Run& run = runs_[m];
    msghdr& header = messages_[m].msg_hdr;
    header.msg_name = &peer_;
    header.msg_namelen = peerLength_;
    header.msg_iov = &iovecs_[run.begin];
    header.msg_iovlen = run.end - run.begin;
    // assign zeroed every header, so a single-datagram run keeps msg_control null.
    if (run.segment == 0) continue;
    header.msg_control = controls_.data() + m * CONTROL_SPACE;
    header.msg_controllen = CONTROL_SPACE;
    cmsghdr* control = CMSG_FIRSTHDR(&header);
    control->cmsg_level = SOL_UDP;
    control->cmsg_type = UDP_SEGMENT;
    control->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto segment = static_cast<std::uint16_t>(run.segment);
    std::memcpy(CMSG_DATA(control), &segment, sizeof segment);
  }
  std::size_t sent = 0;
  // sendmmsg may send only a prefix of the messages, so the loop resumes at the first unsent one;
  // EINTR repeats the call.
  while (sent < messages_.size()) {
    int n =
        sendmmsg(fd_, messages_.data() + sent, static_cast<unsigned>(messages_.size() - sent), 0);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int error = errno;
    if (error == EINTR) continue;
    const Run& stuck = runs_[sent];
    if (stuck.segment != 0 && offloadRefused(error)) {
      // Everything before this run went out; the rest goes again without offload.
      offload_.store(false, std::memory_order_relaxed);
      kernel::getLogger("rtc")->debug(
          "UDP segmentation offload unavailable ({}); sending "
          "datagrams one by one",
          std::strerror(error));
      // Only the runs before the stuck one count as taken.
      return stuck.begin;
    }
    // A full socket buffer drops the rest, as the network would; anything else ends the batch.
    if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS) failed = sent == 0;
    return count;
  }
  return count;
}

}  // namespace qbm::rtc
