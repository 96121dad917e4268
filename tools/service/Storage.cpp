#include "tools/service/Storage.h"

#include <charconv>

namespace qbm::service {
namespace {

// Both engines accept this text; every later change appends statements (never edits these).
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS secrets (
  name TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS accounts (
  serial_number TEXT PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS devices (
  device_id TEXT PRIMARY KEY,
  serial_number TEXT NOT NULL REFERENCES accounts (serial_number),
  public_key TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash TEXT PRIMARY KEY,
  serial_number TEXT NOT NULL REFERENCES accounts (serial_number),
  device_id TEXT NOT NULL,
  expires_at BIGINT NOT NULL);
CREATE TABLE IF NOT EXISTS used_signatures (
  digest TEXT PRIMARY KEY, expires_at BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS used_signatures_expiry ON used_signatures (expires_at);
CREATE TABLE IF NOT EXISTS relays (
  domain TEXT PRIMARY KEY, last_heartbeat BIGINT NOT NULL);
)";

std::string text(const SqlRow& row, std::size_t column) { return row.at(column).value_or(""); }

std::int64_t number(const SqlRow& row, std::size_t column) {
  const std::string value = text(row, column);
  std::int64_t result = 0;
  std::from_chars(value.data(), value.data() + value.size(), result);
  return result;
}

}  // namespace

Storage::Storage(std::unique_ptr<Database> database) : db_(std::move(database)) {
  db_->migrate(kSchema);
}

std::string Storage::keepSecret(std::string_view name, std::string_view candidate) {
  db_->execute("INSERT INTO secrets (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
               {std::string(name), std::string(candidate)});
  const auto rows = db_->query("SELECT value FROM secrets WHERE name = $1", {std::string(name)});
  if (rows.empty()) throw DatabaseError("secret " + std::string(name) + " vanished");
  return text(rows.front(), 0);
}

void Storage::putAccount(const Account& account) {
  db_->execute(
      "INSERT INTO accounts (serial_number, name, email) VALUES ($1, $2, $3) "
      "ON CONFLICT (serial_number) DO UPDATE SET name = excluded.name, email = excluded.email",
      {account.serialNumber, account.name, account.email});
}

std::optional<Account> Storage::findAccount(std::string_view serialNumber) {
  const auto rows =
      db_->query("SELECT serial_number, name, email FROM accounts WHERE serial_number = $1",
                 {std::string(serialNumber)});
  if (rows.empty()) return std::nullopt;
  return Account{text(rows[0], 0), text(rows[0], 1), text(rows[0], 2)};
}

void Storage::putDevice(const Device& device) {
  db_->execute(
      "INSERT INTO devices (device_id, serial_number, public_key) VALUES ($1, $2, $3) "
      "ON CONFLICT (device_id) DO UPDATE SET serial_number = excluded.serial_number, "
      "public_key = excluded.public_key",
      {device.deviceId, device.serialNumber, device.publicKey});
}

std::optional<Device> Storage::findDevice(std::string_view deviceId) {
  const auto rows =
      db_->query("SELECT device_id, serial_number, public_key FROM devices WHERE device_id = $1",
                 {std::string(deviceId)});
  if (rows.empty()) return std::nullopt;
  return Device{text(rows[0], 0), text(rows[0], 1), text(rows[0], 2)};
}

void Storage::putSession(const Session& session) {
  db_->execute(
      "INSERT INTO sessions (token_hash, serial_number, device_id, expires_at) "
      "VALUES ($1, $2, $3, $4) ON CONFLICT (token_hash) DO UPDATE SET "
      "serial_number = excluded.serial_number, device_id = excluded.device_id, "
      "expires_at = excluded.expires_at",
      {session.tokenHash, session.serialNumber, session.deviceId, session.expiresAt});
}

std::optional<Session> Storage::findSession(std::string_view tokenHash) {
  const auto rows = db_->query(
      "SELECT token_hash, serial_number, device_id, expires_at FROM sessions "
      "WHERE token_hash = $1",
      {std::string(tokenHash)});
  if (rows.empty()) return std::nullopt;
  return Session{text(rows[0], 0), text(rows[0], 1), text(rows[0], 2), number(rows[0], 3)};
}

bool Storage::claimSignature(std::string_view digest, std::int64_t expiresAt, std::int64_t now) {
  db_->execute("DELETE FROM used_signatures WHERE expires_at < $1", {now});
  return db_->execute(
             "INSERT INTO used_signatures (digest, expires_at) VALUES ($1, $2) "
             "ON CONFLICT (digest) DO NOTHING",
             {std::string(digest), expiresAt}) == 1;
}

std::int64_t Storage::countClaimedSignatures() {
  const auto rows = db_->query("SELECT COUNT(*) FROM used_signatures", {});
  return rows.empty() ? 0 : number(rows[0], 0);
}

void Storage::heartbeat(std::string_view domain, std::int64_t now) {
  db_->execute(
      "INSERT INTO relays (domain, last_heartbeat) VALUES ($1, $2) "
      "ON CONFLICT (domain) DO UPDATE SET last_heartbeat = excluded.last_heartbeat",
      {std::string(domain), now});
}

std::vector<RelayRecord> Storage::liveRelays(std::int64_t since, std::size_t limit) {
  const auto rows = db_->query(
      "SELECT domain, last_heartbeat FROM relays WHERE last_heartbeat >= $1 "
      "ORDER BY last_heartbeat DESC, domain LIMIT $2",
      {since, static_cast<std::int64_t>(limit)});
  std::vector<RelayRecord> relays;
  for (const auto& row : rows) relays.push_back({text(row, 0), number(row, 1)});
  return relays;
}

}  // namespace qbm::service
