// The storage interface against both engines: SQLite in a temporary directory, and a real
// PostgreSQL 15 server of the test's own (skipped with the reason where it cannot run).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "service/PostgresServer.h"
#include "tools/service/ServiceKeys.h"
#include "tools/service/Storage.h"

namespace qbm::service {
namespace {

namespace fs = std::filesystem;

// Each instance makes its own mkdtemp directory; the destructor removes it and ignores errors so
// cleanup never throws.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/qbm-service-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

testing::PostgresServer& postgres() {
  // Built on the first PostgreSQL test, then shared by all of them; its destructor at program exit
  // stops the server and deletes its directory.
  static testing::PostgresServer server;  // one server for the whole test program
  return server;
}

// Opens a new connection to the same database each call, as a second relay would.
using Opener = std::function<std::unique_ptr<Storage>()>;

class StorageTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Only the engine differs between runs: open_ is a factory that opens a new Storage on the same
  // database at each call.
  void SetUp() override {
    if (GetParam() == "SQLite") {
      const fs::path file = dir_.path() / "service.db";
      open_ = [file] { return std::make_unique<Storage>(openSqlite(file)); };
    } else {
      // GTEST_SKIP in SetUp skips the test body and logs why the server is missing.
      if (!postgres().available()) GTEST_SKIP() << postgres().reason();
      // The counter is shared by every test in the process, so each PostgreSQL test gets its own
      // database: storage_test_1, storage_test_2 and so on.
      static int databases = 0;
      const std::string conninfo =
          postgres().createDatabase("storage_test_" + std::to_string(++databases));
      open_ = [conninfo] { return std::make_unique<Storage>(openPostgres(conninfo)); };
    }
  }
  TempDir dir_;
  Opener open_;
};

TEST_P(StorageTest, KeepsAccountsDevicesAndSessionsAcrossConnections) {
  {
    // This inner scope ends before reopening, so the first connection is gone when the data is
    // read back.
    auto storage = open_();
    storage->putAccount({"SN1", "Ada", "ada@example.org"});
    storage->putDevice({"d1", "SN1", "PUBLIC-KEY"});
    storage->putSession({"hash1", "SN1", "d1", 1234});
  }
  auto again = open_();  // a restart, or another relay on the same database
  const auto account = again->findAccount("SN1");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->name, "Ada");
  EXPECT_EQ(account->email, "ada@example.org");
  EXPECT_FALSE(again->findAccount("SN2"));
  const auto device = again->findDevice("d1");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->serialNumber, "SN1");
  EXPECT_EQ(device->publicKey, "PUBLIC-KEY");
  const auto session = again->findSession("hash1");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->deviceId, "d1");
  EXPECT_EQ(session->expiresAt, 1234);
  EXPECT_FALSE(again->findSession("hash2"));

  again->putDevice({"d1", "SN1", "NEW-KEY"});  // re-binding replaces the key
  EXPECT_EQ(again->findDevice("d1")->publicKey, "NEW-KEY");
}

TEST_P(StorageTest, FirstSecretWins) {
  auto first = open_();
  auto second = open_();
  EXPECT_EQ(first->keepSecret("k", "one"), "one");
  // The second relay's value is ignored: keepSecret answers whatever is already stored.
  EXPECT_EQ(second->keepSecret("k", "two"), "one");
}

TEST_P(StorageTest, KeysInTheDatabaseAreTheSameForEveryRelay) {
  auto first = open_();
  auto second = open_();
  const ServiceKeys a = loadOrCreateKeys(*first);
  const ServiceKeys b = loadOrCreateKeys(*second);
  EXPECT_EQ(a.signingKeyPem, b.signingKeyPem);
  EXPECT_EQ(a.endorsementPublicKey, b.endorsementPublicKey);
  EXPECT_EQ(a.tunnelTokenKey, b.tunnelTokenKey);
  // Both relays load identical keys, while signing and endorsement keys differ from each other.
  EXPECT_NE(a.signingPublicKey, a.endorsementPublicKey);
}

