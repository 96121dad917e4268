/*
 * Checks the key exchange between the sending E2EEManager and a receiver, plus the other
 * receiver-side inputs. The manager wraps its content key under each receiver's RSA public key in
 * handleInit, and openKeyExchangeReply unwraps it and verifies the commitment against the
 * receiver's manifest. Further tests cover the link fingerprint, manifest and tag replies, the tag
 * store under concurrent threads, zlib/Base64 data embedded in a page, upload mode where the user
 * supplies the key, and the process-wide manager. Each fixture test gets a fresh manager with
 * 4096-byte chunks and a manifest of "report.pdf", 10000 bytes, which matches what the tests pass
 * to handleInit.
 */
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zlib.h>

#include <thread>

#include "e2ee/CryptoHelper.h"
#include "e2ee/E2EEConstants.h"
#include "e2ee/E2EEManager.h"
#include "e2ee/E2EEUploadHelper.h"
#include "kernel/OpenSslHandles.h"
#include "e2ee/KeyExchange.h"
#include "e2ee/TestBytes.h"
#include "e2ee/UploadStreamEncryptor.h"

namespace qbm::e2ee {
namespace {

using testing::patternBytes;

template <typename Fn>
std::string errorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// The PEM public key of a fresh RSA key of any size (the backend makes 2048 bits or more only).
std::string rsaPublicKeyPEM(unsigned bits) {
  const kernel::PkeyPtr key(EVP_RSA_gen(bits));
  const kernel::BioPtr bio(BIO_new(BIO_s_mem()));
  // Returns an empty string on any OpenSSL failure, so callers ASSERT the result is non-empty
  // before using it.
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return "";
  char* data = nullptr;
  // BIO_get_mem_data gives a pointer into the BIO's own buffer. The bytes are copied into the
  // string before the BIO is freed at scope exit.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Members are initialised in declaration order, so crypto must stay first; keys and then pem are
// built from it.
struct Receiver {
  const CryptoInterface& crypto;
  RSAKeyPair keys = crypto.generateRSAKeyPair(2048);
  std::string pem = crypto.serializeRSAPublicKey(keys.publicKey);
};

class KeyExchangeTest : public ::testing::Test {
 protected:
  CryptoInterface crypto_;
  E2EEManager manager_{4096};
  // The Manifest fields are filename, filesize and chunkSize, in that order. The chunk size equals
  // the manager's, so the manager's commitments verify.
  Manifest manifest_{"report.pdf", 10000, 4096};
};

TEST_F(KeyExchangeTest, TwoReceiversUnwrapTheSameKeysFromDifferentReplies) {
  Receiver a{crypto_};
  Receiver b{crypto_};
  const nlohmann::ordered_json replyA = manager_.handleInit(a.pem, "report.pdf", 10000);
  const nlohmann::ordered_json replyB = manager_.handleInit(b.pem, "report.pdf", 10000);
  std::vector<std::string> keys;
  // ordered_json keeps insertion order, so this pins the exact field order of the init reply.
  for (const auto& [key, value] : replyA.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"wrappedContentKey", "nonceBase", "filename",
                                            "filesize", "chunkSize", "commitment"}));
  EXPECT_EQ(replyA["chunkSize"], 4096);
  // Each receiver's reply wraps the key under a different RSA key, so the wrapped texts differ
  // while the unwrapped keys below are equal.
  EXPECT_NE(replyA["wrappedContentKey"], replyB["wrappedContentKey"]);

  const E2EEContext ctxA = openKeyExchangeReply(replyA, a.keys.privateKey, manifest_, "u", crypto_);
  const E2EEContext ctxB = openKeyExchangeReply(replyB, b.keys.privateKey, manifest_, "u", crypto_);
  EXPECT_EQ(ctxA.contentKey, ctxB.contentKey);
  EXPECT_EQ(ctxA.nonceBase, ctxB.nonceBase);
  EXPECT_EQ(ctxA.contentKey.size(), 32u);
  EXPECT_EQ(ctxA.nonceBase.size(), 12u);

