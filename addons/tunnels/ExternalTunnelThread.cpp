#include "addons/tunnels/ExternalTunnelThread.h"

#include <future>
#include <mutex>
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
constexpr std::chrono::milliseconds JOIN_WAIT{5'000};

}  // namespace

struct ExternalTunnelThread::State {
  std::shared_ptr<ExternalClient> client;
  std::shared_ptr<tunnel::TunnelResultQueue> queue;
  std::thread thread;
  std::promise<void> endedPromise;
  std::shared_future<void> ended = endedPromise.get_future().share();
  mutable std::mutex errorMutex;
  std::exception_ptr error;  // guarded by errorMutex
};

namespace {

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
    : state_(std::make_shared<State>()) {
  state_->client = std::move(client);
  state_->queue = std::move(resultQueue);
}

ExternalTunnelThread::~ExternalTunnelThread() {
  if (state_->thread.joinable() && !join(0ms)) {
    kill();
    if (!join(JOIN_WAIT)) state_->thread.detach();  // the thread keeps `state` alive
  }
}

void ExternalTunnelThread::run(std::shared_ptr<State> state) {
  ExternalClient& client = *state->client;
  try {
    if (client.connect()) {
      state->queue->put({true, client.getTunnelURL()});
      client.listen();
    } else {
      logger()->error("Failed to connect to the server. Exiting.");
      state->queue->put({false, std::nullopt});
    }
  } catch (const std::exception& e) {
    logger()->error("External tunnel failed: {}", e.what());
    {
      std::lock_guard lock(state->errorMutex);
      state->error = std::current_exception();
    }
    state->queue->put({false, std::nullopt});
    killClient(client);
  }
  if (!client.waitReleased(RELEASE_WAIT)) {
    logger()->warn("Tunnel program still running when its thread ended");
  }
  state->endedPromise.set_value();
}

void ExternalTunnelThread::start() { state_->thread = std::thread(run, state_); }

void ExternalTunnelThread::kill() { killClient(*state_->client); }

bool ExternalTunnelThread::join(std::chrono::milliseconds timeout) {
  if (!state_->thread.joinable()) return true;
  if (state_->ended.wait_for(timeout) != std::future_status::ready) return false;
  state_->thread.join();
  return true;
}

std::exception_ptr ExternalTunnelThread::error() const {
  std::lock_guard lock(state_->errorMutex);
  return state_->error;
}

}  // namespace qbm::addons::tunnels
