/*
 * Pins the byte formats shared by senders and receivers. These are the nonce and associated data
 * from CryptoHelper, the commitment, the WebRTC frame layout, and the HTTP body, whose 16-byte
 * tags travel apart from the ciphertext through EncryptionMetaStorage. Helpers build a sender's
 * output, senderMessages as frames and httpBody as a body with its tags in a store. Decryptors
 * then read that output back under odd splits, resumes, tampering and failing tag fetches. Every
 * sealing test uses the fixed kKey and kNonceBase, so a format change shows as a hex or size
 * mismatch instead of a round trip that still passes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "e2ee/CryptoHelper.h"
#include "e2ee/E2EEConstants.h"
#include "e2ee/EncryptionMetaStorage.h"
#include "e2ee/Framer.h"
#include "e2ee/StreamEncryptor.h"
#include "e2ee/TestBytes.h"
#include "e2ee/UploadStreamEncryptor.h"
#include "e2ee/WebRTCStreamHandler.h"

namespace qbm::e2ee {
namespace {

using testing::fromHex;
using testing::patternBytes;

// A 32-byte key, as AES-256 needs.
const Bytes kKey = fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
// A 12-byte nonce base. Only its first 8 bytes appear in the nonces below.
const Bytes kNonceBase = fromHex("b0b1b2b3b4b5b6b7b8b9babb");

TEST(CryptoHelper, NonceIsFirstEightBaseBytesThenBigEndianIndex) {
  // A nonce is the base's first 8 bytes followed by the index as 4 big-endian bytes, so index 5
  // ends in 00000005.
  EXPECT_EQ(toHex(std::span<const std::uint8_t>(CryptoHelper::buildNonce(kNonceBase, 5))),
            "b0b1b2b3b4b5b6b700000005");
  EXPECT_EQ(toHex(std::span<const std::uint8_t>(CryptoHelper::buildNonce(kNonceBase, 0x01020304))),
            "b0b1b2b3b4b5b6b701020304");
  EXPECT_EQ(toHex(std::span<const std::uint8_t>(CryptoHelper::buildNonce(kNonceBase, 0xFFFFFFFF))),
            "b0b1b2b3b4b5b6b7ffffffff");
  // Index 2^32 would reuse the nonce of index 0.
  EXPECT_THROW(CryptoHelper::buildNonce(kNonceBase, 0x100000000ull), E2EEError);
  // An 8-byte base is refused even though only its first eight bytes would be copied.
  EXPECT_THROW(CryptoHelper::buildNonce(Bytes(8, 0), 0), E2EEError);
}

TEST(CryptoHelper, AssociatedDataHasAStructAndATextForm) {
  // With the flag false, the associated data is the text "name|filesize|index".
  EXPECT_EQ(ByteView(CryptoHelper::buildAAD("a.txt", 10, 2, false)).toString(), "a.txt|10|2");
  // The default struct form is the UTF-8 name bytes, then the file size as 8 big-endian bytes,
  // then the index as 4. For "é" that gives c3a9 followed by the two numbers.
  EXPECT_EQ(toHex(CryptoHelper::buildAAD("a.txt", 10, 2)),
            toHex("a.txt") + "000000000000000a" + "00000002");
  EXPECT_EQ(toHex(CryptoHelper::buildAAD("é", 0x0102030405060708ull, 0xA0B0C0D0ull, true)),
            "c3a9"
            "0102030405060708"
            "a0b0c0d0");
}

TEST(CryptoHelper, CommitmentBindsKeyChunkSizeSizeAndName) {
  const CryptoInterface crypto;
  const Bytes commitment = CryptoHelper::buildCommitment(kKey, 262144, 1000, "a.txt", crypto);
  // The commitment is 32 bytes. Each case below changes one bound input, and every one makes
  // verification return false.
  ASSERT_EQ(commitment.size(), 32u);
  EXPECT_TRUE(CryptoHelper::verifyCommitment(kKey, commitment, 262144, 1000, "a.txt", crypto));
  Bytes otherKey = kKey;
  otherKey[0] ^= 1;
  struct Case {
    const char* name;
    Bytes key;
    std::uint64_t chunkSize, filesize;
    std::string filename;
  };
  for (const Case& c :
       {Case{"key", otherKey, 262144, 1000, "a.txt"},
        Case{"chunk size", kKey, 131072, 1000, "a.txt"}, Case{"size", kKey, 262144, 1001, "a.txt"},
        Case{"name", kKey, 262144, 1000, "b.txt"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(CryptoHelper::verifyCommitment(c.key, commitment, c.chunkSize, c.filesize,
                                                c.filename, crypto));
  }
  // A commitment one byte short is rejected by returning false, not by throwing.
  EXPECT_FALSE(CryptoHelper::verifyCommitment(kKey, Bytes(commitment.begin(), commitment.end() - 1),
                                              262144, 1000, "a.txt", crypto));
}

TEST(Framer, FrameLayoutIsMagicVersionIndexLengthTagCiphertext) {
  const E2EEFramer framer(kKey, kNonceBase, 1024, "a.txt", 10);
  const Bytes frame = framer.packFrame(2, "0123456789");
  // A 10-byte plaintext gives 41 bytes: a 31-byte header plus a ciphertext of the same length as
  // the plaintext.
  ASSERT_EQ(frame.size(), 31u + 10u);
  // The header is 2 magic bytes ff4c, a version byte 01, the index as 8 big-endian bytes, then the
  // ciphertext length as 4 big-endian bytes (0000000a is 10).
  EXPECT_EQ(toHex(std::span(frame).first(15)),
            "ff4c01"
            "0000000000000002"
            "0000000a");
  // Tag and ciphertext are AES-GCM under the chunk's nonce and the text-form associated data.
  const CryptoInterface crypto;
  const Nonce nonce = CryptoHelper::buildNonce(kNonceBase, 2);
  const AesGcmResult sealed = crypto.encryptAESGCM(
      kKey, "0123456789", ByteView(std::span<const std::uint8_t>(nonce)), ByteView("a.txt|10|2"));
  // encryptAESGCM returns the ciphertext with the tag appended. The frame moves those last 16
  // bytes ahead of the ciphertext, to offset 15.
  EXPECT_EQ(toHex(std::span(frame).subspan(15, 16)), toHex(std::span(sealed.ciphertext).last(16)));
  EXPECT_EQ(toHex(std::span(frame).subspan(31)), toHex(std::span(sealed.ciphertext).first(10)));

  const E2EEUnframer unframer(kKey, kNonceBase, "a.txt", 10);
  Bytes withTrailer = frame;
  withTrailer.push_back(0xEE);  // bytes after the frame are ignored
  const auto [index, plaintext] = unframer.unpackFrame(withTrailer);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(ByteView(plaintext).toString(), "0123456789");
}

TEST(Framer, MalformedFramesFailWithTheirMessages) {
  const E2EEFramer framer(kKey, kNonceBase, 1024, "a.txt", 10);
  const E2EEUnframer unframer(kKey, kNonceBase, "a.txt", 10);
  const Bytes frame = framer.packFrame(0, "0123456789");
  auto with = [&frame](std::size_t at, std::uint8_t value) {
    Bytes f = frame;
    f[at] = value;
    return f;
  };
  struct Case {
    const char* name;
    Bytes frame;
    std::string message;
  };
  // The expected messages show what each check reads. Short compares against the 31-byte header,
  // magic prints bytes 0 and 1 as hex, version reads byte 2, and incomplete uses the header's
  // length: 31 + 10 = 41.
  const Case cases[] = {
      {"short", Bytes(frame.begin(), frame.begin() + 30), "Frame too short: 30 < 31"},
      {"magic", with(1, 0x4D), "Invalid magic bytes: ff4d"},
      {"version", with(2, 2), "Invalid version: 2"},
      {"incomplete", Bytes(frame.begin(), frame.end() - 1),
       "Frame incomplete: expected 41, got 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      unframer.unpackFrame(c.frame);
      ADD_FAILURE() << "no error";
    } catch (const E2EEError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A frame whose index was changed does not authenticate (the index enters nonce and AAD).
  EXPECT_THROW(unframer.unpackFrame(with(10, 1)), CryptoError);
  // Another name in the associated data does not authenticate either.
  EXPECT_THROW(E2EEUnframer(kKey, kNonceBase, "b.txt", 10).unpackFrame(frame), CryptoError);
}

// Frames for `plain` cut into chunks of `chunk`, as the WebRTC sender makes them.
std::vector<Bytes> senderMessages(const Bytes& plain, std::size_t chunk) {
  // Each processChunk call with one chunk returns exactly one frame, so the result has one message
  // per chunk.
  WebRTCStreamEncryptor encryptor(kKey, kNonceBase, chunk, "data.bin", plain.size());
  std::vector<Bytes> messages;
  for (std::size_t at = 0; at < plain.size(); at += chunk) {
    const std::size_t n = std::min(chunk, plain.size() - at);
    messages.push_back(encryptor.processChunk(std::span(plain).subspan(at, n)));
  }
  return messages;
}

TEST(WebRTCStream, ReassemblesFramesFromMessagesOfAnySize) {
  const std::size_t chunk = 1000;
  const Bytes plain = patternBytes(4500);
  Bytes wire;
  for (const Bytes& m : senderMessages(plain, chunk)) wire.insert(wire.end(), m.begin(), m.end());
  // 4500 bytes in 1000-byte chunks make five frames, each with a 31-byte header: 4500 + 155 bytes
  // on the wire.
  ASSERT_EQ(wire.size(), plain.size() + 5 * 31);

  // Message sizes: whole frames, one byte at a time, splits inside a header and inside a
  // ciphertext, several frames per message, everything at once.
  for (std::size_t piece : {std::size_t{1031}, std::size_t{1}, std::size_t{7}, std::size_t{20},
                            std::size_t{500}, std::size_t{2500}, wire.size()}) {
    SCOPED_TRACE(piece);
    WebRTCStreamDecryptor decryptor(kKey, kNonceBase, "data.bin", plain.size());
    Bytes out;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      const Bytes got =
          decryptor.processChunk(std::span(wire).subspan(at, std::min(piece, wire.size() - at)));
      out.insert(out.end(), got.begin(), got.end());
    }
    EXPECT_TRUE(decryptor.flush().empty());
    EXPECT_EQ(out, plain);
  }
}

// The first case keeps 20 bytes, fewer than a header. The second keeps 90 bytes: the header is
// read, but it announces a 131-byte frame (31 + 100).
TEST(WebRTCStream, StreamEndingInsideAFrameFailsAtFlush) {
  const Bytes plain = patternBytes(100);
  const Bytes frame = senderMessages(plain, 100).at(0);
  struct Case {
    std::size_t keep;
    std::string message;
  };
  for (const Case& c :
       {Case{20,
             "Incomplete frame at end-of-stream: 20 bytes remaining (minimum 31 bytes required "
             "for header). Data may be truncated or corrupted."},
        Case{90,
             "Incomplete frame at end-of-stream: 90 bytes remaining, expected 131 bytes for "
             "complete frame. Data may be truncated or corrupted."}}) {
    SCOPED_TRACE(c.keep);
    WebRTCStreamDecryptor decryptor(kKey, kNonceBase, "data.bin", plain.size());
    // Bytes of a frame that is not yet complete are held back and give no output until the frame
    // is whole.
    EXPECT_TRUE(decryptor.processChunk(std::span(frame).first(c.keep)).empty());
    try {
      decryptor.flush();
      ADD_FAILURE() << "no error";
    } catch (const E2EEError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(WebRTCStream, TamperedFrameYieldsNoPlaintext) {
  const Bytes plain = patternBytes(300);
  std::vector<Bytes> frames = senderMessages(plain, 100);
  // Byte 40 lies in frame 1's ciphertext, after its 31-byte header, so only frame 1 fails to
  // authenticate.
  frames[1][40] ^= 0x80;
  WebRTCStreamDecryptor decryptor(kKey, kNonceBase, "data.bin", plain.size());
  EXPECT_EQ(decryptor.processChunk(frames[0]), Bytes(plain.begin(), plain.begin() + 100));
  Bytes both = frames[1];
  both.insert(both.end(), frames[2].begin(), frames[2].end());
  Bytes out;
  // Frame 1 fails before frame 2 in the same input is reached, and nothing from that call is added
  // to out.
  EXPECT_THROW(decryptor.processChunkInto(both, out), CryptoError);
  EXPECT_TRUE(out.empty());
}

TEST(WebRTCStream, BadHeaderFailsBeforeItsClaimedLengthArrives) {
  Bytes header = senderMessages(patternBytes(100), 100).at(0);
  header.resize(31);
  // Byte 0 is the first magic byte. The header alone is enough to reject the frame, without
  // waiting for the 100 bytes its length field claims.
  header[0] = 0x00;
  WebRTCStreamDecryptor decryptor(kKey, kNonceBase, "data.bin", 100);
  EXPECT_THROW(decryptor.processChunk(header), E2EEError);
}

// The HTTP sender's body for the whole item, with its tags in `store`.
Bytes httpBody(const Bytes& plain, std::size_t chunk, EncryptionMetaStorage& store,
               const std::string& name = "data.bin") {
  // Arguments after the file size are the tag store, the starting chunk index 0, the flag that
  // saves tags, and the chunk size. The body carries no tags, so it is exactly as long as the
  // plaintext.
  StreamEncryptor encryptor(kKey, kNonceBase, name, plain.size(), &store, 0, true, chunk);
  Bytes body;
  for (std::size_t at = 0; at < plain.size(); at += chunk) {
    const Bytes c =
        encryptor.encryptChunk(std::span(plain).subspan(at, std::min(chunk, plain.size() - at)));
    body.insert(body.end(), c.begin(), c.end());
  }
  return body;
}

// Logs each requested start so tests can check batch boundaries. store and starts are captured by
// reference and must outlive the returned fetcher.
TagFetcher storeFetcher(const EncryptionMetaStorage& store, std::vector<std::uint64_t>& starts) {
  return [&store, &starts](std::uint64_t start, std::uint64_t count) {
    starts.push_back(start);
    return store.loadRange(GLOBAL_STREAM_ID, start, count);
  };
}

TEST(HTTPStream, TwoAndAHalfChunksDecryptAsTwoWholeChunksThenTheRestAtFlush) {
  const std::size_t chunk = 4096;
  const Bytes plain = patternBytes(chunk * 5 / 2);
  EncryptionMetaStorage store;
  const Bytes body = httpBody(plain, chunk, store);
  // Three chunks, two whole and one half, give three tags and a body as long as the plaintext.
  ASSERT_EQ(body.size(), plain.size());
  EXPECT_EQ(store.load(GLOBAL_STREAM_ID).size(), 3u);

  std::vector<std::uint64_t> starts;
  HTTPStreamDecryptor decryptor(kKey, kNonceBase, "data.bin", plain.size(), chunk, 0,
                                storeFetcher(store, starts));
  // Only the two whole chunks are released. The half chunk can be opened only at flush, once the
  // stream is known to end there.
  const Bytes head = decryptor.processChunk(body);
  EXPECT_EQ(head, Bytes(plain.begin(), plain.begin() + 2 * chunk));
  const Bytes tail = decryptor.flush();
  EXPECT_EQ(tail, Bytes(plain.begin() + 2 * chunk, plain.end()));
  // One fetch from chunk 0 covered all three tags, and a second flush gives nothing more.
  EXPECT_EQ(starts, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(decryptor.flush().empty());
}

TEST(HTTPStream, OddSizedReadsAndResumeFetchTagsFromTheResumedChunkInBatches) {
  const std::size_t chunk = 64;
  // 250 whole chunks plus 10 bytes make 251 chunks.
  const Bytes plain = patternBytes(chunk * 250 + 10);
  EncryptionMetaStorage store;
  const Bytes body = httpBody(plain, chunk, store);
  for (std::uint64_t resumeChunk : {0u, 7u, 150u}) {
    SCOPED_TRACE(resumeChunk);
    std::vector<std::uint64_t> starts;
    HTTPStreamDecryptor decryptor(kKey, kNonceBase, "data.bin", plain.size(), chunk, resumeChunk,
                                  storeFetcher(store, starts));
    Bytes out;
    // The body is fed from the resume chunk's offset in 37-byte reads, which never line up with
    // 64-byte chunks.
    for (std::size_t at = resumeChunk * chunk; at < body.size(); at += 37) {
      decryptor.processChunkInto(
          std::span(body).subspan(at, std::min<std::size_t>(37, body.size() - at)), out);
    }
    decryptor.flushInto(out);
    EXPECT_EQ(out, Bytes(plain.begin() + static_cast<long>(resumeChunk * chunk), plain.end()));
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.front(), resumeChunk);
    // Batches are 100 tags apart from the resume chunk: resuming at 7 fetches from 7, 107 and 207.
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_EQ(starts[i], starts[i - 1] + 100);
  }
}

// A sender that has sealed only `ahead` chunks past each request's start, as a live share is
// only a little ahead of what reaches the receiver. Records which thread asked for what.
struct SenderAhead {
  // The store is held by pointer and must outlive the fetchers.
  SenderAhead(const EncryptionMetaStorage& s, std::uint64_t a) : store(&s), ahead(a) {}
  const EncryptionMetaStorage* store;
  std::uint64_t ahead;
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::thread::id>> calls;
  // Fetches made ahead (not on the receiving thread, except the first) fail when set.
  bool failAhead = false;

  TagFetcher fetcher() {
    return [this](std::uint64_t start, std::uint64_t count) {
      const std::lock_guard lock(mutex);
      calls.emplace_back(start, std::this_thread::get_id());
      // The first call always succeeds. When failAhead is set, every later call throws, with a
      // message telling whether it ran on the receiving thread.
      if (calls.size() > 1 && failAhead) {
        throw E2EEError(std::this_thread::get_id() == receiver ? "sync" : "ahead");
      }
      // At most `ahead` tags are returned whatever count is asked for, so each batch ends 20
      // chunks past its start.
      return store->loadRange(GLOBAL_STREAM_ID, start, std::min(count, ahead));
    };
  }
  // Set while the object is built, that is, on the test thread that feeds the decryptor.
  std::thread::id receiver = std::this_thread::get_id();
};

TEST(HTTPStream, NextTagsAreFetchedAheadOnAnotherThreadWhileTheBodyFlows) {
  const std::size_t chunk = 64;
  // 300 whole chunks plus 3 bytes make 301 chunks.
  const Bytes plain = patternBytes(chunk * 300 + 3);
  EncryptionMetaStorage store;
  const Bytes body = httpBody(plain, chunk, store);
  SenderAhead sender(store, 20);
  HTTPStreamDecryptor decryptor(kKey, kNonceBase, "data.bin", plain.size(), chunk, 0,
                                sender.fetcher());
  Bytes out;
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    decryptor.processChunkInto(
        std::span(body).subspan(at, std::min<std::size_t>(chunk, body.size() - at)), out);
  }
  decryptor.flushInto(out);
  EXPECT_EQ(out, plain);
  // Only the first batch was waited for where it was needed; each later one was asked for on
  // another thread, from the chunk after the last tag in hand, never past the last chunk.
  const std::lock_guard lock(sender.mutex);
  // 301 chunks in batches of 20 need 16 fetches, starting at 0, 20, and so on up to 300.
  ASSERT_EQ(sender.calls.size(), 16u);
  for (std::size_t i = 0; i < sender.calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sender.calls[i].first, 20 * i);
    EXPECT_EQ(sender.calls[i].second == sender.receiver, i == 0);
  }
}

TEST(HTTPStream, AFailedFetchAheadIsRetriedWhereTheTagIsNeededAndThatErrorSurfaces) {
  const std::size_t chunk = 64;
  const Bytes plain = patternBytes(chunk * 100);
  EncryptionMetaStorage store;
  // 100 chunks with 20 tags per batch: only the first batch, chunks 0 to 19, can be fetched.
  const Bytes body = httpBody(plain, chunk, store);
  SenderAhead sender(store, 20);
  sender.failAhead = true;
  HTTPStreamDecryptor decryptor(kKey, kNonceBase, "data.bin", plain.size(), chunk, 0,
                                sender.fetcher());
  Bytes out;
  try {
    decryptor.processChunkInto(body, out);
    ADD_FAILURE() << "no error";
  } catch (const E2EEError& e) {
    // The error from the failed fetch ahead is not raised. The retry on the receiving thread at
    // chunk 20 throws "sync", and that is the error that surfaces.
    EXPECT_EQ(std::string(e.what()), "sync");
  }
  // The 20 chunks whose tags arrived were still released before the failure.
  EXPECT_EQ(out, Bytes(plain.begin(), plain.begin() + 20 * chunk));
}

TEST(HTTPStream, EmptyItemHasNoBodyNoTagsAndNoOutput) {
  EncryptionMetaStorage store;
  // An empty plaintext seals nothing and stores no tags.
  EXPECT_TRUE(httpBody({}, 64, store).empty());
  EXPECT_TRUE(store.load(GLOBAL_STREAM_ID).empty());
  std::vector<std::uint64_t> starts;
  HTTPStreamDecryptor decryptor(kKey, kNonceBase, "empty", 0, 64, 0, storeFetcher(store, starts));
  EXPECT_TRUE(decryptor.processChunk(Bytes{}).empty());
  EXPECT_TRUE(decryptor.flush().empty());
  // No fetch is made for an item with no chunks.
  EXPECT_TRUE(starts.empty());
}

TEST(HTTPStream, MissingOrWrongTagsFailWithoutReleasingPlaintext) {
  const std::size_t chunk = 64;
  const Bytes plain = patternBytes(chunk * 2 + 5);
  EncryptionMetaStorage store;
  const Bytes body = httpBody(plain, chunk, store);
  const std::vector<TagEntry> all = store.load(GLOBAL_STREAM_ID);

  auto expectMessage = [](auto&& fn, const std::string& message) {
    try {
      fn();
      ADD_FAILURE() << "no error";
    } catch (const E2EEError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  {
    SCOPED_TRACE("no fetcher, no tags");
    // The decryptor has neither a fetcher nor a tag map.
    HTTPStreamDecryptor d(kKey, kNonceBase, "data.bin", plain.size(), chunk, 0);
    expectMessage([&] { d.processChunk(body); }, "Missing tag for chunk 0");
  }
  {
    SCOPED_TRACE("final chunk's tag missing");
    // Tags exist for the two whole chunks only. They are released, and the 5-byte final chunk
    // fails at flush with its own message.
    std::map<std::uint64_t, Bytes> tags = {{0, base64Decode(all[0].tag)},
                                           {1, base64Decode(all[1].tag)}};
    HTTPStreamDecryptor d(kKey, kNonceBase, "data.bin", plain.size(), chunk, 0, {}, tags);
    EXPECT_EQ(d.processChunk(body).size(), 2 * chunk);
    expectMessage([&] { d.flush(); }, "Missing tag for final chunk 2");
  }
  {
    SCOPED_TRACE("swapped tags");
    std::map<std::uint64_t, Bytes> tags = {{0, base64Decode(all[1].tag)},
                                           {1, base64Decode(all[0].tag)}};
    HTTPStreamDecryptor d(kKey, kNonceBase, "data.bin", plain.size(), chunk, 0, {}, tags);
    Bytes out;
    // Each tag belongs to the other chunk, so authentication fails at chunk 0 and no plaintext is
    // released.
    EXPECT_THROW(d.processChunkInto(body, out), CryptoError);
    EXPECT_TRUE(out.empty());
  }
  {
    SCOPED_TRACE("truncated body");
    std::vector<std::uint64_t> starts;
    HTTPStreamDecryptor d(kKey, kNonceBase, "data.bin", plain.size(), chunk, 0,
                          storeFetcher(store, starts));
    Bytes out;
    // Chunk 0 is released from the first 64 bytes. The other 10 bytes wait for flush.
    d.processChunkInto(std::span(body).first(chunk + 10), out);
    EXPECT_EQ(out.size(), chunk);
    // At flush the 10 leftover bytes are opened as the final chunk, and they do not match chunk
    // 2's tag. The output keeps only chunk 0.
    EXPECT_THROW(d.flushInto(out), CryptoError);
    EXPECT_EQ(out.size(), chunk);
  }
}

TEST(HTTPStream, StructFormTagsDoNotOpenFramesAndViceVersa) {
  const Bytes plain = patternBytes(100);
  EncryptionMetaStorage store;
  const Bytes body = httpBody(plain, 100, store);
  const Bytes frame = senderMessages(plain, 100).at(0);
  // With the same key, nonce and index, AES-GCM gives the same ciphertext whatever the associated
  // data. Only the tag depends on it, so frame and body ciphertexts are the same length.
  EXPECT_EQ(std::span(frame).subspan(31).size(), body.size());
  // The frame's tag is computed over the text-form associated data and the body's over the struct
  // form, so neither tag opens the other path's data.
  EXPECT_NE(toHex(std::span(frame).subspan(15, 16)),
            toHex(base64Decode(store.load(GLOBAL_STREAM_ID).at(0).tag)));
}

// A chunk's nonce seals that chunk's bytes and nothing else, whichever path sends it: a peer
// transfer resumed at chunk k frames chunk k under index k, so its ciphertext is the HTTP body's.
TEST(WebRTCStream, TransferFromChunkKSealsChunkKUnderItsOwnIndex) {
  const std::size_t chunk = 100;
  const Bytes plain = patternBytes(4 * chunk + 30);
  EncryptionMetaStorage store;
  const Bytes body = httpBody(plain, chunk, store);
  // Start 4 is the short 30-byte last chunk of the 430-byte item.
  for (const std::uint64_t start : {0u, 1u, 4u}) {
    SCOPED_TRACE(start);
    WebRTCStreamEncryptor encryptor(kKey, kNonceBase, chunk, "data.bin", plain.size(), start);
    for (std::uint64_t index = start; index * chunk < plain.size(); ++index) {
      const std::size_t at = index * chunk;
      const std::size_t n = std::min(chunk, plain.size() - at);
      const Bytes frame = encryptor.processChunk(std::span(plain).subspan(at, n));
      std::uint64_t carried = 0;
      // Reads back the 8-byte big-endian index that the frame header carries.
      for (std::size_t i = 0; i < 8; ++i) {
        carried = (carried << 8) | frame[E2EEFramerBase::INDEX_OFFSET + i];
      }
      EXPECT_EQ(carried, index);
      // Under the same key and nonce, the ciphertext after the header equals the HTTP body's bytes
      // for that chunk.
      EXPECT_EQ(toHex(std::span(frame).subspan(E2EEFramerBase::HEADER_SIZE)),
                toHex(std::span(body).subspan(at, n)));
    }
  }
}

TEST(WebRTCStream, PiecesThatAreNotAWholeChunkOrTheLastAreRefused) {
  const std::size_t chunk = 100;
  const Bytes plain = patternBytes(3 * chunk + 30);
  struct Case {
    const char* name;
    std::uint64_t start;
    std::size_t size;
  };
  // 330 bytes make chunks 0 to 2 of 100 bytes and chunk 3 of 30. A piece must be exactly a whole
  // chunk, or exactly the 30-byte remainder at chunk 3. Start 4 has no chunk at all.
  for (const Case& c :
       {Case{"short piece inside the item", 0, 60}, Case{"longer than a chunk", 0, chunk + 1},
        Case{"empty", 1, 0}, Case{"last chunk cut short", 3, 29}, Case{"past the end", 4, 30}}) {
    SCOPED_TRACE(c.name);
    WebRTCStreamEncryptor encryptor(kKey, kNonceBase, chunk, "data.bin", plain.size(), c.start);
    const Bytes piece(c.size, 1);
    EXPECT_THROW(encryptor.processChunk(piece), E2EEError);
  }
  WebRTCStreamEncryptor last(kKey, kNonceBase, chunk, "data.bin", plain.size(), 3);
  EXPECT_NO_THROW(last.processChunk(std::span(plain).subspan(3 * chunk)));
}

TEST(StreamEncryptor, SavesTagsOnlyForWholeChunksOrTheRealLastChunk) {
  const std::size_t chunk = 64;
  // 202 bytes make three whole chunks and a 10-byte chunk 3.
  const Bytes plain = patternBytes(chunk * 3 + 10);
  EncryptionMetaStorage full;
  httpBody(plain, chunk, full);
  const std::vector<TagEntry> good = full.load(GLOBAL_STREAM_ID);

  // A range that ends inside chunk 1 seals a short piece whose tag must not replace the good one.
  EncryptionMetaStorage store;
  StreamEncryptor ranged(kKey, kNonceBase, "data.bin", plain.size(), &store, 0, true, chunk);
  ranged.encryptChunk(std::span(plain).first(chunk));
  ranged.encryptChunk(std::span(plain).subspan(chunk, 20));
  // Only chunk 0's tag is stored. The 20-byte piece of chunk 1 is sealed but its tag is not saved.
  EXPECT_EQ(store.load(GLOBAL_STREAM_ID), std::vector<TagEntry>{good[0]});
  // A range reaching the end seals the real last chunk.
  StreamEncryptor tail(kKey, kNonceBase, "data.bin", plain.size(), &store, 3, true, chunk);
  // An encryptor started at index 3 seals the true 10-byte last chunk, and its tag joins chunk
  // 0's.
  tail.encryptChunk(std::span(plain).subspan(3 * chunk));
  EXPECT_EQ(store.load(GLOBAL_STREAM_ID), (std::vector<TagEntry>{good[0], good[3]}));
  // Without the flag (unaligned range start) nothing is stored.
  EncryptionMetaStorage none;
  // With the save flag false, the sealing still works, but no tag reaches the store.
  StreamEncryptor unsaved(kKey, kNonceBase, "data.bin", plain.size(), &none, 1, false, chunk);
  unsaved.encryptChunk(std::span(plain).subspan(chunk, chunk));
  EXPECT_TRUE(none.load(GLOBAL_STREAM_ID).empty());
}

// The sender seals every chunk into one reused outgoing buffer: the output must not depend on
// what the buffer held, and a buffer of the wrong length is refused before anything is sealed
// (the chunk's nonce stays unused, so the next call seals that same chunk).
TEST(StreamEncryptor, SealingIntoAReusedBufferMatchesFreshOutput) {
  const std::size_t chunk = 64;
  const Bytes plain = patternBytes(chunk * 3 + 10);
  EncryptionMetaStorage expectedTags;
  const Bytes expectedBody = httpBody(plain, chunk, expectedTags);
  const Bytes expectedFrames = [&] {
    WebRTCStreamEncryptor fresh(kKey, kNonceBase, chunk, "data.bin", plain.size());
    Bytes frames;
    for (std::size_t at = 0; at < plain.size(); at += chunk) {
      fresh.processChunkInto(std::span(plain).subspan(at, std::min(chunk, plain.size() - at)),
                             frames);
    }
    return frames;
  }();

  EncryptionMetaStorage tags;
  StreamEncryptor body(kKey, kNonceBase, "data.bin", plain.size(), &tags, 0, true, chunk);
  WebRTCStreamEncryptor framer(kKey, kNonceBase, chunk, "data.bin", plain.size());
  // The buffer is sized for a frame of a full chunk and filled with junk so that stale bytes would
  // show in the output.
  Bytes reused(WebRTCStreamEncryptor::frameSize(chunk), 0xEE);
  Bytes sealedBody;
  Bytes frames;
  for (std::size_t at = 0; at < plain.size(); at += chunk) {
    const auto piece = std::span(plain).subspan(at, std::min(chunk, plain.size() - at));
    SCOPED_TRACE(at);
    // A body buffer one byte longer than the piece is refused.
    EXPECT_THROW(body.encryptChunkInto(piece, std::span(reused).first(piece.size() + 1)),
                 E2EEError);
    // A frame buffer the size of the plaintext is refused, since a frame needs 31 more bytes for
    // its header.
    EXPECT_THROW(framer.processChunkTo(piece, std::span(reused).first(piece.size())), E2EEError);

    const auto sealed = std::span(reused).first(piece.size());
    body.encryptChunkInto(piece, sealed);
    sealedBody.insert(sealedBody.end(), sealed.begin(), sealed.end());
    // The buffer is refilled between uses so that neither output can depend on what the other
    // wrote into it.
    std::fill(reused.begin(), reused.end(), 0xEE);
    const auto frame = std::span(reused).first(WebRTCStreamEncryptor::frameSize(piece.size()));
    framer.processChunkTo(piece, frame);
    frames.insert(frames.end(), frame.begin(), frame.end());
    std::fill(reused.begin(), reused.end(), 0x11);
  }
  EXPECT_EQ(toHex(sealedBody), toHex(expectedBody));
  EXPECT_EQ(tags.load(GLOBAL_STREAM_ID), expectedTags.load(GLOBAL_STREAM_ID));
  EXPECT_EQ(toHex(frames), toHex(expectedFrames));
}

TEST(UploadStreamEncryptor, RestoredTagsReEncryptIdentically) {
  const std::size_t chunk = 64;
  const Bytes plain = patternBytes(chunk * 5);
  auto piece = [&plain](std::size_t i) { return std::span(plain).subspan(i * chunk, chunk); };

  UploadStreamEncryptor first(kKey, kNonceBase, "up.bin", plain.size(), chunk);
  std::vector<Bytes> ciphertexts;
  for (std::size_t i = 0; i < 5; ++i) ciphertexts.push_back(first.encryptChunk(piece(i)));
  const std::vector<TagEntry> saved = first.tags();
  ASSERT_EQ(saved.size(), 5u);

  // A resumed upload restores the tags and seals chunk 3 again.
  UploadStreamEncryptor resumed(kKey, kNonceBase, "up.bin", plain.size(), chunk);
  resumed.setTags(saved);
  // Resealing chunk 3 under its explicit index gives the same ciphertext, and the restored tag set
  // stays the same.
  EXPECT_EQ(resumed.encryptChunk(piece(3), 3), ciphertexts[3]);
  EXPECT_EQ(resumed.tags(), saved);
  // The argument counts from 1. getTagForChunk(4) gives the entry for chunk 3, and 0 and 6 give
  // nothing for these five chunks.
  EXPECT_EQ(resumed.getTagForChunk(4), saved[3]);
  EXPECT_FALSE(resumed.getTagForChunk(6).has_value());
  EXPECT_FALSE(resumed.getTagForChunk(0).has_value());

  // Chunks sealed out of order come back sorted; each is what the HTTP decryptor opens.
  UploadStreamEncryptor shuffled(kKey, kNonceBase, "up.bin", plain.size(), chunk);
  // Chunks are sealed out of order, yet tags() returns them sorted by index.
  for (std::size_t i : {4u, 1u, 0u, 3u, 2u})
    EXPECT_EQ(shuffled.encryptChunk(piece(i), i), ciphertexts[i]);
  EXPECT_EQ(shuffled.tags(), saved);
  std::map<std::uint64_t, Bytes> tags;
  for (const TagEntry& e : saved) tags[e.chunkIndex] = base64Decode(e.tag);
  // The tag map replaces a fetcher, so the decryptor needs no network.
  HTTPStreamDecryptor decryptor(kKey, kNonceBase, "up.bin", plain.size(), chunk, 0, {}, tags);
  Bytes body;
  for (const Bytes& c : ciphertexts) body.insert(body.end(), c.begin(), c.end());
  EXPECT_EQ(decryptor.processChunk(body), plain);

  const CryptoInterface crypto;
  EXPECT_EQ(first.getContentKeyBase64(), base64Encode(kKey));
  EXPECT_EQ(first.getNonceBaseBase64(), base64Encode(kNonceBase));
  // The Base64 commitment verifies against the same key, chunk size, size and name.
  EXPECT_TRUE(CryptoHelper::verifyCommitment(kKey, base64Decode(first.buildCommitment()), chunk,
                                             plain.size(), "up.bin", crypto));
}

TEST(UploadStreamEncryptor, RestoredTagThatNoLongerMatchesIsReplaced) {
  const std::size_t chunk = 64;
  const Bytes plain = patternBytes(chunk * 2);
  UploadStreamEncryptor enc(kKey, kNonceBase, "up.bin", plain.size(), chunk);
  // A restored tag of zero bytes for chunk 0 no longer matches the data. Sealing chunk 0 again
  // overwrites it with the real tag.
  enc.setTags({TagEntry{0, base64Encode(Bytes(16, 0))}});
  enc.encryptChunk(std::span(plain).first(chunk), 0);
  UploadStreamEncryptor fresh(kKey, kNonceBase, "up.bin", plain.size(), chunk);
  fresh.encryptChunk(std::span(plain).first(chunk));
  EXPECT_EQ(enc.tags(), fresh.tags());
}

}  // namespace
}  // namespace qbm::e2ee