  // The context opens what the manager's HTTP encryptor sealed.
  const Bytes plain = patternBytes(4096 + 100);
  // The fetcher below answers from manager_.tagReply, so the tags this encryptor saved are read
  // back through the manager, as a receiver would get them.
  StreamEncryptor encryptor = manager_.createEncryptor("report.pdf", plain.size());
  Bytes body = encryptor.encryptChunk(std::span(plain).first(4096));
  const Bytes last = encryptor.encryptChunk(std::span(plain).subspan(4096));
  body.insert(body.end(), last.begin(), last.end());
  E2EEContext ctx = ctxA;
  // The associated data binds the file size. The encryptor sealed 4196 bytes, not the manifest's
  // 10000, so the context must carry 4196 or authentication fails.
  ctx.filesize = plain.size();
  auto decryptor =
      createHTTPDecryptor(ctx, 0, std::nullopt, [this](std::uint64_t start, std::uint64_t count) {
        return tagEntriesFromJson(manager_.tagReply(start, count)["tags"]);
      });
  // processChunk releases only the whole 4096-byte chunk 0. The final 100-byte chunk comes out at
  // flush.
  Bytes out = decryptor->processChunk(body);
  const Bytes rest = decryptor->flush();
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(out, plain);

  // And its WebRTC decryptor opens the manager's frames (one per chunk).
  auto webrtc = manager_.createWebRTCEncryptor("report.pdf", plain.size());
  Bytes frames = webrtc->processChunk(std::span(plain).first(4096));
  const Bytes lastFrame = webrtc->processChunk(std::span(plain).subspan(4096));
  frames.insert(frames.end(), lastFrame.begin(), lastFrame.end());
  EXPECT_EQ(createWebRTCDecryptor(ctx)->processChunk(frames), plain);
}

TEST_F(KeyExchangeTest, ReceiverKeysUnder2048BitsAreRefused) {
  // 1024 and 1536 bits are refused with a message naming the size; 2048 and 3072 are accepted.
  for (const int bits : {1024, 1536, 2048, 3072}) {
    SCOPED_TRACE(bits);
    const std::string pem = rsaPublicKeyPEM(static_cast<unsigned>(bits));
    ASSERT_FALSE(pem.empty());
    const std::string error = errorOf([&] { manager_.handleInit(pem, "report.pdf", 10000); });
    if (bits < 2048) {
      EXPECT_EQ(error, "RSA public key too small: " + std::to_string(bits) +
                           " bits (at least 2048 required)");
    } else {
      EXPECT_EQ(error, "no error");
    }
  }
}

TEST_F(KeyExchangeTest, LinkFingerprintMatchesOnlyTheSendersKey) {
  const std::string fingerprint = manager_.linkFingerprint();
  // 12 bytes of unpadded Base64url: short, and never confused with a Base64 content key.
  EXPECT_EQ(fingerprint.size(), 16u);
  EXPECT_EQ(fingerprint.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Only a fragment of the form "fp=<fingerprint>" yields it. An empty fragment, a bare "fp", an
  // upper-case "FP=", or a Base64 content key yields nothing.
  EXPECT_EQ(linkFingerprintFromFragment("fp=" + fingerprint), fingerprint);
  for (const std::string& fragment :
       std::vector<std::string>{"", "fp", "FP=abc", base64Encode(Bytes(32, 7))}) {
    SCOPED_TRACE(fragment);
    EXPECT_FALSE(linkFingerprintFromFragment(fragment));
  }

  Receiver r{crypto_};
  const E2EEContext sender = openKeyExchangeReply(manager_.handleInit(r.pem, "report.pdf", 10000),
                                                  r.keys.privateKey, manifest_, "u", crypto_);
  EXPECT_NO_THROW(requireLinkFingerprint(sender, fingerprint, crypto_));
  // A key exchange answered by someone else: another key with a commitment of its own.
  E2EEManager impostor(4096);
  const E2EEContext other = openKeyExchangeReply(impostor.handleInit(r.pem, "report.pdf", 10000),
                                                 r.keys.privateKey, manifest_, "u", crypto_);
  std::string changed = fingerprint;
  // Flipping between 'A' and 'B' always changes character 3, whatever it was.
  changed[3] = changed[3] == 'A' ? 'B' : 'A';
  // Five mismatch cases all give the same message: the impostor's key with the true fingerprint,
  // and the true key with a changed, shortened, lengthened or empty fingerprint.
  for (const auto& [context, text] :
       std::vector<std::pair<const E2EEContext*, std::string>>{{&other, fingerprint},
                                                               {&sender, changed},
                                                               {&sender, fingerprint.substr(0, 15)},
                                                               {&sender, fingerprint + "A"},
                                                               {&sender, ""}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(errorOf([&] { requireLinkFingerprint(*context, text, crypto_); }),
              "E2EE key does not match the link's fingerprint - the key exchange was not "
              "answered by the sender (possible MITM attack)");
  }
}

TEST_F(KeyExchangeTest, CommitmentForOtherValuesThanTheManifestsIsRejected) {
  Receiver r{crypto_};
  struct Case {
    const char* name;
    std::string filename;
    std::uint64_t filesize;
    std::uint64_t chunkSize;
  };
  for (const Case& c :
       {Case{"name", "other.pdf", 10000, 4096}, Case{"size", "report.pdf", 9999, 4096},
        Case{"chunk size", "report.pdf", 10000, 8192}}) {
    SCOPED_TRACE(c.name);
    // The manager commits to the values it was given. The receiver's manifest differs in exactly
    // one of name, size or chunk size, so each case fails on the commitment alone.
    const auto reply = manager_.handleInit(r.pem, c.filename, c.filesize);
    Manifest m = manifest_;
    m.chunkSize = c.chunkSize;
    EXPECT_EQ(errorOf([&] { openKeyExchangeReply(reply, r.keys.privateKey, m, "u", crypto_); }),
              "E2EE commitment verification failed - possible MITM attack");
  }
}

TEST_F(KeyExchangeTest, ReplyWithoutRequiredFieldsOrWithABadKeyFails) {
  Receiver r{crypto_};
  const nlohmann::json good = manager_.handleInit(r.pem, "report.pdf", 10000);
  // Each required field is checked both when absent and when set to an empty string; both give the
  // same message.
  for (const char* field : {"wrappedContentKey", "nonceBase", "commitment"}) {
    SCOPED_TRACE(field);
    nlohmann::json missing = good;
    missing.erase(field);
    EXPECT_EQ(
        errorOf([&] { openKeyExchangeReply(missing, r.keys.privateKey, manifest_, "u", crypto_); }),
        "E2EE init response missing required fields");
    nlohmann::json empty = good;
    empty[field] = "";
    EXPECT_EQ(
        errorOf([&] { openKeyExchangeReply(empty, r.keys.privateKey, manifest_, "u", crypto_); }),
        "E2EE init response missing required fields");
  }
  Receiver other{crypto_};
  // A reply wrapped for another receiver cannot be unwrapped with this private key, so it fails
  // with a CryptoError and not the field message.
  EXPECT_THROW(openKeyExchangeReply(good, other.keys.privateKey, manifest_, "u", crypto_),
               CryptoError);
  EXPECT_THROW(manager_.handleInit("not a key", "report.pdf", 1), CryptoError);
}

TEST_F(KeyExchangeTest, ManifestAndTagReplies) {
  // dump() keeps the field order and writes the UTF-8 name without escaping.
  EXPECT_EQ(manager_.manifest("naïve.txt", 5).dump(),
            R"({"e2eeEnabled":true,"filename":"naïve.txt","filesize":5,"chunkSize":4096})");
  const auto parsed = manifestFromReply(nlohmann::json::parse(manager_.manifest("a", 5).dump()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->filename, "a");
  EXPECT_EQ(parsed->filesize, 5u);
  EXPECT_EQ(parsed->chunkSize, 4096u);
  // An object with e2eeEnabled false, or a non-object, gives nullopt. An enabled manifest missing
  // filesize or chunkSize throws instead.
  EXPECT_FALSE(manifestFromReply(nlohmann::json::parse(R"({"e2eeEnabled":false})")));
  EXPECT_FALSE(manifestFromReply(nlohmann::json::parse(R"([1])")));
  EXPECT_THROW(manifestFromReply(nlohmann::json::parse(R"({"e2eeEnabled":true,"filename":"a"})")),
               E2EEError);

  const Bytes plain = patternBytes(4096 * 3);
  StreamEncryptor enc = manager_.createEncryptor("x", plain.size());
  // Three whole chunks are sealed, so the manager holds tags for indices 0 to 2.
  for (int i = 0; i < 3; ++i) enc.encryptChunk(std::span(plain).subspan(4096 * i, 4096));
  // A request past the last tag is clipped: start 1 with count 100 gives only chunks 1 and 2. A
  // start past the end gives an empty array, not an error.
  EXPECT_EQ(manager_.tagReply(1, 100)["tags"].size(), 2u);
  EXPECT_EQ(manager_.tagReply(1, 1)["tags"][0]["chunkIndex"], 1);
  EXPECT_EQ(manager_.tagReply(7, 100).dump(), R"({"tags":[]})");
  EXPECT_EQ(tagEntriesFromJson(manager_.tagReply(0, 3)["tags"]), manager_.getTags("global"));
  EXPECT_TRUE(manager_.getTags("other").empty());
}

TEST(EncryptionMetaStorage, ConcurrentSavesAndLoadsKeepEveryEntry) {
  EncryptionMetaStorage store;
  std::vector<std::thread> writers;
  // Thread t writes indices i*4+t for i below 500, so the four threads together cover 0 to 1999
  // exactly once while they also read ranges.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&store, t] {
      for (std::uint64_t i = 0; i < 500; ++i) {
        store.save(GLOBAL_STREAM_ID, i * 4 + static_cast<std::uint64_t>(t),
                   Bytes(16, static_cast<std::uint8_t>(t)));
        (void)store.loadRange(GLOBAL_STREAM_ID, i, 100);
      }
    });
  }
  for (auto& w : writers) w.join();
  const auto entries = store.load(GLOBAL_STREAM_ID);
  ASSERT_EQ(entries.size(), 2000u);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The loaded entries come back sorted by index. Entry i holds the tag byte i%4, which is the
    // writing thread's number.
    EXPECT_EQ(entries[i].chunkIndex, i);
    EXPECT_EQ(entries[i].tag, base64Encode(Bytes(16, static_cast<std::uint8_t>(i % 4))));
  }
  // Saving an index that already exists replaces its tag instead of adding a second entry.
  store.save(GLOBAL_STREAM_ID, 3, Bytes(16, 9));  // replaces
  EXPECT_EQ(store.loadRange(GLOBAL_STREAM_ID, 3, 1).at(0).tag, base64Encode(Bytes(16, 9)));
}

