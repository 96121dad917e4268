/*
 * Holds the chosen server address and endorsement key in one mutex-guarded, function-local state.
 * applyServiceSettings fills that state from the environment, and the getters return copies of it
 * under the lock.
 */
#include "addons/api/ServiceSettings.h"

#include <stdlib.h>

#include <mutex>

#include "kernel/Environment.h"
#include "kernel/Logging.h"

namespace qbm::addons::api {
namespace {

struct State {
  std::mutex mutex;
  std::string server{PUBLIC_SERVER};
  std::string endorsementKey{BUILTIN_ENDORSEMENT_PUBLIC_KEY};
};

State& state() {
  // Built on first use, so the defaults are in place before any applyServiceSettings call.
  static State s;
  return s;
}

}  // namespace

std::string serverFor(const std::optional<std::string>& fileshareTest) {
  if (!fileshareTest) return PUBLIC_SERVER;
  if (*fileshareTest == "True") return DEVELOPMENT_SERVER;
  if (fileshareTest->find("://") != std::string::npos) return *fileshareTest;
  return PUBLIC_SERVER;
}

void applyServiceSettings() {
  const std::string server = serverFor(kernel::envText("FILESHARE_TEST"));
  const std::string endorsementKey =
      kernel::envNonEmpty("QBM_ENDORSEMENT_PUBLIC_KEY").value_or(BUILTIN_ENDORSEMENT_PUBLIC_KEY);
  {
    std::lock_guard lock(state().mutex);
    state().server = server;
    state().endorsementKey = endorsementKey;
  }
  // The tunnel token comes from the same service unless the user points it elsewhere.
  if (!kernel::envText("TUNNEL_TOKEN_SERVER_URL")) {
    ::setenv("TUNNEL_TOKEN_SERVER_URL", server.c_str(), 1);
    // Logged only when the variable had been unset and was filled here.
    kernel::getLogger("API")->info("Set TUNNEL_TOKEN_SERVER_URL as {}", server);
  }
}

std::string SERVER() {
  std::lock_guard lock(state().mutex);
  return state().server;
}

std::string ENDORSEMENT_PUBLIC_KEY() {
  std::lock_guard lock(state().mutex);
  return state().endorsementKey;
}

}  // namespace qbm::addons::api
