/*
 * Tests the encrypted credential file kept in a storage directory: its outer members, its
 * owner-only permissions, its sealed record and how loading refuses damaged or mismatched input.
 * Each test saves through a fresh store built over a temporary directory, then reads or alters the
 * `.credential` file directly. Loading needs the same raw device id and e-mail as saving, because
 * both feed the key derivation. Updating, deleting and reading the info are checked against what
 * stays on disk afterwards.
 */
#include "addons/features/CredentialStore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "e2ee/Bytes.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qbm::addons::features {
namespace {

using testing::LogCapture;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class CredentialStoreTest : public ::testing::Test {
 public:
  std::shared_ptr<const e2ee::CryptoInterface> crypto = std::make_shared<e2ee::CryptoInterface>();
  TempDir dir;
  e2ee::KeyPairText pair = crypto->generateKeyPair();

  // Each call builds a new store over the same directory, so anything a later call sees must have
  // come back through the file rather than from object state.
  CredentialStore store() { return CredentialStore(crypto, dir.path()); }
  // Saves under the raw id `raw-device`, while the record stores `public-device`; the load test
  // checks that the record returns the public one.
  void save(const std::string& deviceId = "raw-device", const std::string& email = "a@example.test") {
    ASSERT_TRUE(store().saveCredentials(deviceId, "public-device", email, pair.privateKey,
                                        pair.publicKey, "serial-1", "SERVICEKEY"));
  }
  // Parses with ordered_json so the test can check the order in which members were written, not
  // just their presence.
  nlohmann::ordered_json outer() {
    return nlohmann::ordered_json::parse(readFile(dir.path() / ".credential"));
  }
};

TEST_F(CredentialStoreTest, RoundTripKeepsTheRecordAndWritesAnOwnerOnlyFile) {
  save();
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / ".credential").c_str(), &info), 0);
  // Masking with 0777 keeps only the permission bits; 0600 means read and write for the owner and
  // nothing for group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // The write goes through a temporary file, which must be gone once the save succeeds.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".credential.tmp"));

  const auto file = outer();
  std::vector<std::string> members;
  for (const auto& [key, value] : file.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"nonce", "serverPublicKey", "email", "ciphertext",
                                               "version"}));
  // The nonce decodes to 12 bytes, the usual nonce size for AES-GCM.
  EXPECT_EQ(e2ee::base64Decode(file["nonce"].get<std::string>()).size(), 12U);
  EXPECT_EQ(file["version"], 1);
  // The private key never appears in the clear.
  EXPECT_EQ(readFile(dir.path() / ".credential").find(pair.privateKey), std::string::npos);

  auto record = store().loadCredentials("raw-device", "a@example.test");
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["clientPrivateKey"], pair.privateKey);
  EXPECT_EQ((*record)["clientPublicKey"], pair.publicKey);
  EXPECT_EQ((*record)["deviceId"], "public-device");
  EXPECT_EQ((*record)["serialNumber"], "serial-1");
  EXPECT_EQ((*record)["serverPublicKey"], "SERVICEKEY");
  // createdAt is written in UTC with an explicit `+00:00` offset rather than a `Z`.
  EXPECT_TRUE((*record)["createdAt"].get<std::string>().ends_with("+00:00"));

  // The info is read from the outer members without any device id, which is why it can answer the
  // e-mail before decryption.
  auto info2 = store().getCredentialInfo();
  ASSERT_TRUE(info2);
  EXPECT_EQ((*info2)["email"], "a@example.test");
  EXPECT_EQ((*info2)["hasCredentials"], true);
}

TEST_F(CredentialStoreTest, TheSealedRecordIsIndependentlyDecryptable) {
  save();
  const auto file = outer();
  // HKDF-SHA-256(raw id + e-mail, no salt, fixed info) and AES-256-GCM, computed here directly.
  const std::string material = std::string("raw-device") + "a@example.test";
  const e2ee::Bytes key = crypto->deriveKey(material, 32, std::string_view("quillbeam-credential-store"));
  const e2ee::Bytes plain = crypto->decryptAESGCM(
      key, e2ee::base64Decode(file["nonce"].get<std::string>()),
      e2ee::base64Decode(file["ciphertext"].get<std::string>()));
  const std::string text(plain.begin(), plain.end());
  EXPECT_TRUE(text.starts_with("{\"clientPrivateKey\":\"")) << "compact, ordered";
  // Compact dump: no space after any colon, and clientPrivateKey comes first.
  EXPECT_EQ(text.find(": "), std::string::npos);
}