std::string zlibBase64(const std::string& text) {
  // compress() writes zlib format. size holds the buffer's capacity on entry and the compressed
  // length on return, and the buffer is then cut to that length.
  uLongf size = compressBound(text.size());
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), text.size()),
            Z_OK);
  out.resize(size);
  return base64Encode(out);
}

TEST(EmbeddedData, FoundInAPageWithEitherQuoteAndSpacing) {
  const std::string data =
      zlibBase64(R"({"manifest":{"filename":"a","filesize":1,"chunkSize":2},"tags":[]})");
  // The name is found with double or single quotes and any whitespace around '='. In the third
  // page the first bare occurrence, with no '=', is passed over.
  for (const std::string& page :
       {"<script>const EMBEDDED_E2EE_DATA = \"" + data + "\";</script>",
        "var x; window.EMBEDDED_E2EE_DATA='" + data + "'",
        "EMBEDDED_E2EE_DATA; EMBEDDED_E2EE_DATA\n=\n\t\"" + data + "\""}) {
    SCOPED_TRACE(page);
    const auto object = extractEmbeddedE2EEData(page);
    ASSERT_TRUE(object);
    EXPECT_EQ((*object)["manifest"]["chunkSize"], 2);
  }
  EXPECT_FALSE(extractEmbeddedE2EEData("<html>no data</html>"));
  // An empty value, non-Base64 text, or zlib data holding non-JSON gives nullopt. Base64 that is
  // not zlib, or a zlib stream cut short, throws.
  EXPECT_FALSE(extractEmbeddedE2EEData("EMBEDDED_E2EE_DATA = \"\""));
  EXPECT_FALSE(extractEmbeddedE2EEData("EMBEDDED_E2EE_DATA = \"abc\""));  // not Base64
  EXPECT_FALSE(extractEmbeddedE2EEData("EMBEDDED_E2EE_DATA = \"" + zlibBase64("not json") + "\""));
  EXPECT_THROW(
      extractEmbeddedE2EEData("EMBEDDED_E2EE_DATA = \"" + base64Encode("plain text!") + "\""),
      E2EEError);
  std::string truncated = zlibBase64(std::string(1000, 'x'));
  const Bytes whole = base64Decode(truncated);
  // 1000 'x' characters compress to a longer stream; keeping only its first 8 bytes leaves an
  // unfinished deflate stream.
  truncated = base64Encode(std::span(whole).first(8));
  EXPECT_THROW(extractEmbeddedE2EEData("EMBEDDED_E2EE_DATA='" + truncated + "'"), E2EEError);
}

