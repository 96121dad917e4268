/*
 * Turns an exception that escaped to the top into an exit status and, where needed, a report.
 * classifyFailure rethrows the exception_ptr and sorts it by the first catch that matches, mapping
 * std::system_error codes to the connection or permission kinds. mapFailure rethrows once more to
 * reach the message text, then decides what to print, log or report.
 */
#include "app/FailureMapping.h"

#include <system_error>

#include "kernel/Errors.h"
#include "util/Console.h"
#include "util/ErrorReport.h"

namespace qbm::app {
namespace {

bool isConnectionCode(const std::error_code& code) {
  // Comparing an error_code with std::errc goes through the generic category, so a system-category
  // code such as ECONNREFUSED from a socket call also matches.
  return code == std::errc::connection_refused || code == std::errc::connection_reset ||
         code == std::errc::connection_aborted || code == std::errc::broken_pipe;
}

bool isPermissionCode(const std::error_code& code) {
  return code == std::errc::permission_denied || code == std::errc::operation_not_permitted;
}

// The report may throw again (RAISE_EXCEPTION=True asks for that); at the top there is nobody
// left to catch it, so the status stays 1.
template <class Message>
int report(const kernel::Logger& logger, const Message& message) {
  // Any exception from sendException is swallowed here, so the status stays 1.
  try {
    util::sendException(logger, message);
  } catch (...) {
  }
  return 1;
}

}  // namespace

FailureKind classifyFailure(std::exception_ptr failure) {
  // The catch order matters: the project's own types come first, then std::system_error, then the
  // catch-all. A system_error whose code is neither a connection nor a permission code is Other.
  try {
    std::rethrow_exception(failure);
  } catch (const UserInterrupt&) {
    return FailureKind::UserInterrupt;
  } catch (const ConnectionError&) {
    return FailureKind::Connection;
  } catch (const ServerReturnError&) {
    return FailureKind::ServerReturn;
  } catch (const PermissionDeniedError&) {
    return FailureKind::PermissionDenied;
  } catch (const std::system_error& error) {
    if (isConnectionCode(error.code())) return FailureKind::Connection;
    if (isPermissionCode(error.code())) return FailureKind::PermissionDenied;
    return FailureKind::Other;
  } catch (...) {
    return FailureKind::Other;
  }
}

int mapFailure(std::exception_ptr failure, const kernel::Logger& logger) {
  const FailureKind kind = classifyFailure(failure);
  if (kind == FailureKind::UserInterrupt) {
    util::flushPrint(EXIT_ON_USER_REQUEST);
    return 0;
  }
  if (kind == FailureKind::PermissionDenied) {
    // A permission failure only leaves a debug log line; the user sees nothing and the status is
    // 1.
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      logger->debug("Permission denied: {}", error.what());
    }
    return 1;
  }
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    if (kind == FailureKind::Connection || kind == FailureKind::ServerReturn) {
      // The original text and exception go to the log, while the report carries only the fixed
      // message.
      kernel::logException(logger, error.what(), failure);
      return report(logger, kind == FailureKind::Connection ? "Failed to connect server"
                                                            : "Server return error");
    }
    return report(logger, error);
  } catch (...) {
    // Covers thrown values not derived from std::exception, which carry no text.
    return report(logger, "Unknown error");
  }
}

}  // namespace qbm::app
