// Encryption throughput of the encrypted stream, per processor, over 256 KiB chunks held in
// memory (no I/O): the HTTP sender's in-place sealing, the HTTP receiver's decryptor and the
// WebRTC framer, per CPU second. Prints "<name> <MiB/s>" lines for bench/e2ee_throughput.sh.

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2ee/CryptoBackend.h"
#include "e2ee/E2EEConstants.h"
#include "e2ee/EncryptionMetaStorage.h"
#include "e2ee/StreamEncryptor.h"
#include "e2ee/WebRTCStreamHandler.h"

using namespace qbm::e2ee;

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

double mibPerSecond(std::uint64_t bytes, Clock::duration elapsed) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) /
         std::chrono::duration<double>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t sizeMiB = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t chunk = 262144;
  const std::uint64_t total = sizeMiB * 1024 * 1024;
  const Bytes key = secureRandomBytes(32);
  const Bytes nonceBase = secureRandomBytes(12);
  Bytes buffer = secureRandomBytes(chunk);  // one reused chunk buffer, as the server reads

  EncryptionMetaStorage store;
  {
    StreamEncryptor encryptor(key, nonceBase, "bench.bin", total, nullptr, 0, false, chunk);
    const auto start = Clock::now();
    for (std::uint64_t done = 0; done < total; done += chunk) encryptor.encryptChunkInPlace(buffer);
    std::printf("http-encrypt %.1f\n", mibPerSecond(total, Clock::now() - start));
  }
  // The sealed first 64 MiB (with its tags), replayed to the decryptor.
  const std::uint64_t replay = std::min<std::uint64_t>(total, 64ull << 20);
  Bytes body = secureRandomBytes(replay);
  {
    StreamEncryptor encryptor(key, nonceBase, "bench.bin", total, &store, 0, true, chunk);
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      encryptor.encryptChunkInPlace(std::span(body).subspan(at, chunk));
    }
  }
  {
    // Decrypts the replayed part repeatedly with fresh decryptors until `total` bytes are done.
    std::uint64_t done = 0;
    Bytes out;
    out.reserve(chunk * 2);
    const auto fetch = [&store](std::uint64_t start, std::uint64_t count) {
      return store.loadRange(GLOBAL_STREAM_ID, start, count);
    };
    const auto start = Clock::now();
    while (done < total) {
      HTTPStreamDecryptor decryptor(key, nonceBase, "bench.bin", total, chunk, 0, fetch);
      for (std::size_t at = 0; at < body.size() && done < total; at += chunk, done += chunk) {
        out.clear();
        decryptor.processChunkInto(std::span(body).subspan(at, chunk), out);
      }
    }
    std::printf("http-decrypt %.1f\n", mibPerSecond(total, Clock::now() - start));
  }
  {
    WebRTCStreamEncryptor encryptor(key, nonceBase, chunk, "bench.bin", total);
    Bytes frame;
    frame.reserve(chunk + 64);
    const auto start = Clock::now();
    for (std::uint64_t done = 0; done < total; done += chunk) {
      frame.clear();
      encryptor.processChunkInto(buffer, frame);
    }
    std::printf("webrtc-frame %.1f\n", mibPerSecond(total, Clock::now() - start));
  }
  return 0;
}