TEST(EmbeddedData, InflatedSizeIsBounded) {
  // A few kilobytes on the page that would inflate to more than the bound: refused, not buffered.
  const std::string filler(MAX_EMBEDDED_DATA_BYTES, 'x');
  const std::string bomb = zlibBase64(R"({"manifest":{},"pad":")" + filler + R"("})");
  // A page value under 1/256 of the bound inflates past it, so the limit must be enforced while
  // inflating.
  ASSERT_LT(bomb.size(), MAX_EMBEDDED_DATA_BYTES / 256);
  EXPECT_EQ(errorOf([&] { extractEmbeddedE2EEData("EMBEDDED_E2EE_DATA='" + bomb + "'"); }),
            "Failed to inflate E2EE data: larger than " + std::to_string(MAX_EMBEDDED_DATA_BYTES) +
                " bytes");
  // Just under the bound still parses.
  const std::string fits = zlibBase64(R"({"manifest":{},"pad":")" +
                                      filler.substr(0, MAX_EMBEDDED_DATA_BYTES - 64) + R"("})");
  EXPECT_TRUE(extractEmbeddedE2EEData("EMBEDDED_E2EE_DATA='" + fits + "'"));
}

TEST(UploadMode, KeyIsCheckedAgainstTheEmbeddedCommitment) {
  const CryptoInterface crypto;
  const UploadKeys keys = E2EEUploadHelper::generateKeys();
  ASSERT_EQ(keys.contentKey.size(), 32u);
  ASSERT_EQ(keys.nonceBase.size(), 12u);
  const Manifest manifest{"up.bin", 1000, 65536};
  const std::string commitment =
      base64Encode(CryptoHelper::buildCommitment(keys.contentKey, 65536, 1000, "up.bin", crypto));
  const std::string nonce = base64Encode(keys.nonceBase);

  const E2EEContext ctx =
      buildUploadModeContext(manifest, keys.contentKey, nonce, commitment, "https://x/", crypto);
  EXPECT_EQ(ctx.nonceBase, keys.nonceBase);
  EXPECT_EQ(ctx.chunkSize, 65536u);
  EXPECT_TRUE(verifyUploadModeKey(keys.contentKey, std::string_view(commitment), 65536, 1000,
                                  "up.bin", crypto));

  struct Case {
    const char* name;
    Bytes key;
    std::optional<std::string> nonce;
    Manifest manifest;
    std::string message;
  };
  // Each case changes one input from the good call. The messages show the checks: the key against
  // the commitment, nonceBase present, and a non-empty filename.
  const Case cases[] = {
      {"wrong key", Bytes(32, 1), nonce, manifest,
       "Encryption key verification failed - incorrect key provided"},
      {"no nonce base", keys.contentKey, std::nullopt, manifest,
       "E2EE embedded data missing nonceBase for upload mode"},
      {"no name", keys.contentKey, nonce, Manifest{"", 1000, 65536},
       "E2EE manifest missing filename (required for AAD verification)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] {
                buildUploadModeContext(c.manifest, c.key, c.nonce, commitment, "", crypto);
              }),
              c.message);
  }
  // Without an embedded commitment any key is taken (nothing to check against).
  EXPECT_NO_THROW(buildUploadModeContext(manifest, Bytes(32, 1), nonce, std::nullopt, "", crypto));
}

