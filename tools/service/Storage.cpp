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
CREATE TABLE IF NOT EXISTS login_requests (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  code_expires_at BIGINT NOT NULL,
  tries BIGINT NOT NULL,
  verified BIGINT NOT NULL,
  query_token_hash TEXT UNIQUE,
  session_hash TEXT,
  device_id TEXT,
  created_at BIGINT NOT NULL,
  finished BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS login_requests_email ON login_requests (email, created_at);
CREATE INDEX IF NOT EXISTS login_requests_session ON login_requests (session_hash);
CREATE INDEX IF NOT EXISTS login_requests_created ON login_requests (created_at);
CREATE TABLE IF NOT EXISTS binding_tickets (
  token_hash TEXT PRIMARY KEY,
  serial_number TEXT NOT NULL REFERENCES accounts (serial_number),
  device_id TEXT NOT NULL,
  expires_at BIGINT NOT NULL);
)";

// Stored items (uploads); kept apart from the first schema so each addition stays its own text.
constexpr std::string_view kItemsSchema = R"(
CREATE TABLE IF NOT EXISTS items (
  uid TEXT PRIMARY KEY,
  serial_number TEXT NOT NULL REFERENCES accounts (serial_number),
  file_name TEXT NOT NULL,
  size BIGINT NOT NULL,
  retention TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  mode TEXT NOT NULL,
  state TEXT NOT NULL,
  ended BIGINT NOT NULL,
  blob_name TEXT NOT NULL,
  pull_link TEXT NOT NULL,
  pull_key TEXT NOT NULL,
  context TEXT NOT NULL,
  created_at BIGINT NOT NULL);
CREATE INDEX IF NOT EXISTS items_expiry ON items (state, expires_at);
)";

// Push uploads: the plan the announcement named, and the chunks received so far (their CRC-32C as
// an unsigned number). The encryption data of an item arrives with its commit.
constexpr std::string_view kPushSchema = R"(
CREATE TABLE IF NOT EXISTS push_uploads (
  uid TEXT PRIMARY KEY REFERENCES items (uid),
  chunk_size BIGINT NOT NULL,
  total_chunks BIGINT NOT NULL,
  encrypted BIGINT NOT NULL,
  e2ee TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS push_chunks (
  uid TEXT NOT NULL REFERENCES items (uid),
  idx BIGINT NOT NULL,
  size BIGINT NOT NULL,
  crc BIGINT NOT NULL,
  PRIMARY KEY (uid, idx));
)";

// The column order must match the indices read by itemOf and the parameter order of putItem.
constexpr std::string_view kItemColumns =
    "uid, serial_number, file_name, size, retention, expires_at, mode, state, ended, blob_name, "
    "pull_link, pull_key, context, created_at";

// The column order must match the indices read by loginOf and the $1..$11 order of
// putLoginRequest.
constexpr std::string_view kLoginColumns =
    "id, email, code_hash, code_expires_at, tries, verified, query_token_hash, session_hash, "
    "device_id, created_at, finished";

// A NULL column reads as "". row.at throws std::out_of_range when `column` is past the row's
// width.
std::string text(const SqlRow& row, std::size_t column) { return row.at(column).value_or(""); }

// from_chars leaves result at 0 when the text is not a number, so a NULL or empty column reads as
// 0. For example, "1700000000" gives 1700000000.
std::int64_t number(const SqlRow& row, std::size_t column) {
  const std::string value = text(row, column);
  std::int64_t result = 0;
  std::from_chars(value.data(), value.data() + value.size(), result);
  return result;
}

// The string passes through unchanged. The NULLIF($n, '') in putLoginRequest's SQL turns an empty
// value into NULL, so the UNIQUE query_token_hash column admits any number of rows without a
// token. loginOf reads that NULL back as "".
SqlParam nullable(const std::string& value) { return value; }

// Fields are taken by position in kLoginColumns order, and any nonzero number reads as true.
LoginRequest loginOf(const SqlRow& row) {
  return LoginRequest{text(row, 0),   text(row, 1),        text(row, 2),        number(row, 3),
                      number(row, 4), number(row, 5) != 0, text(row, 6),        text(row, 7),
                      text(row, 8),   number(row, 9),      number(row, 10) != 0};
}

// Fields are taken by position in kItemColumns order. Column 8 (ended) reads as true when nonzero.
StoredItem itemOf(const SqlRow& row) {
  return StoredItem{text(row, 0),   text(row, 1),        text(row, 2),  number(row, 3),
                    text(row, 4),   number(row, 5),      text(row, 6),  text(row, 7),
                    number(row, 8) != 0, text(row, 9),   text(row, 10), text(row, 11),
                    text(row, 12),  number(row, 13)};
}

}  // namespace

