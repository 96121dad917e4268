#pragma once
// Named loggers. Every record carries the program version; with SENTRY_DSN configured, ERROR
// records also go to the error-reporting sink.
//
// Thread-safety: getLogger and the returned loggers may be used from any thread.

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "kernel/Version.h"

namespace qbm::kernel {

using Logger = std::shared_ptr<spdlog::logger>;

// The logger named `name`; the same object on every call with that name.
Logger getLogger(const std::string& name, const std::string& version = PUBLIC_VERSION,
                 bool reinitialize = false);

}  // namespace qbm::kernel
