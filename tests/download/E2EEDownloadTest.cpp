/*
 * Tests how a download gets its decryption material. getUploadModeEncryptionKey takes the key from
 * the link fragment or, failing that, from a prompt, and maps every failure to one exact message.
 * ScriptedUser stands in for the terminal through KeyPromptIO and records all printed and prompted
 * text. The fixture runs a real key exchange against an E2EEManager with 1024-byte chunks, so the
 * resulting context can decrypt frames from that same manager, both as a peer-to-peer stream and
 * for HTTP resumption.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "download/E2EEDownload.h"
#include "e2ee/E2EEManager.h"
#include "e2ee/TestBytes.h"
#include "kernel/Errors.h"

namespace qbm::download {
namespace {

using e2ee::Bytes;

// A scripted user: records what was shown and answers the prompt with `answer`.
struct ScriptedUser {
  // Called once per read, and returning no value means the input has ended.
  std::function<std::optional<std::string>()> answer;
  // Holds everything printed or prompted, used to check the prompt text and that the key is never
  // shown.
  std::string shown;
  bool prompted = false;

  // The callbacks capture this, so the object must outlive the KeyPromptIO it returns.
  KeyPromptIO io() {
    KeyPromptIO io;
    io.print = [this](std::string_view line) { shown.append(line).append("\n"); };
    io.prompt = [this](std::string_view text) {
      prompted = true;
      shown.append(text);
    };
    io.readLine = [this] { return answer(); };
    return io;
  }
};

TEST(UploadModeKey, FragmentOrPromptAndEveryFailureText) {
  const Bytes key = e2ee::testing::patternBytes(32, 7);
  const std::string keyText = e2ee::base64Encode(key);
  struct Case {
    const char* name;
    std::string fragment;
    std::function<std::optional<std::string>()> answer;
    bool prompted;
    std::string error;  // empty: the key is returned
  };
  // A fragment is trimmed and used without prompting. A fragment that is too short or not Base64
  // leads to the prompt, whose answer is trimmed too. "AAAA" decodes to 3 bytes, which gives the
  // length message. Ctrl+C arrives as UserInterrupt and gets its own message, while any other read
  // error is prefixed with "Invalid encryption key: ".
  const std::vector<Case> cases = {
      {"fragment", " " + keyText + "\n", [] { return std::nullopt; }, false, ""},
      {"short fragment, typed", "AAAA", [&] { return keyText; }, true, ""},
      {"not Base64 fragment, typed", "%%%", [&] { return "  " + keyText + " "; }, true, ""},
      {"end of input", "", [] { return std::nullopt; }, true,
       "Invalid encryption key: Encryption key is required to download this file"},
      {"wrong length", "", [] { return std::string("AAAA"); }, true,
       "Invalid encryption key: Invalid key length: 3 bytes (expected 32 bytes for AES-256)"},
      {"Ctrl+C", "", []() -> std::optional<std::string> { throw UserInterrupt(); }, true,
       "Download cancelled by user"},
      {"unreadable terminal", "",
       []() -> std::optional<std::string> { throw std::runtime_error("no terminal"); }, true,
       "Invalid encryption key: no terminal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUser user;
    user.answer = c.answer;
    if (c.error.empty()) {
      EXPECT_EQ(getUploadModeEncryptionKey(c.fragment, user.io()), key);
    } else {
      try {
        getUploadModeEncryptionKey(c.fragment, user.io());
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    // The prompt appears only when the fragment gives no usable key.
    EXPECT_EQ(user.prompted, c.prompted);
    if (c.prompted) {
      EXPECT_NE(user.shown.find("⚠️  This file is encrypted. Please enter the encryption key:\n"
                                "(The key should be provided by the person who shared this file)"
                                "\n\nEncryption key: "),
                std::string::npos)
          << user.shown;
    }
    EXPECT_EQ(user.shown.find(keyText), std::string::npos);  // the key is never echoed
  }
}

class EncryptionContextTest : public ::testing::Test {
 protected:
  // The chunk size is 1024, and the context built from this manager must report the same value.
  e2ee::E2EEManager manager_{1024};
  // The URL builder only joins base and path, and no headers are added, so no server is involved.
  e2ee::E2EEClient client_{
      [](const std::string& base, const std::string& path, bool) { return base + path; },
      [] { return net::Headers{}; }};

  // What a receiver learns from the key exchange with `manager_` (read back from its frames).
  e2ee::E2EEContext contextFor(const std::string& name, std::uint64_t size) {
    e2ee::CryptoInterface crypto;
    // Each call makes a fresh receiver key pair, and the manager wraps its keys for that public
    // key.
    const auto keys = crypto.generateRSAKeyPair(2048);
    const auto reply =
        manager_.handleInit(crypto.serializeRSAPublicKey(keys.publicKey), name, size);
    // Dumping and reparsing the reply sends it through JSON text, as it would travel, before the
    // receiver opens it with its private key and the expected manifest.
    return e2ee::openKeyExchangeReply(nlohmann::json::parse(reply.dump()), keys.privateKey,
                                      e2ee::Manifest{name, size, manager_.chunkSize()}, "http://x",
                                      crypto);
  }
};

TEST_F(EncryptionContextTest, PeerToPeerFramesOpenAcrossSplitMessages) {
  const Bytes plain = e2ee::testing::patternBytes(2500, 3);
  const EncryptionContext context = makeEncryptionContext(client_, contextFor("a.bin", 2500));
  EXPECT_EQ(context.chunkSize, 1024u);

  auto encryptor = manager_.createWebRTCEncryptor("a.bin", 2500);
  Bytes stream;
  // 2500 bytes in 1024-byte chunks give three frames, holding 1024, 1024 and 452 plaintext bytes.
  for (std::size_t at = 0; at < plain.size(); at += 1024) {
    const Bytes frame = encryptor->processChunk(e2ee::ByteView(
        std::span(plain).subspan(at, std::min<std::size_t>(1024, plain.size() - at))));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  // Position 0 starts decryption at the first frame.
  auto decryptor = context.createWebRTCDecryptor(0);
  Bytes out;
  for (std::size_t at = 0; at < stream.size(); at += 700) {  // messages cut across frames
    const auto piece = decryptor->decrypt(
        std::span(stream).subspan(at, std::min<std::size_t>(700, stream.size() - at)));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  // flush returns whatever the decryptor still holds after the last message, and the joined output
  // must equal the plaintext exactly.
  const auto rest = decryptor->flush();
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(out, plain);
}

TEST_F(EncryptionContextTest, HttpDecryptorRefusesAPositionInsideAChunk) {
  const EncryptionContext context = makeEncryptionContext(client_, contextFor("a.bin", 5000));
  try {
    // 1500 falls inside the second 1024-byte chunk, so no decryptor can start there.
    context.createHTTPDecryptor(1500);
    ADD_FAILURE() << "no error";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("cannot resume inside a chunk"), std::string::npos);
  }
}

}  // namespace
}  // namespace qbm::download
