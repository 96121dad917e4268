/*
 * Implements Database on one SQLite file. The constructor creates the file with mode 0600, opens
 * it and sets WAL, foreign-key checks and NORMAL sync. Every public call then holds one mutex:
 * query and execute share step, which prepares, binds, runs and finalizes a single statement, and
 * migrate runs a whole script inside one transaction. All column values come back as text or as an
 * empty optional for NULL.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <mutex>

#include "kernel/UniqueFd.h"
#include "tools/service/Database.h"

namespace qbm::service {
namespace {

class SqliteDatabase final : public Database {
 public:
  explicit SqliteDatabase(const std::filesystem::path& file) {
    // Created by us first so that the mode is 0600 from the start (sqlite would use the umask).
    const kernel::UniqueFd created(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
      // A null db_ means sqlite could not allocate a handle. Otherwise the handle exists even on
      // failure and must still be closed; sqlite3_close accepts null.
      const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw DatabaseError("cannot open " + file.string() + ": " + message);
    }
    // Waits up to 10 000 ms for a lock held by another connection before a statement fails with
    // SQLITE_BUSY.
    sqlite3_busy_timeout(db_, 10000);  // other relays' or tools' writers on the same file
    run("PRAGMA journal_mode=WAL");
    // SQLite leaves foreign-key checks off on each new connection, so without this the REFERENCES
    // clauses of the schema are not enforced.
    run("PRAGMA foreign_keys=ON");
    run("PRAGMA synchronous=NORMAL");
  }
  ~SqliteDatabase() override { sqlite3_close(db_); }
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  std::vector<SqlRow> query(std::string_view sql, const std::vector<SqlParam>& params) override {
    std::lock_guard lock(mutex_);
    return step(sql, params).first;
  }

  std::int64_t execute(std::string_view sql, const std::vector<SqlParam>& params) override {
    std::lock_guard lock(mutex_);
    return step(sql, params).second;
  }

  void migrate(std::string_view script) override {
    std::lock_guard lock(mutex_);
    // IMMEDIATE takes the write lock before the script starts. Two processes migrating together
    // therefore run one after the other, and a failure rolls the whole script back.
    run("BEGIN IMMEDIATE");
    char* error = nullptr;
    if (sqlite3_exec(db_, std::string(script).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error != nullptr ? error : "unknown error";
      sqlite3_free(error);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw DatabaseError("schema: " + message);
    }
    run("COMMIT");
  }

 private:
  void run(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error != nullptr ? error : "unknown error";
      sqlite3_free(error);
      throw DatabaseError(std::string(sql) + ": " + message);
    }
  }

  // Only the first statement in `sql` is prepared. Parameters bind by position 1..n, so each $n
  // must first appear in the SQL in numeric order.
  std::pair<std::vector<SqlRow>, std::int64_t> step(std::string_view sql,
                                                    const std::vector<SqlParam>& params) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) !=
        SQLITE_OK) {
      throw DatabaseError(std::string("prepare: ") + sqlite3_errmsg(db_));
    }
    std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> guard(statement, sqlite3_finalize);
    for (std::size_t i = 0; i < params.size(); ++i) {
      const int index = static_cast<int>(i + 1);
      // SQLITE_TRANSIENT makes sqlite copy the text, so the binding does not depend on `params`
      // staying alive.
      if (const auto* text = std::get_if<std::string>(&params[i])) {
        sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                          SQLITE_TRANSIENT);
      } else {
        sqlite3_bind_int64(statement, index, std::get<std::int64_t>(params[i]));
      }
    }
    std::vector<SqlRow> rows;
    for (;;) {
      const int rc = sqlite3_step(statement);
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) throw DatabaseError(std::string("step: ") + sqlite3_errmsg(db_));
      SqlRow row;
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        // Every non-NULL value, numbers included, is read in its text form, so an integer column
        // comes back as a decimal string such as "42".
        if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          const auto* text = sqlite3_column_text(statement, c);
          row.emplace_back(
              std::string(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(statement, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    // This is the count of rows changed by the statement just run. Storage compares it with 1 to
    // detect a lost race.
    return {std::move(rows), sqlite3_changes64(db_)};
  }

  sqlite3* db_ = nullptr;
  // Besides serialising the connection, the lock keeps sqlite3_errmsg and sqlite3_changes64 tied
  // to this caller's statement and not to another thread's.
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Database> openSqlite(const std::filesystem::path& file) {
  return std::make_unique<SqliteDatabase>(file);
}

}  // namespace qbm::service
