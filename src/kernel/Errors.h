#pragma once
// The program's failure kinds. Each flow raises these; the top of the program maps them once to
// a message and an exit status (connection → "Failed to connect server", service reply not JSON →
// "Server return error", permission denied → silent, anything else → its own text).

#include <stdexcept>
#include <string>

namespace qbm {

// Base of every failure the program raises on purpose; what() is the user-facing text.
class QbmError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A socket-level connection failure or an HTTP client connection error (time-outs included).
class ConnectionError : public QbmError {
 public:
  using QbmError::QbmError;
};

// A reply of the service whose body is not valid JSON.
class ServerReturnError : public QbmError {
 public:
  using QbmError::QbmError;
};

// The operating system refused access to a file or directory.
class PermissionDeniedError : public QbmError {
 public:
  using QbmError::QbmError;
};

// The user pressed Ctrl+C; thrown out of the main thread's blocking wait so scopes unwind.
// Deliberately outside std::exception: the many `catch (const std::exception&)` blocks that turn
// a failure into a message or a fallback cannot swallow it, so it always reaches the top.
class UserInterrupt {
 public:
  const char* what() const noexcept { return "Interrupted by user"; }
};

// A command-line parse error (exit status 2).
class ParseError : public QbmError {
 public:
  using QbmError::QbmError;
};

// The shared folder changed during a transfer. The class name travels through the sharing
// server's status endpoint and is rebuilt by the downloader, so it is part of the HTTP interface.
class FolderChangedException : public QbmError {
 public:
  using QbmError::QbmError;
  static constexpr const char* kClassName = "FolderChangedException";
};

}  // namespace qbm
