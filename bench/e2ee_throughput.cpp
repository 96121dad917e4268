// Encryption throughput of the encrypted stream over 256 KiB chunks held in memory (no I/O),
// per CPU second, through the objects and calls production uses: the sharing server's body
// encryptor (ChunkEncryptor::encryptChunk on each block it read), its peer-to-peer framer
// (MessageEncryptor::processChunk), and the downloader's decryptors (BodyDecryptor::decrypt on
// each received block) of both paths. Prints "<name> <MiB/s>" lines for bench/e2ee_throughput.sh.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "app/E2EEEngine.h"
#include "download/E2EEDownload.h"
#include "e2ee/CryptoBackend.h"
#include "e2ee/E2EEConstants.h"
#include "e2ee/EncryptionMetaStorage.h"
#include "e2ee/StreamEncryptor.h"
#include "e2ee/WebRTCStreamHandler.h"

using namespace qbm;
using e2ee::Bytes;

// CPU time of this process: the machine is shared, and `openssl speed` divides by CPU time too.
struct Clock {
  using duration = std::chrono::nanoseconds;
  static duration now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }
};

namespace {

constexpr std::size_t kChunk = 262144;
const std::string kName = "bench.bin";

double mibPerSecond(std::uint64_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) /
         std::chrono::duration<double>(elapsed).count();
}

std::span<const std::byte> asBytes(std::span<const std::uint8_t> data) {
  return std::as_bytes(data);
}

std::span<const std::uint8_t> asUint8(std::span<const std::byte> data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// Keeps the compiler from dropping a result nobody reads.
volatile std::uint8_t sink;

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t sizeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::uint64_t total = sizeMiB * 1024 * 1024;
  const Bytes key = e2ee::secureRandomBytes(32);
  const Bytes nonceBase = e2ee::secureRandomBytes(12);
  const Bytes plain = e2ee::secureRandomBytes(kChunk);  // the server's reused read buffer

  // The server saves every tag it makes (as the manager's store does), so the sender's cost
  // includes the tag store.
  e2ee::EncryptionMetaStorage store;
  {
    auto encryptor = app::makeBodyEncryptor(
        e2ee::StreamEncryptor(key, nonceBase, kName, total, &store, 0, true, kChunk));
    const auto start = Clock::now();
    for (std::uint64_t done = 0; done < total; done += kChunk) {
      const auto sealed = encryptor->encryptChunk(asBytes(plain));
      sink = static_cast<std::uint8_t>(sealed[0]);
    }
    std::printf("http-encrypt %.1f\n", mibPerSecond(total, Clock::now() - start));
  }

  // The first 64 MiB of the body as sent (ciphertext, tags in the store), replayed to the
  // receiver's decryptor in blocks of one chunk as the downloader hands them over.
  const std::uint64_t replay = std::min<std::uint64_t>(total, 64ull << 20);
  Bytes body(replay);
  {
    auto encryptor = app::makeBodyEncryptor(
        e2ee::StreamEncryptor(key, nonceBase, kName, total, &store, 0, true, kChunk));
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      const auto sealed = encryptor->encryptChunk(asBytes(plain));
      std::copy(sealed.begin(), sealed.end(), reinterpret_cast<std::byte*>(body.data() + at));
    }
  }
  {
    const auto fetch = [&store](std::uint64_t start, std::uint64_t count) {
      return store.loadRange(e2ee::GLOBAL_STREAM_ID, start, count);
    };
    std::uint64_t done = 0;
    const auto start = Clock::now();
    while (done < total) {
      auto decryptor = download::makeBodyDecryptor(std::make_unique<e2ee::HTTPStreamDecryptor>(
          key, nonceBase, kName, total, kChunk, 0, fetch));
      for (std::size_t at = 0; at < body.size() && done < total; at += kChunk, done += kChunk) {
        const auto opened = decryptor->decrypt(std::span(body).subspan(at, kChunk));
        sink = opened[0];
      }
    }
    std::printf("http-decrypt %.1f\n", mibPerSecond(total, Clock::now() - start));
  }

  {
    auto encryptor = app::makeFrameEncryptor(
        std::make_unique<e2ee::WebRTCStreamEncryptor>(key, nonceBase, kChunk, kName, total));
    const auto start = Clock::now();
    for (std::uint64_t done = 0; done < total; done += kChunk) {
      const auto frame = encryptor->processChunk(asBytes(plain));
      sink = static_cast<std::uint8_t>(frame[0]);
    }
    std::printf("webrtc-frame %.1f\n", mibPerSecond(total, Clock::now() - start));
  }

  {
    // Frames of the first 64 MiB, each one data-channel message, opened by the receiver.
    auto encryptor = app::makeFrameEncryptor(
        std::make_unique<e2ee::WebRTCStreamEncryptor>(key, nonceBase, kChunk, kName, total));
    std::vector<Bytes> frames;
    for (std::uint64_t at = 0; at < replay; at += kChunk) {
      const auto frame = encryptor->processChunk(asBytes(plain));
      const auto bytes = asUint8(frame);
      frames.emplace_back(bytes.begin(), bytes.end());
    }
    std::uint64_t done = 0;
    const auto start = Clock::now();
    while (done < total) {
      auto decryptor = download::makeBodyDecryptor(
          std::make_unique<e2ee::WebRTCStreamDecryptor>(key, nonceBase, kName, total));
      for (std::size_t i = 0; i < frames.size() && done < total; ++i, done += kChunk) {
        const auto opened = decryptor->decrypt(frames[i]);
        sink = opened[0];
      }
    }
    std::printf("webrtc-decrypt %.1f\n", mibPerSecond(total, Clock::now() - start));
  }
  return 0;
}