TEST_P(StorageTest, ASignatureIsClaimedOnceUntilItsRecordExpires) {
  auto storage = open_();
  // Read from the calls, the numbers are signature, expiry, now. "sig" expires at 1000, so the
  // claim at 500 is refused.
  EXPECT_TRUE(storage->claimSignature("sig", 1000, 100));
  EXPECT_FALSE(open_()->claimSignature("sig", 1000, 500));
  EXPECT_TRUE(storage->claimSignature("other", 1000, 500));
  EXPECT_EQ(storage->countClaimedSignatures(), 2);
  // Past its expiry the record is forgotten (the timestamp window refuses it by then).
  EXPECT_TRUE(storage->claimSignature("sig", 3000, 1001));
  // At 1001 both records, which expired at 1000, are forgotten and "sig" is claimed again, leaving
  // a count of 1.
  EXPECT_EQ(storage->countClaimedSignatures(), 1);
}

TEST_P(StorageTest, ListsTheRelaysHeardFromRecently) {
  auto storage = open_();
  storage->heartbeat("a.example:8443", 100);
  open_()->heartbeat("b.example", 120);
  storage->heartbeat("old.example", 10);
  storage->heartbeat("a.example:8443", 130);  // a heartbeat updates, never duplicates
  // With 50 the relay last heard at 10 drops out; the other two come newest first, and (0, 1)
  // returns a single entry.
  const auto live = storage->liveRelays(50, 10);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].domain, "a.example:8443");
  EXPECT_EQ(live[0].lastHeartbeat, 130);
  EXPECT_EQ(live[1].domain, "b.example");
  EXPECT_EQ(storage->liveRelays(0, 1).size(), 1u);
}

TEST_P(StorageTest, LoginStepsHappenOnceAcrossConnections) {
  auto storage = open_();
  LoginRequest login;
  login.id = "L1";
  login.email = "ada@example.org";
  login.codeHash = "H";
  login.codeExpiresAt = 700;
  login.sessionHash = "S";
  login.deviceId = "d1";
  login.createdAt = 100;
  storage->putLoginRequest(login);
  auto other = open_();  // a second relay
  // Changes made through the second connection are visible through the first: tries becomes 1 and
  // verified becomes true.
  other->countWrongCode("L1");
  other->markVerified("L1");
  const auto found = storage->findLoginBySession("S");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->tries, 1);
  EXPECT_TRUE(found->verified);
  EXPECT_EQ(found->deviceId, "d1");
  EXPECT_TRUE(found->queryTokenHash.empty());
  // The login was created at 100; counting from 100 finds it and counting from 101 does not.
  EXPECT_EQ(storage->countLogins("ada@example.org", 100), 1);
  EXPECT_EQ(storage->countLogins("ada@example.org", 101), 0);

  EXPECT_TRUE(storage->assignQueryToken("L1", "Q"));
  // A query token is assigned only once; the second relay's attempt is refused.
  EXPECT_FALSE(other->assignQueryToken("L1", "Q2"));
  EXPECT_EQ(other->findLoginByQueryToken("Q")->id, "L1");
  EXPECT_TRUE(other->finishLogin("L1"));
  // finishLogin succeeds once across both connections, and takeTicket below behaves the same way.
  EXPECT_FALSE(storage->finishLogin("L1"));
  EXPECT_EQ(storage->countUnfinishedLogins(0), 0);

  // One account per address: a second candidate gets the first one's serial number.
  EXPECT_EQ(storage->keepAccount({"SN1", "ada", "ada@example.org"}).serialNumber, "SN1");
  EXPECT_EQ(other->keepAccount({"SN2", "ada", "ada@example.org"}).serialNumber, "SN1");

  storage->putTicket({"T", "SN1", "d1", 900});
  EXPECT_EQ(other->findTicket("T")->deviceId, "d1");
  EXPECT_TRUE(other->takeTicket("T"));
  EXPECT_FALSE(storage->takeTicket("T"));

  // The login created at 100 is before 101 and is removed, along with what its query token found.
  storage->forgetLoginsBefore(101);
  EXPECT_FALSE(storage->findLoginByQueryToken("Q"));
}

