/*
 * Implements the Database interface over a single libpq connection, which openPostgres opens from
 * a conninfo string. query and execute both send their statement through run, which passes every
 * parameter as text and throws DatabaseError unless the status is command-ok or tuples-ok. query
 * then copies each cell into the row, and execute reads the count of changed rows. migrate runs a
 * whole script inside one transaction under an advisory lock. Every public call holds mutex_ for
 * its whole length, so statements from different threads never interleave on the shared
 * connection.
 */
#include <libpq-fe.h>

#include <charconv>
#include <mutex>

#include "tools/service/Database.h"

namespace qbm::service {
namespace {

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

class PostgresDatabase final : public Database {
 public:
  // Connects at once and throws if the connection is not usable, so a constructed object always
  // holds an open connection.
  explicit PostgresDatabase(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
      // The message names host and database, never the password.
      const std::string message = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
      // PQfinish also frees a connection object that failed to connect; the message is copied out
      // first because PQfinish invalidates it.
      PQfinish(conn_);
      throw DatabaseError("cannot connect to PostgreSQL: " + message);
    }
    // Notices ("relation ... already exists, skipping") are not for the relay's console.
    PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);
  }
  ~PostgresDatabase() override { PQfinish(conn_); }
  PostgresDatabase(const PostgresDatabase&) = delete;
  PostgresDatabase& operator=(const PostgresDatabase&) = delete;

  std::vector<SqlRow> query(std::string_view sql, const std::vector<SqlParam>& params) override {
    std::lock_guard lock(mutex_);
    const ResultPtr result = run(sql, params);
    std::vector<SqlRow> rows;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      SqlRow row;
      for (int c = 0; c < PQnfields(result.get()); ++c) {
        // SQL NULL becomes a default-constructed cell, while an empty text becomes an empty
        // string, so the two stay apart.
        if (PQgetisnull(result.get(), r, c)) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                       static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

  std::int64_t execute(std::string_view sql, const std::vector<SqlParam>& params) override {
    std::lock_guard lock(mutex_);
    const ResultPtr result = run(sql, params);
    // PQcmdTuples gives the changed-row count as text, and an empty text for commands that report
    // none.
    const std::string_view count = PQcmdTuples(result.get());
    std::int64_t changed = 0;
    // A failed parse leaves changed at 0, so an empty count from a CREATE or a SELECT returns 0.
    std::from_chars(count.data(), count.data() + count.size(), changed);
    return changed;
  }

  void migrate(std::string_view script) override {
    std::lock_guard lock(mutex_);
    // A transaction-scoped advisory lock: relays that start together wait for each other
    // instead of racing on CREATE TABLE IF NOT EXISTS.
    const std::string wrapped =
        "BEGIN; SELECT pg_advisory_xact_lock(7170001); " + std::string(script) + " COMMIT;";
    // PQexec, unlike PQexecParams, accepts several statements in one string, which the BEGIN ...
    // COMMIT wrapping needs.
    const ResultPtr result(PQexec(conn_, wrapped.c_str()), PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      const std::string message = PQerrorMessage(conn_);
      // Ends the aborted transaction so the connection can take the next statement; the result is
      // only freed.
      const ResultPtr rollback(PQexec(conn_, "ROLLBACK"), PQclear);
      throw DatabaseError("schema: " + message);
    }
  }

 private:
  // Renders each int64 parameter in decimal, so every value travels in text format and the server
  // infers its type (null types, zero result format).
  ResultPtr run(std::string_view sql, const std::vector<SqlParam>& params) {
    std::vector<std::string> texts;
    texts.reserve(params.size());
    for (const auto& param : params) {
      if (const auto* text = std::get_if<std::string>(&param)) {
        texts.push_back(*text);
      } else {
        texts.push_back(std::to_string(std::get<std::int64_t>(param)));
      }
    }
    // values points into texts, which must outlive the PQexecParams call below.
    std::vector<const char*> values;
    std::vector<int> lengths;
    for (const auto& text : texts) {
      values.push_back(text.c_str());
      lengths.push_back(static_cast<int>(text.size()));
    }
    const std::string statement(sql);
    ResultPtr result(PQexecParams(conn_, statement.c_str(), static_cast<int>(values.size()),
                                  nullptr, values.data(), lengths.data(), nullptr, 0),
                     PQclear);
    const auto status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (PQstatus(conn_) == CONNECTION_BAD) PQreset(conn_);  // the next statement reconnects
      throw DatabaseError(std::string("PostgreSQL: ") + PQresultErrorMessage(result.get()));
    }
    return result;
  }

  PGconn* conn_;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Database> openPostgres(const std::string& conninfo) {
  return std::make_unique<PostgresDatabase>(conninfo);
}

}  // namespace qbm::service
