#pragma once
// The sharing server's encryption engine, backed by the process-wide e2ee::E2EEManager: the
// server sees only the abstract engine, so it never links the crypto library.

#include <cstdint>
#include <memory>
#include <string>

#include "e2ee/StreamEncryptor.h"
#include "e2ee/WebRTCStreamHandler.h"
#include "server/Engines.h"

namespace qbm::app {

// The factory the share flow installs for an encrypted share. Every engine it makes borrows the
// process-wide manager (created by the first call with that call's chunk size), so all shares and
// receivers of the process use one content key and nonce base. Thread-safety: engines may be used
// from every connection thread at once; the manager's tag store locks itself.
server::EncryptionEngineFactory makeEncryptionEngineFactory();

// The fragment an encrypted share's link carries, "#fp=" and the fingerprint of the process-wide
// content key (creating the manager with `chunkSize` if needed). Browsers and our downloader never
// send a fragment to a server, so the relay never sees it; receivers refuse a key exchange whose
// key does not match it.
std::string shareLinkFragment(std::uint64_t chunkSize);

// The encryptors the engine hands to the server for one HTTP response and one peer-to-peer
// transfer (the throughput benchmark times exactly these).
std::unique_ptr<server::ChunkEncryptor> makeBodyEncryptor(e2ee::StreamEncryptor encryptor);
std::unique_ptr<server::MessageEncryptor> makeFrameEncryptor(
    std::unique_ptr<e2ee::WebRTCStreamEncryptor> encryptor);

}  // namespace qbm::app