TEST_P(StorageTest, RotationKeepsTheOldSigningKeyRetired) {
  auto storage = open_();
  const ServiceKeys before = loadOrCreateKeys(*storage);
  rotateSigningKey(*storage);
  const ServiceKeys after = loadOrCreateKeys(*open_());
  EXPECT_NE(after.signingKeyPem, before.signingKeyPem);
  ASSERT_EQ(after.retiredSigningKeysPem.size(), 1u);
  EXPECT_EQ(after.retiredSigningKeysPem[0], before.signingKeyPem);
  EXPECT_EQ(after.endorsementKeyPem, before.endorsementKeyPem);
  // kMaxRetiredKeys + 2 more rotations leave the retired list capped at kMaxRetiredKeys.
  for (std::size_t i = 0; i < kMaxRetiredKeys + 2; ++i) rotateSigningKey(*storage);
  EXPECT_EQ(loadOrCreateKeys(*storage).retiredSigningKeysPem.size(), kMaxRetiredKeys);
}

TEST_P(StorageTest, PushChunksAreRecordedOncePerIndex) {
  auto first = open_();
  auto second = open_();
  first->putAccount({"SN1", "Ada", "ada@example.org"});
  StoredItem item;
  item.uid = "u1";
  item.serialNumber = "SN1";
  item.fileName = "a.bin";
  item.size = 10;
  item.mode = "push";
  item.state = "receiving";
  ASSERT_TRUE(first->putItem(item));
  EXPECT_TRUE(first->putPushUpload({"u1", 4, 3, true, ""}));
  EXPECT_FALSE(second->putPushUpload({"u1", 8, 2, false, ""}));  // the first plan stays
  EXPECT_TRUE(second->putPushChunk("u1", {3, 2, 0xFFFFFFFFu}));
  EXPECT_TRUE(first->putPushChunk("u1", {1, 4, 7}));
  EXPECT_FALSE(second->putPushChunk("u1", {1, 4, 9}));  // another request for a stored index
  // Chunks were stored as index 3 then 1, but they come back in index order.
  const auto chunks = second->pushChunks("u1");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].index, 1);
  EXPECT_EQ(chunks[0].crc, 7u);
  EXPECT_EQ(chunks[1].index, 3);
  EXPECT_EQ(chunks[1].crc, 0xFFFFFFFFu);  // the whole unsigned range survives the round trip
  first->setPushEncryption("u1", "{}");
  const auto plan = second->findPushUpload("u1");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->chunkSize, 4);
  EXPECT_EQ(plan->totalChunks, 3);
  EXPECT_TRUE(plan->encrypted);
  EXPECT_EQ(plan->e2ee, "{}");
  EXPECT_EQ(second->countItemsInState("SN1", "receiving"), 1);
}

// The name generator returns the parameter itself, so test names end in SQLite or PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Engines, StorageTest, ::testing::Values("SQLite", "PostgreSQL"),
                         [](const auto& param) { return param.param; });

TEST(ServiceKeysTest, FilesAreMadeOncePrivateAndKept) {
  TempDir dir;
  const fs::path data = dir.path() / "data";
  const ServiceKeys first = loadOrCreateKeys(data);
  // A second load of the same directory must read back the files the first one wrote.
  const ServiceKeys again = loadOrCreateKeys(data);
  EXPECT_EQ(first.signingKeyPem, again.signingKeyPem);
  EXPECT_EQ(first.endorsementKeyPem, again.endorsementKeyPem);
  EXPECT_EQ(first.tunnelTokenKey, again.tunnelTokenKey);
  EXPECT_NE(first.signingKeyPem, first.endorsementKeyPem);
  // P-384 SubjectPublicKeyInfo with the uncompressed point: 120 bytes, 160 Base64 characters.
  EXPECT_EQ(first.endorsementPublicKey.size(), 160u);
  for (const char* name : {"signing-key.pem", "endorsement-key.pem", "tunnel-token.key"}) {
    SCOPED_TRACE(name);
    struct stat info {};
    ASSERT_EQ(stat((data / name).c_str(), &info), 0);
    // Only the owner may read or write each key file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(data)) ++entries;
  // The loop counts every entry in the data directory.
  EXPECT_EQ(entries, 3u);  // no temporary file left behind

  rotateSigningKey(data);
  const ServiceKeys rotated = loadOrCreateKeys(data);
  EXPECT_NE(rotated.signingKeyPem, first.signingKeyPem);
  EXPECT_EQ(rotated.retiredSigningKeysPem, std::vector<std::string>{first.signingKeyPem});
  struct stat info {};
  ASSERT_EQ(stat((data / "retired-signing-keys.pem").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace qbm::service