TEST(UploadMode, KeyFromFragmentOrPrompt) {
  const Bytes key = patternBytes(32);
  // The fragment is trimmed of surrounding whitespace. Only a 32-byte key is accepted; a 16-byte
  // key, non-Base64 text or an empty fragment gives nullopt and never throws.
  EXPECT_EQ(contentKeyFromFragment(" " + base64Encode(key) + "\n"), key);
  EXPECT_FALSE(contentKeyFromFragment(base64Encode(Bytes(16, 1))));
  EXPECT_FALSE(contentKeyFromFragment("%%%"));
  EXPECT_FALSE(contentKeyFromFragment(""));

  EXPECT_EQ(contentKeyFromPromptInput("  " + base64Encode(key) + " "), key);
  struct Case {
    std::string input, message;
  };
  // Unlike the fragment, bad prompt input throws. Every message starts with "Invalid encryption
  // key: " followed by the specific reason.
  for (const Case& c :
       {Case{"  ", "Invalid encryption key: Encryption key is required to download this file"},
        Case{base64Encode(Bytes(31, 1)),
             "Invalid encryption key: Invalid key length: 31 bytes (expected 32 bytes for "
             "AES-256)"}}) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(errorOf([&] { contentKeyFromPromptInput(c.input); }), c.message);
  }
  // Only the prefix is checked for "abc", since the reason text depends on how decoding fails.
  EXPECT_EQ(errorOf([] { contentKeyFromPromptInput("abc"); }).rfind("Invalid encryption key: ", 0),
            0u);
}

