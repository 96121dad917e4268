#pragma once
// A PostgreSQL 15 server of the test's own: initdb into a temporary directory as the postgres
// user, listening only on a Unix socket in that directory, stopped by its PID at the end.
// `available()` is false (with `reason()`) where the server binaries or the postgres user are
// missing, so the tests that need it skip instead of failing.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace qbm::service::testing {

class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  bool available() const { return pid_ > 0; }
  const std::string& reason() const { return reason_; }
  // A libpq connection string for a fresh database of its own.
  std::string createDatabase(const std::string& name);

 private:
  std::filesystem::path root_;
  std::string reason_;
  pid_t pid_ = -1;
};

}  // namespace qbm::service::testing
