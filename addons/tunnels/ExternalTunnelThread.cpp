/*
 * Runs an external client on a thread of its own: connect, put one result on the queue, then
 * listen until the client stops or fails. The queue, the thread and the failure live in a State
 * shared between this object and the running thread; run takes the State by value, so the client
 * and queue stay alive while the thread runs. After any ending, the thread waits for the client to
 * release its program before it marks itself ended.
 */
#include "addons/tunnels/ExternalTunnelThread.h"

#include <thread>

#include "kernel/Logging.h"

namespace qbm::addons::tunnels {
namespace {

using namespace std::chrono_literals;

kernel::Logger logger() { return kernel::getLogger("Tunnels"); }

// How long the thread stays after its client stopped, for the clean-up to reap the program:
// the program dies with the thread that started it, so the thread must not end before the
// clean-up's SIGTERM had its chance.
constexpr std::chrono::milliseconds RELEASE_WAIT{15'000};

}  // namespace

struct ExternalTunnelThread::State : tunnel::TunnelThreadLifecycle::Shared {
  std::shared_ptr<ExternalClient> client;
};

namespace {

// Exceptions from shutdown are logged at debug level and swallowed, so stop still runs whatever
// shutdown did.
void killClient(ExternalClient& client) {
  try {
    client.shutdown();
  } catch (const std::exception& e) {
    logger()->debug("Error during tunnel shutdown: {}", e.what());
  }
  client.stop();
}

}  // namespace

ExternalTunnelThread::ExternalTunnelThread(std::shared_ptr<tunnel::TunnelResultQueue> resultQueue,
                                           std::unique_ptr<ExternalClient> client)
    : ExternalTunnelThread(std::make_shared<State>(), std::move(resultQueue), std::move(client)) {}

// The state is created by the public constructor and passed here, so the same pointer reaches both
// the lifecycle base and state_.
ExternalTunnelThread::ExternalTunnelThread(std::shared_ptr<State> state,
                                           std::shared_ptr<tunnel::TunnelResultQueue> resultQueue,
                                           std::unique_ptr<ExternalClient> client)
    : TunnelThreadLifecycle(state), state_(std::move(state)) {
  state_->client = std::move(client);
  state_->queue = std::move(resultQueue);
}

ExternalTunnelThread::~ExternalTunnelThread() { endOrDetach(); }

void ExternalTunnelThread::run(std::shared_ptr<State> state) {
  ExternalClient& client = *state->client;
  try {
    // A false connect still puts a result, {false, no URL}, so the waiting side is never left
    // without an answer.
    if (client.connect()) {
      state->queue->put({true, client.getTunnelURL()});
      client.listen();
    } else {
      logger()->error("Failed to connect to the server. Exiting.");
      state->queue->put({false, std::nullopt});
    }
  } catch (const std::exception& e) {
    logger()->error("External tunnel failed: {}", e.what());
    // The failure is recorded before the kill, so it is on the state before markEnded runs below.
    state->fail(std::current_exception());
    killClient(client);
  }
  // Reached after a normal end, a false connect or an exception alike; a false answer only logs,
  // and the thread still ends.
  if (!client.waitReleased(RELEASE_WAIT)) {
    logger()->warn("Tunnel program still running when its thread ended");
  }
  state->markEnded();
}

// run gets its own copy of state_, which keeps the State alive beyond this object's lifetime.
void ExternalTunnelThread::start() { state_->thread = std::thread(run, state_); }

void ExternalTunnelThread::kill() { killClient(*state_->client); }

}  // namespace qbm::addons::tunnels
