#pragma once
// The downloader's side of end-to-end encryption: the encryption context of a download (built
// by the encryption client's key exchange or from an uploaded item's embedded data) turned into
// the decryptor factories of both transfer paths, and the content-key prompt of an uploaded item.
//
// Thread-safety: one download, one thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/WebRTCDownloader.h"
#include "e2ee/E2EEClient.h"

namespace qbm::download {

// Decryptor factories over `context`. HTTP decryptors fetch their tags through `client`, which
// must outlive every decryptor made from the result. An HTTP decryptor must start at a whole
// chunk: the factory refuses any other position rather than produce chunks that cannot open.
EncryptionContext makeEncryptionContext(e2ee::E2EEClient& client, e2ee::E2EEContext context);

// The downloader's decryptor over a stream processor (what both factories above return; the
// throughput benchmark times exactly this).
std::unique_ptr<BodyDecryptor> makeBodyDecryptor(
    std::unique_ptr<e2ee::WebRTCStreamHandler> processor);

// How the prompt talks to the user: `print` writes one line, `prompt` writes a text without a
// line break, `readLine` answers one line typed by the user (nothing at end of input). Ctrl+C
// while reading is reported by `readLine` throwing qbm::UserInterrupt.
struct KeyPromptIO {
  std::function<void(std::string_view)> print;
  std::function<void(std::string_view)> prompt;
  std::function<std::optional<std::string>()> readLine;
};

// The terminal: standard output and standard input; a read ends early on Ctrl+C.
KeyPromptIO terminalKeyPromptIO(std::function<void(std::string_view)> print);

// The 32-byte content key of an uploaded item: the link's fragment when it holds one, else asked
// for. Throws "Invalid encryption key: ..." for unusable input and "Download cancelled by user"
// on Ctrl+C at the prompt.
std::vector<std::uint8_t> getUploadModeEncryptionKey(std::string_view urlFragment,
                                                     const KeyPromptIO& io);

}  // namespace qbm::download
