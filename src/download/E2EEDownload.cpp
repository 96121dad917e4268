/*
 * Wraps encryption stream processors in the downloader's BodyDecryptor interface and builds the
 * HTTP and peer-to-peer decryptor factories from one encryption context. The context is moved into
 * a shared_ptr that both factory lambdas capture, so it lives as long as either factory. The
 * client is captured by reference. getUploadModeEncryptionKey takes the content key from the link
 * fragment or asks for it through KeyPromptIO, turning read failures into QbmError.
 */
#include "download/E2EEDownload.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "e2ee/KeyExchange.h"
#include "kernel/Errors.h"
#include "util/TerminalInput.h"

namespace qbm::download {
namespace {

// An e2ee stream processor behind the downloader's decryptor interface; the output buffer is
// reused so a steady stream allocates once.
class ProcessorDecryptor final : public BodyDecryptor {
 public:
  explicit ProcessorDecryptor(std::unique_ptr<e2ee::WebRTCStreamHandler> processor)
      : processor_(std::move(processor)) {}

  // The returned span points into out_ and stays valid only until the next decrypt or flush call,
  // so the caller must use it first.
  std::span<const std::uint8_t> decrypt(std::span<const std::uint8_t> data) override {
    out_.clear();
    processor_->processChunkInto(e2ee::ByteView(data), out_);
    return out_;
  }

  // Gives whatever output the processor still holds at the end of the stream, in the same reused
  // buffer.
  std::span<const std::uint8_t> flush() override {
    out_.clear();
    processor_->flushInto(out_);
    return out_;
  }

 private:
  std::unique_ptr<e2ee::WebRTCStreamHandler> processor_;
  e2ee::Bytes out_;  // keeps its capacity: one allocation per download
};

}  // namespace

std::unique_ptr<BodyDecryptor> makeBodyDecryptor(
    std::unique_ptr<e2ee::WebRTCStreamHandler> processor) {
  return std::make_unique<ProcessorDecryptor>(std::move(processor));
}

EncryptionContext makeEncryptionContext(e2ee::E2EEClient& client, e2ee::E2EEContext context) {
  // The factories share this one const context; each lambda copies only the pointer.
  auto shared = std::make_shared<const e2ee::E2EEContext>(std::move(context));
  EncryptionContext result;
  result.createHTTPDecryptor = [&client,
                                shared](std::uint64_t position) -> std::unique_ptr<BodyDecryptor> {
    // The body is cut at chunk boundaries counted from its first byte.
    if (position % shared->chunkSize != 0) {
      throw e2ee::E2EEError("Encrypted download cannot resume inside a chunk (position " +
                            std::to_string(position) + ")");
    }
    return makeBodyDecryptor(client.createHTTPDecryptor(*shared, position));
  };
  result.createWebRTCDecryptor = [&client,
                                  shared](std::uint64_t) -> std::unique_ptr<BodyDecryptor> {
    // Frames carry their own index, so the decryptor is the same at any starting position.
    return makeBodyDecryptor(client.createWebRTCDecryptor(*shared));
  };
  result.chunkSize = shared->chunkSize;
  return result;
}

KeyPromptIO terminalKeyPromptIO(std::function<void(std::string_view)> print) {
  KeyPromptIO io;
  io.print = std::move(print);
  // Writes the text without a line break and flushes, so the prompt is visible before the blocking
  // read.
  io.prompt = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  io.readLine = util::readTerminalLine;
  return io;
}

std::vector<std::uint8_t> getUploadModeEncryptionKey(std::string_view urlFragment,
                                                     const KeyPromptIO& io) {
  if (!urlFragment.empty()) {
    // A fragment that yields no key falls through to the prompt instead of failing.
    if (auto key = e2ee::contentKeyFromFragment(urlFragment)) return std::move(*key);
  }
  io.print("\n⚠️  This file is encrypted. Please enter the encryption key:");
  io.print("(The key should be provided by the person who shared this file)\n");
  io.prompt("Encryption key: ");
  std::optional<std::string> input;
  try {
    input = io.readLine();
  } catch (const UserInterrupt&) {
    io.print("");
    throw QbmError("Download cancelled by user");
  } catch (const std::exception& e) {
    throw QbmError(std::string("Invalid encryption key: ") + e.what());
  }
  // End of input arrives as nothing and is passed on as empty text; contentKeyFromPromptInput
  // decides whether that is usable.
  return e2ee::contentKeyFromPromptInput(input.value_or(""));
}

}  // namespace qbm::download
