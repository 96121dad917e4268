#include "app/DownloadFlow.h"

#include "util/Console.h"

namespace qbm::app {

// Downloading needs the link parser and the downloader; until they are wired in, the command
// says so instead of pretending to download.
int processDownload(const cli::Arguments& /*args*/) {
  util::flushPrint("Error: the download command is not available yet in this build.");
  return 1;
}

}  // namespace qbm::app