// The scripts run on every start in this order, each in its own transaction. IF NOT EXISTS makes a
// rerun change nothing, so later schema additions go in new migrate calls after these.
Storage::Storage(std::unique_ptr<Database> database) : db_(std::move(database)) {
  db_->migrate(kSchema);
  db_->migrate(kItemsSchema);
  db_->migrate(kPushSchema);
}

// Inserts only if the name is absent, then reads back the stored value. When two relays race, the
// second insert does nothing and both return the first relay's value.
std::string Storage::keepSecret(std::string_view name, std::string_view candidate) {
  db_->execute("INSERT INTO secrets (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
               {std::string(name), std::string(candidate)});
  const auto rows = db_->query("SELECT value FROM secrets WHERE name = $1", {std::string(name)});
  if (rows.empty()) throw DatabaseError("secret " + std::string(name) + " vanished");
  return text(rows.front(), 0);
}

// Overwrites any existing value unconditionally.
void Storage::replaceSecret(std::string_view name, std::string_view value) {
  db_->execute(
      "INSERT INTO secrets (name, value) VALUES ($1, $2) "
      "ON CONFLICT (name) DO UPDATE SET value = excluded.value",
      {std::string(name), std::string(value)});
}

// Updates name and email of an existing serial number. An email already used by another account
// violates UNIQUE, and the failing step throws DatabaseError.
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

// Re-binding an existing device moves it to the given account and replaces its key.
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

std::optional<Account> Storage::findAccountByEmail(std::string_view email) {
  const auto rows = db_->query("SELECT serial_number, name, email FROM accounts WHERE email = $1",
                               {std::string(email)});
  if (rows.empty()) return std::nullopt;
  return Account{text(rows[0], 0), text(rows[0], 1), text(rows[0], 2)};
}

// Because ON CONFLICT has no target, it covers both the serial_number key and the UNIQUE email.
// The lookup by email then returns the existing account when the address had one, and the
// candidate is dropped. If only the candidate's serial number collides, nothing is inserted, the
// lookup finds nothing and the method throws.
Account Storage::keepAccount(const Account& candidate) {
  db_->execute(
      "INSERT INTO accounts (serial_number, name, email) VALUES ($1, $2, $3) "
      "ON CONFLICT DO NOTHING",
      {candidate.serialNumber, candidate.name, candidate.email});
  auto account = findAccountByEmail(candidate.email);
  if (!account) throw DatabaseError("the account of a login vanished");
  return *account;
}

// Booleans are stored as 0 and 1. Empty token, session and device fields become NULL through
// NULLIF.
void Storage::putLoginRequest(const LoginRequest& login) {
  db_->execute(
      "INSERT INTO login_requests (" + std::string(kLoginColumns) +
          ") VALUES ($1, $2, $3, $4, $5, $6, NULLIF($7, ''), NULLIF($8, ''), NULLIF($9, ''), "
          "$10, $11)",
      {login.id, login.email, login.codeHash, login.codeExpiresAt, login.tries,
       std::int64_t{login.verified}, nullable(login.queryTokenHash), nullable(login.sessionHash),
       nullable(login.deviceId), login.createdAt, std::int64_t{login.finished}});
}

std::vector<LoginRequest> Storage::loginsOf(std::string_view email, std::int64_t since,
                                            std::size_t limit) {
  // For example, since=1000 and limit=3 return the three newest logins of that email created at
  // 1000 or later.
  const auto rows = db_->query("SELECT " + std::string(kLoginColumns) +
                                   " FROM login_requests WHERE email = $1 AND created_at >= $2 "
                                   "ORDER BY created_at DESC LIMIT $3",
                               {std::string(email), since, static_cast<std::int64_t>(limit)});
  std::vector<LoginRequest> logins;
  for (const auto& row : rows) logins.push_back(loginOf(row));
  return logins;
}

std::optional<LoginRequest> Storage::findLoginByQueryToken(std::string_view tokenHash) {
  const auto rows = db_->query(
      "SELECT " + std::string(kLoginColumns) + " FROM login_requests WHERE query_token_hash = $1",
      {std::string(tokenHash)});
  if (rows.empty()) return std::nullopt;
  return loginOf(rows[0]);
}

std::optional<LoginRequest> Storage::findLoginBySession(std::string_view sessionHash) {
  // When several logins share one session hash, the newest is returned.
  const auto rows = db_->query("SELECT " + std::string(kLoginColumns) +
                                   " FROM login_requests WHERE session_hash = $1 "
                                   "ORDER BY created_at DESC LIMIT 1",
                               {std::string(sessionHash)});
  if (rows.empty()) return std::nullopt;
  return loginOf(rows[0]);
}

