#pragma once
// The service's state, one interface over either database engine: shared secrets, accounts, the
// devices bound to them, sessions, the signatures already accepted (replay guard) and the
// relays that serve the system.
//
// Thread-safety: every member may be called from any thread (the database serialises).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/service/Database.h"

namespace qbm::service {

struct Account {
  std::string serialNumber;
  std::string name;
  std::string email;
};

// A device bound to an account at login: its public identifier and its P-384 public key
// (Base64 of the DER SubjectPublicKeyInfo).
struct Device {
  std::string deviceId;
  std::string serialNumber;
  std::string publicKey;
};

// A session token the service issued. Only the token's SHA-256 (hex) is stored, so a copy of
// the database does not hand out live sessions.
struct Session {
  std::string tokenHash;
  std::string serialNumber;
  std::string deviceId;        // the device the token was issued to
  std::int64_t expiresAt = 0;  // Unix seconds
};

// One e-mail login in progress: a code was sent to `email`. Only digests are kept of the code,
// the query token and the browser session.
struct LoginRequest {
  std::string id;
  std::string email;
  std::string codeHash;
  std::int64_t codeExpiresAt = 0;  // Unix seconds
  std::int64_t tries = 0;          // wrong codes entered while it was open
  bool verified = false;
  std::string queryTokenHash;  // empty until handed out
  std::string sessionHash;     // browser login only
  std::string deviceId;        // browser login only
  std::int64_t createdAt = 0;
  bool finished = false;  // its session token was handed out
};

// A token that only binds a device (api/device/login), once.
struct BindingTicket {
  std::string tokenHash;
  std::string serialNumber;
  std::string deviceId;
  std::int64_t expiresAt = 0;
};

// An item stored for an account (an upload). Its bytes live in the items directory under
// `blobName`, a random name the service chose: the announced file name is only ever data.
struct StoredItem {
  std::string uid;  // the share identifier the client announced; the item link's last part
  std::string serialNumber;
  std::string fileName;
  std::int64_t size = 0;
  std::string retention;       // the announced retention label
  std::int64_t expiresAt = 0;  // Unix seconds
  std::string mode;            // "pull" or "push"
  std::string state;           // "fetching" (pull), "receiving" (push), "stored", "fail", "expired"
  bool ended = false;          // the client declared the upload finished
  std::string blobName;
  std::string pullLink;  // pull: the share's link that the service fetches
  std::string pullKey;   // pull: the key the fetch presents to the sharer; push: the capability
                         // in the chunk and commit links
  std::string context;
  std::int64_t createdAt = 0;
};

// The plan of a push upload: its chunk size and count as the announcement named them, whether the
// item is end-to-end encrypted, and (after the commit) its encryption data as JSON text.
struct PushPlanRecord {
  std::string uid;
  std::int64_t chunkSize = 0;
  std::int64_t totalChunks = 0;
  bool encrypted = false;
  std::string e2ee;  // empty until an encrypted item is committed
};

// One chunk a push upload has stored (index 1-based, as the client numbers them).
struct PushChunkRecord {
  std::int64_t index = 0;
  std::int64_t size = 0;
  std::uint32_t crc = 0;  // CRC-32C of the bytes as received
};

struct RelayRecord {
  std::string domain;  // host name, with ":port" when not 443
  std::int64_t lastHeartbeat = 0;
};

class Storage {
 public:
  explicit Storage(std::unique_ptr<Database> database);

  // The value stored under `name`; stores `candidate` first when there is none, so that every
  // relay of one system ends up with the value of whichever stored first.
  std::string keepSecret(std::string_view name, std::string_view candidate);
  void replaceSecret(std::string_view name, std::string_view value);

  void putAccount(const Account& account);
  std::optional<Account> findAccount(std::string_view serialNumber);
  void putDevice(const Device& device);  // binds or re-binds the device
  std::optional<Device> findDevice(std::string_view deviceId);
  void putSession(const Session& session);
  std::optional<Session> findSession(std::string_view tokenHash);

  std::optional<Account> findAccountByEmail(std::string_view email);
  // The account of `email`, made with `candidate` when the address has none yet.
  Account keepAccount(const Account& candidate);

  void putLoginRequest(const LoginRequest& login);
  // Logins of `email` made at or after `since`, newest first, at most `limit`.
  std::vector<LoginRequest> loginsOf(std::string_view email, std::int64_t since, std::size_t limit);
  std::optional<LoginRequest> findLoginByQueryToken(std::string_view tokenHash);
  std::optional<LoginRequest> findLoginBySession(std::string_view sessionHash);
  std::int64_t countLogins(std::string_view email, std::int64_t since);
  std::int64_t countUnfinishedLogins(std::int64_t since);
  void countWrongCode(std::string_view id);
  void markVerified(std::string_view id);
  // Sets the query token once; false when it was set already.
  bool assignQueryToken(std::string_view id, std::string_view tokenHash);
  // Marks the login finished; false when it was finished already.
  bool finishLogin(std::string_view id);
  // Forgets logins and tickets older than `before`.
  void forgetLoginsBefore(std::int64_t before);

  void putTicket(const BindingTicket& ticket);
  std::optional<BindingTicket> findTicket(std::string_view tokenHash);
  // Removes the ticket; false when it was used already.
  bool takeTicket(std::string_view tokenHash);

  // Records a signature (by its digest) as used until `expiresAt`; false when it was recorded
  // already. Forgets records that expired before `now`.
  bool claimSignature(std::string_view digest, std::int64_t expiresAt, std::int64_t now);
  std::int64_t countClaimedSignatures();

  // Stores a new item; false when the identifier is taken already (by anyone).
  bool putItem(const StoredItem& item);
  std::optional<StoredItem> findItem(std::string_view uid);
  void setItemState(std::string_view uid, std::string_view state);
  void markItemEnded(std::string_view uid);
  // Items not yet expired whose expiry is before `now`, at most `limit`.
  std::vector<StoredItem> itemsExpiringBefore(std::int64_t now, std::size_t limit);
  // Items of `serialNumber` still being fetched.
  std::int64_t countFetchingItems(std::string_view serialNumber);

  std::int64_t countItemsInState(std::string_view serialNumber, std::string_view state);

  // Records a push upload's plan; false when the item has one already.
  bool putPushUpload(const PushPlanRecord& plan);
  std::optional<PushPlanRecord> findPushUpload(std::string_view uid);
  void setPushEncryption(std::string_view uid, std::string_view e2ee);
  // Records a stored chunk; false when its index was recorded already.
  bool putPushChunk(std::string_view uid, const PushChunkRecord& chunk);
  // The recorded chunks of an upload, by index.
  std::vector<PushChunkRecord> pushChunks(std::string_view uid);

  void heartbeat(std::string_view domain, std::int64_t now);
  // Relays heard from at or after `since`, most recent first, at most `limit`.
  std::vector<RelayRecord> liveRelays(std::int64_t since, std::size_t limit);

 private:
  std::unique_ptr<Database> db_;
};

}  // namespace qbm::service