TEST_F(CredentialStoreTest, RefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(CredentialStoreTest&)> damage;
    std::string deviceId;
    std::string email;
    std::string log;
  };
  // The other e-mail is rejected by comparing it with the plain outer member, before any
  // decryption. The other device yields a different derived key, so GCM authentication fails. One
  // flipped bit in the ciphertext fails the same way.
  const std::vector<Case> cases = {
      {"other e-mail", [](CredentialStoreTest&) {}, "raw-device", "b@example.test",
       "Email mismatch - credential file is for different email"},
      {"other device", [](CredentialStoreTest&) {}, "other-device", "a@example.test",
       "AES-GCM decryption failed"},
      {"one byte changed",
       [](CredentialStoreTest& t) {
         auto file = t.outer();
         auto sealed = e2ee::base64Decode(file["ciphertext"].get<std::string>());
         sealed[3] ^= 0x01;
         file["ciphertext"] = e2ee::base64Encode(sealed);
         writeFile(t.dir.path() / ".credential", file.dump(2));
       },
       "raw-device", "a@example.test", "AES-GCM decryption failed"},
      {"version 2",
       [](CredentialStoreTest& t) {
         auto file = t.outer();
         file["version"] = 2;
         writeFile(t.dir.path() / ".credential", file.dump(2));
       },
       "raw-device", "a@example.test", "Unsupported credential file version: 2"},
      {"member missing",
       [](CredentialStoreTest& t) {
         auto file = t.outer();
         file.erase("nonce");
         writeFile(t.dir.path() / ".credential", file.dump(2));
       },
       "raw-device", "a@example.test", "Invalid credential file format"},
      {"not JSON", [](CredentialStoreTest& t) { writeFile(t.dir.path() / ".credential", "{oops"); },
       "raw-device", "a@example.test", "Invalid credential file format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving again at the start of each case restores an intact file, so every case damages only a
    // fresh file.
    save();
    c.damage(*this);
    LogCapture log("CredentialStore");
    EXPECT_FALSE(store().loadCredentials(c.deviceId, c.email));
    EXPECT_NE(log.text().find(c.log), std::string::npos) << log.text();
    // A refused load never deletes the file; it is still reported as present.
    EXPECT_TRUE(store().hasCredentials());
  }
}

// Info reads the outer members without checking the version, so a file that loading refuses still
// answers its e-mail and reports version 2.
TEST_F(CredentialStoreTest, AVersionTwoFileStillAnswersItsInfo) {
  save();
  auto file = outer();
  file["version"] = 2;
  writeFile(dir.path() / ".credential", file.dump(2));
  auto info = store().getCredentialInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["email"], "a@example.test");
  EXPECT_EQ((*info)["version"], 2);
}

TEST_F(CredentialStoreTest, UpdatingTheServiceKeyChangesOnlyThatMember) {
  save();
  const auto before = outer();
  ASSERT_TRUE(store().updateServerPublicKey("raw-device", "a@example.test", "NEWKEY"));
  const auto after = outer();
  EXPECT_EQ(after["serverPublicKey"], "NEWKEY");
  // Only the outer member is rewritten: nonce and ciphertext keep their exact bytes, so the sealed
  // record is not encrypted again.
  EXPECT_EQ(after["nonce"], before["nonce"]);
  EXPECT_EQ(after["ciphertext"], before["ciphertext"]);

  LogCapture log("CredentialStore");
  EXPECT_FALSE(store().updateServerPublicKey("raw-device", "b@example.test", "X"));
  // A wrong device id is detected because decryption fails, not from any plain member.
  EXPECT_FALSE(store().updateServerPublicKey("other-device", "a@example.test", "X"));
  EXPECT_NE(log.text().find("Email mismatch during server key update"), std::string::npos);
  EXPECT_NE(log.text().find("Cannot decrypt credentials - invalid deviceId/email"),
            std::string::npos);
  // Neither failed update touched the file.
  EXPECT_EQ(outer()["serverPublicKey"], "NEWKEY");
}

TEST_F(CredentialStoreTest, DeletingAnswersTrueWithOrWithoutAFile) {
  save();
  EXPECT_TRUE(store().deleteCredentials());
  EXPECT_FALSE(store().hasCredentials());
  // Deleting again with no file present still answers true.
  EXPECT_TRUE(store().deleteCredentials());
  EXPECT_FALSE(store().getCredentialInfo());
}

TEST(CredentialTimestamp, LeavesOutAZeroFraction) {
  using namespace std::chrono;
  const system_clock::time_point whole{seconds(1740824430)};
  EXPECT_EQ(isoUtcTimestamp(whole), "2025-03-01T10:20:30+00:00");
  // Adding 123456 microseconds produces six fractional digits before the offset; a whole second
  // has no fraction at all.
  EXPECT_EQ(isoUtcTimestamp(whole + microseconds(123456)), "2025-03-01T10:20:30.123456+00:00");
}

}  // namespace
}  // namespace qbm::addons::features