std::int64_t Storage::countLogins(std::string_view email, std::int64_t since) {
  const auto rows =
      db_->query("SELECT COUNT(*) FROM login_requests WHERE email = $1 AND created_at >= $2",
                 {std::string(email), since});
  // COUNT(*) returns one row even when nothing matches, so the empty case only guards against an
  // unexpected result.
  return rows.empty() ? 0 : number(rows[0], 0);
}

std::int64_t Storage::countUnfinishedLogins(std::int64_t since) {
  const auto rows = db_->query(
      "SELECT COUNT(*) FROM login_requests WHERE finished = 0 AND created_at >= $1", {since});
  return rows.empty() ? 0 : number(rows[0], 0);
}

void Storage::countWrongCode(std::string_view id) {
  // The increment happens in SQL, so wrong codes counted by several relays at once are all kept.
  db_->execute("UPDATE login_requests SET tries = tries + 1 WHERE id = $1", {std::string(id)});
}

void Storage::markVerified(std::string_view id) {
  db_->execute("UPDATE login_requests SET verified = 1 WHERE id = $1", {std::string(id)});
}

// The IS NULL condition makes only the first call change a row. A second call, or an unknown id,
// changes none and returns false.
bool Storage::assignQueryToken(std::string_view id, std::string_view tokenHash) {
  return db_->execute(
             "UPDATE login_requests SET query_token_hash = $1 "
             "WHERE id = $2 AND query_token_hash IS NULL",
             {std::string(tokenHash), std::string(id)}) == 1;
}

bool Storage::finishLogin(std::string_view id) {
  // This is a compare-and-set on finished: exactly one caller sees true for a given login.
  return db_->execute("UPDATE login_requests SET finished = 1 WHERE id = $1 AND finished = 0",
                      {std::string(id)}) == 1;
}

// One cutoff serves both tables: logins are compared by creation time, tickets by expiry.
void Storage::forgetLoginsBefore(std::int64_t before) {
  db_->execute("DELETE FROM login_requests WHERE created_at < $1", {before});
  db_->execute("DELETE FROM binding_tickets WHERE expires_at < $1", {before});
}

void Storage::putTicket(const BindingTicket& ticket) {
  // This is a plain INSERT, so a repeated token hash violates the primary key and throws
  // DatabaseError.
  db_->execute(
      "INSERT INTO binding_tickets (token_hash, serial_number, device_id, expires_at) "
      "VALUES ($1, $2, $3, $4)",
      {ticket.tokenHash, ticket.serialNumber, ticket.deviceId, ticket.expiresAt});
}

std::optional<BindingTicket> Storage::findTicket(std::string_view tokenHash) {
  const auto rows = db_->query(
      "SELECT token_hash, serial_number, device_id, expires_at FROM binding_tickets "
      "WHERE token_hash = $1",
      {std::string(tokenHash)});
  if (rows.empty()) return std::nullopt;
  return BindingTicket{text(rows[0], 0), text(rows[0], 1), text(rows[0], 2), number(rows[0], 3)};
}

// Only the caller whose DELETE removes the row gets true. Concurrent takers and unknown hashes get
// false.
bool Storage::takeTicket(std::string_view tokenHash) {
  return db_->execute("DELETE FROM binding_tickets WHERE token_hash = $1",
                      {std::string(tokenHash)}) == 1;
}

// Pruning first keeps the table bounded by live records and frees a digest whose record expired
// before `now` to be claimed again. The insert then changes one row only for the first claimant.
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
  // Ties in heartbeat time are broken by domain, so the order is stable between calls.
  const auto rows = db_->query(
      "SELECT domain, last_heartbeat FROM relays WHERE last_heartbeat >= $1 "
      "ORDER BY last_heartbeat DESC, domain LIMIT $2",
      {since, static_cast<std::int64_t>(limit)});
  std::vector<RelayRecord> relays;
  for (const auto& row : rows) relays.push_back({text(row, 0), number(row, 1)});
  return relays;
}

// A uid that already exists, for any account, makes the insert change no row, so the result is
// false.
bool Storage::putItem(const StoredItem& item) {
  return db_->execute(
             "INSERT INTO items (" + std::string(kItemColumns) +
                 ") VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14) "
                 "ON CONFLICT (uid) DO NOTHING",
             {item.uid, item.serialNumber, item.fileName, item.size, item.retention,
              item.expiresAt, item.mode, item.state, std::int64_t{item.ended ? 1 : 0},
              item.blobName, item.pullLink, item.pullKey, item.context, item.createdAt}) == 1;
}