TEST(UploadMode, DecryptorWithEmbeddedTagsNeedsNoFetcherAndResumesAtWholeChunks) {
  const Bytes key = patternBytes(32, 7);
  const Bytes nonce = patternBytes(12, 8);
  const std::size_t chunk = 100;
  // 350 bytes in 100-byte chunks make four chunks, the last of 50 bytes.
  const Bytes plain = patternBytes(350);
  UploadStreamEncryptor enc(key, nonce, "up.bin", plain.size(), chunk);
  Bytes body;
  for (std::size_t at = 0; at < plain.size(); at += chunk) {
    const Bytes c =
        enc.encryptChunk(std::span(plain).subspan(at, std::min(chunk, plain.size() - at)));
    body.insert(body.end(), c.begin(), c.end());
  }
  const E2EEContext ctx{key, nonce, "up.bin", plain.size(), chunk, ""};
  // Offset 250 falls inside chunk 2, so the decryptor starts at chunk 2 and is fed the body from
  // byte 200. The body is the same length as the plaintext. The embedded tags stand in for a
  // fetcher.
  auto d = createHTTPDecryptor(ctx, 250, enc.tags(), {});
  EXPECT_EQ(d->currentChunkIndex(), 2u);
  Bytes out = d->processChunk(std::span(body).subspan(200));
  const Bytes rest = d->flush();
  out.insert(out.end(), rest.begin(), rest.end());
  EXPECT_EQ(out, Bytes(plain.begin() + 200, plain.end()));
  // With neither tags nor a fetcher the decryptor has to fetch tags itself, and the context's
  // empty last field makes creation fail.
  EXPECT_EQ(errorOf([&] { createHTTPDecryptor(ctx, 0, std::nullopt, {}); }),
            "baseURL not found in E2EE context");
}

TEST(E2EEUploadHelper, Texts) {
  // The banner rule is 67 '=' characters, and both texts below use it.
  const std::string line(67, '=');
  EXPECT_EQ(E2EEUploadHelper::formatKeyWarning(),
            "\n" + line + "\n⚠️  IMPORTANT: ENCRYPTION KEY\n" + line +
                "\nThis file has been encrypted. You MUST share the encryption key below\nwith "
                "recipients via a SECURE CHANNEL (not the same as the download link).\n\nWithout "
                "this key, the file CANNOT be decrypted.\nNote: Appending #<key> to the URL works "
                "but is less secure and not recommended.\n" +
                line);
  EXPECT_EQ(E2EEUploadHelper::formatEncryptionKey("S0VZ"), "Encryption Key: S0VZ\n" + line + "\n");
  EXPECT_EQ(E2EEUploadHelper::formatResumeComplete(), "");
}

TEST(E2EEManager, ProcessWideInstanceKeepsItsFirstChunkSize) {
  // The first call fixes the chunk size and later arguments are ignored. This expectation holds
  // only if nothing earlier in the same process created the instance with another size.
  E2EEManager& first = E2EEManager::getInstance(262144);
  E2EEManager& again = E2EEManager::getInstance(1);
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(again.chunkSize(), 262144u);
  // A chunk size of zero is refused at construction.
  EXPECT_THROW(E2EEManager(0), E2EEError);
}

}  // namespace
}  // namespace qbm::e2ee
