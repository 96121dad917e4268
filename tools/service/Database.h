#pragma once
// The SQL connection under the service's storage: one interface, two drivers (SQLite, PostgreSQL).
// Statements use numbered placeholders $1, $2, ... in increasing order, a form both engines
// accept, so the storage writes its SQL once.
//
// Thread-safety: a Database serialises its statements with its own mutex; any thread may call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qbm::service {

class DatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using SqlParam = std::variant<std::string, std::int64_t>;
using SqlRow = std::vector<std::optional<std::string>>;  // column texts; none for NULL

class Database {
 public:
  virtual ~Database() = default;
  // Runs one statement; answers its rows (empty for statements without a result).
  virtual std::vector<SqlRow> query(std::string_view sql, const std::vector<SqlParam>& params) = 0;
  // Runs one statement; answers the number of rows it inserted, changed or deleted.
  virtual std::int64_t execute(std::string_view sql, const std::vector<SqlParam>& params) = 0;
  // Runs several statements without parameters inside one transaction that holds the database's
  // schema lock, so that relays starting together create the tables once.
  virtual void migrate(std::string_view script) = 0;
};

// SQLite in WAL mode; the file is created (0600) when absent.
std::unique_ptr<Database> openSqlite(const std::filesystem::path& file);
// PostgreSQL through libpq; `conninfo` is a postgresql:// URI or a key=value string.
std::unique_ptr<Database> openPostgres(const std::string& conninfo);

}  // namespace qbm::service