std::optional<StoredItem> Storage::findItem(std::string_view uid) {
  const auto rows = db_->query("SELECT " + std::string(kItemColumns) + " FROM items WHERE uid = $1",
                               {std::string(uid)});
  if (rows.empty()) return std::nullopt;
  return itemOf(rows[0]);
}

// The state text is not checked, and an unknown uid changes nothing.
void Storage::setItemState(std::string_view uid, std::string_view state) {
  db_->execute("UPDATE items SET state = $1 WHERE uid = $2", {std::string(state), std::string(uid)});
}

void Storage::markItemEnded(std::string_view uid) {
  db_->execute("UPDATE items SET ended = 1 WHERE uid = $1", {std::string(uid)});
}

// Returns the soonest-expired items first. An item keeps appearing in later calls until its state
// becomes 'expired'.
std::vector<StoredItem> Storage::itemsExpiringBefore(std::int64_t now, std::size_t limit) {
  const auto rows = db_->query("SELECT " + std::string(kItemColumns) +
                                   " FROM items WHERE state <> 'expired' AND expires_at < $1 "
                                   "ORDER BY expires_at LIMIT $2",
                               {now, static_cast<std::int64_t>(limit)});
  std::vector<StoredItem> items;
  for (const auto& row : rows) items.push_back(itemOf(row));
  return items;
}

// Equivalent to countItemsInState with the state 'fetching'.
std::int64_t Storage::countFetchingItems(std::string_view serialNumber) {
  const auto rows =
      db_->query("SELECT COUNT(*) FROM items WHERE serial_number = $1 AND state = 'fetching'",
                 {std::string(serialNumber)});
  return rows.empty() ? 0 : number(rows[0], 0);
}

std::int64_t Storage::countItemsInState(std::string_view serialNumber, std::string_view state) {
  const auto rows =
      db_->query("SELECT COUNT(*) FROM items WHERE serial_number = $1 AND state = $2",
                 {std::string(serialNumber), std::string(state)});
  return rows.empty() ? 0 : number(rows[0], 0);
}

// push_uploads.uid references items, so with foreign keys enforced, a plan for a uid with no item
// fails and throws.
bool Storage::putPushUpload(const PushPlanRecord& plan) {
  return db_->execute(
             "INSERT INTO push_uploads (uid, chunk_size, total_chunks, encrypted, e2ee) "
             "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (uid) DO NOTHING",
             {plan.uid, plan.chunkSize, plan.totalChunks, std::int64_t{plan.encrypted ? 1 : 0},
              plan.e2ee}) == 1;
}

std::optional<PushPlanRecord> Storage::findPushUpload(std::string_view uid) {
  const auto rows = db_->query(
      "SELECT uid, chunk_size, total_chunks, encrypted, e2ee FROM push_uploads WHERE uid = $1",
      {std::string(uid)});
  if (rows.empty()) return std::nullopt;
  return PushPlanRecord{text(rows[0], 0), number(rows[0], 1), number(rows[0], 2),
                        number(rows[0], 3) != 0, text(rows[0], 4)};
}

// Overwrites the encryption text. A uid without a plan changes nothing.
void Storage::setPushEncryption(std::string_view uid, std::string_view e2ee) {
  db_->execute("UPDATE push_uploads SET e2ee = $1 WHERE uid = $2",
               {std::string(e2ee), std::string(uid)});
}

// Widening the uint32 CRC to int64 keeps it non-negative. For example, 0xFFFFFFFF is stored as
// 4294967295 and cast back unchanged in pushChunks.
bool Storage::putPushChunk(std::string_view uid, const PushChunkRecord& chunk) {
  return db_->execute(
             "INSERT INTO push_chunks (uid, idx, size, crc) VALUES ($1, $2, $3, $4) "
             "ON CONFLICT (uid, idx) DO NOTHING",
             {std::string(uid), chunk.index, chunk.size, static_cast<std::int64_t>(chunk.crc)}) ==
         1;
}

// Chunks come back in ascending index order, so a gap in the indices marks a chunk not yet
// received.
std::vector<PushChunkRecord> Storage::pushChunks(std::string_view uid) {
  const auto rows =
      db_->query("SELECT idx, size, crc FROM push_chunks WHERE uid = $1 ORDER BY idx",
                 {std::string(uid)});
  std::vector<PushChunkRecord> chunks;
  for (const auto& row : rows) {
    chunks.push_back({number(row, 0), number(row, 1), static_cast<std::uint32_t>(number(row, 2))});
  }
  return chunks;
}

}  // namespace qbm::service
