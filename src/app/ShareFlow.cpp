#include "app/ShareFlow.h"

#include "util/Console.h"

namespace qbm::app {

// Sharing needs the reader, server and tunnel wired together; until then the command says so
// instead of pretending to share.
int processFileSharing(const cli::Arguments& /*args*/,
                       const std::optional<util::ProxyConfig>& /*proxyConfig*/) {
  util::flushPrint("Error: the share command is not available yet in this build.");
  return 1;
}

}  // namespace qbm::app
