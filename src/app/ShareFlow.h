#pragma once
// The share flow: turns a parsed share command into a served (or uploaded) item.
//
// Thread-safety: runs on the calling thread (the main thread, or the desktop's worker).

#include <optional>

#include "cli/Arguments.h"
#include "util/Proxy.h"

namespace qbm::app {

// Runs the share described by `args` with the proxy of --proxy; answers the exit status.
int processFileSharing(const cli::Arguments& args,
                       const std::optional<util::ProxyConfig>& proxyConfig);

}  // namespace qbm::app
