#pragma once
// The share flow: turns a parsed share command into a served (or uploaded) item.
//
// Thread-safety: runs on the calling thread (the main thread, or the desktop's worker).

#include <optional>

#include "cli/Arguments.h"
#include "net/Proxy.h"

namespace qbm::app {

// Runs the share described by `args` with the proxy of --proxy; answers the exit status.
int processFileSharing(const cli::Arguments& args,
                       const std::optional<net::ProxyConfig>& proxyConfig);

}  // namespace qbm::app
