#pragma once
// The download flow: hands a link to the downloader and maps its outcome to a status.
//
// Thread-safety: runs on the calling thread.

#include "cli/Arguments.h"

namespace qbm::app {

// Runs `qbm download` with `args` (url, output, resume, authUser, authPassword).
int processDownload(const cli::Arguments& args);

}  // namespace qbm::app
