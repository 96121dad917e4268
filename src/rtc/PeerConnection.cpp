/*
 * Forwards each `PeerConnection` call to an `Impl` that the stack creates. The stack is located
 * once per process, from the statically linked entry point when present and otherwise from the
 * shared module, and a failed load is remembered and reported as `RtcError` on every later use.
 */
#include "rtc/PeerConnection.h"

#include <mutex>

#include "kernel/Logging.h"
#include "kernel/SharedModule.h"
#include "rtc/Errors.h"
#include "rtc/Stack.h"

// Defined when the program links the stack (qbm_rtc_stack); otherwise the module provides it.
extern "C" const qbm::rtc::Stack* qbm_rtc_stack() __attribute__((weak));

namespace qbm::rtc {
namespace {

constexpr const char* MODULE_FILE = "qbm-rtc.so";

// Outcome of the single load attempt: either the stack or the reason it is missing.
struct LoadedStack {
  const Stack* stack = nullptr;
  std::string failure;
};

LoadedStack loadStack() {
  // The weak symbol's address is non-null only when the program links the stack itself; then no
  // module is loaded.
  if (&qbm_rtc_stack != nullptr) return {qbm_rtc_stack(), {}};
  try {
    auto entry = reinterpret_cast<const Stack* (*)()>(
        kernel::loadSharedModule(MODULE_FILE, "qbm_rtc_stack"));
    return {entry(), {}};
  } catch (const kernel::SharedModuleError& e) {
    kernel::getLogger("rtc")->warn(
        "Peer-to-peer transfer is unavailable (transfers use HTTP): {}", e.what());
    return {nullptr, e.what()};
  }
}

}  // namespace

// Values outside the enum yield "unknown".
const char* toString(PeerState state) {
  switch (state) {
    case PeerState::New:
      return "new";
    case PeerState::Connecting:
      return "connecting";
    case PeerState::Connected:
      return "connected";
    case PeerState::Disconnected:
      return "disconnected";
    case PeerState::Failed:
      return "failed";
    case PeerState::Closed:
      return "closed";
  }
  return "unknown";
}

// Function-local static, so loading happens once even with concurrent first calls; after a
// failure, every call throws with the stored message instead of retrying.
const Stack& stack() {
  static const LoadedStack loaded = loadStack();
  if (!loaded.stack) throw RtcError("Peer-to-peer transfer is unavailable: " + loaded.failure);
  return *loaded.stack;
}

std::shared_ptr<EventLoop> makeSharedEventLoop() { return stack().makeSharedEventLoop(); }

// Throws through `stack()` when the stack is unavailable, before any connection exists.
PeerConnection::PeerConnection(Configuration config, std::shared_ptr<EventLoop> sharedLoop)
    : impl_(stack().connect(std::move(config), std::move(sharedLoop))) {}

PeerConnection::~PeerConnection() = default;

std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label) {
  return impl_->createDataChannel(std::move(label));
}
std::string PeerConnection::createOffer() { return impl_->createOffer(); }
std::string PeerConnection::createAnswer() { return impl_->createAnswer(); }
void PeerConnection::setRemoteDescription(std::string_view sdp, DescriptionType type) {
  impl_->setRemoteDescription(sdp, type);
}
bool PeerConnection::addRemoteCandidate(const IceCandidate& candidate) {
  return impl_->addRemoteCandidate(candidate);
}
void PeerConnection::addRemoteEndOfCandidates() { impl_->addRemoteEndOfCandidates(); }
PeerState PeerConnection::state() const { return impl_->state(); }
// Answered by the stack rather than by `impl_`: the fingerprint belongs to the process-wide
// certificate.
std::string PeerConnection::localFingerprint() const { return stack().localFingerprint(); }
void PeerConnection::close() { impl_->close(); }

void PeerConnection::onLocalCandidate(std::function<void(IceCandidate)> callback) {
  impl_->onLocalCandidate(std::move(callback));
}
void PeerConnection::onGatheringDone(std::function<void()> callback) {
  impl_->onGatheringDone(std::move(callback));
}
void PeerConnection::onStateChange(std::function<void(PeerState)> callback) {
  impl_->onStateChange(std::move(callback));
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
  impl_->onDataChannel(std::move(callback));
}

}  // namespace qbm::rtc
