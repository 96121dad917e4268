#pragma once
// The tunnel thread of an external program or a fixed URL: connects the client, reports the one
// result (true with the URL, or false), then keeps the client listening until it is killed or
// the program goes away.
//
// Owns its client through the lifecycle's shared state. Thread-safety: `start`, `join` and
// `error` on the owning thread; `kill` from any thread.

#include <chrono>
#include <exception>
#include <memory>

#include "addons/tunnels/ExternalClient.h"
#include "tunnel/TunnelRunner.h"

namespace qbm::addons::tunnels {

class ExternalTunnelThread : public tunnel::TunnelThreadLifecycle {
 public:
  ExternalTunnelThread(std::shared_ptr<tunnel::TunnelResultQueue> resultQueue,
                       std::unique_ptr<ExternalClient> client);
  ~ExternalTunnelThread() override;

  void start() override;
  // The client's shutdown (which ends its program), then its stop.
  void kill() override;

  struct State;

 private:
  ExternalTunnelThread(std::shared_ptr<State> state,
                       std::shared_ptr<tunnel::TunnelResultQueue> resultQueue,
                       std::unique_ptr<ExternalClient> client);
  static void run(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace qbm::addons::tunnels
