// Test tool: downloads an encrypted item the way the command-line receiver does (manifest or
// embedded page, key exchange or user key, commitment check, tags in batches) and writes the
// plaintext. Usage: qbm-e2ee-fetch BASEURL OUTFILE [--from BYTES] [--upload-key BASE64]
// BASEURL is the link with its trailing "/" (http://127.0.0.1:PORT/UID/).

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "e2ee/E2EEClient.h"

using namespace qbm;

namespace {

std::string origin(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: qbm-e2ee-fetch BASEURL OUTFILE [--from BYTES] [--upload-key BASE64]\n";
    return 2;
  }
  const std::string base = argv[1];
  std::uint64_t from = 0;
  std::optional<e2ee::Bytes> uploadKey;
  // Options are read as name/value pairs from argv[3] on. An unrecognised name is skipped together
  // with its value, and a final name with no value after it is ignored.
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--from") from = std::stoull(argv[i + 1]);
    if (opt == "--upload-key") uploadKey = e2ee::contentKeyFromPromptInput(argv[i + 1]);
  }
  try {
    net::HttpClient http;
    e2ee::E2EEClient client(
        [](const std::string& b, const std::string& path, bool excludeUID) {
          // Paths that must leave out the UID are joined to the origin alone; all others are
          // joined to the base with its one trailing '/' dropped.
          if (excludeUID) return origin(b) + path;
          return (b.back() == '/' ? b.substr(0, b.size() - 1) : b) + path;
        },
        [] { return net::Headers{}; });
    const auto context = client.buildE2EEContext(base, uploadKey.has_value(), uploadKey);
    if (!context) {
      std::cout << "not encrypted\n";
      return 3;
    }
    // Decryption can only restart at a chunk boundary, so the resume offset is rounded down. With
    // chunkSize 4096 and --from 10000, start is 8192 (chunk 2).
    const std::uint64_t start = from / context->chunkSize * context->chunkSize;
    auto decryptor = client.createHTTPDecryptor(*context, start);
    // A resumed run appends so the plaintext already written stays in place; a run from zero
    // truncates any old file.
    std::ofstream out(argv[2], std::ios::binary | (start > 0 ? std::ios::app : std::ios::trunc));
    e2ee::Bytes plain;
    net::HttpRequest request;
    request.url = base + "download";
    if (start > 0) request.range = std::make_pair(start, std::nullopt);
    request.sink = [&](std::span<const std::uint8_t> data) {
      // The buffer is reused across body pieces and cleared first, because the decryptor appends
      // its output to it.
      plain.clear();
      decryptor->processChunkInto(data, plain);
      out.write(reinterpret_cast<const char*>(plain.data()), static_cast<long>(plain.size()));
      return true;
    };
    http.request(request).raiseForStatus();
    // Plaintext still held back when the body ends, such as the last chunk, comes out only through
    // flushInto.
    plain.clear();
    decryptor->flushInto(plain);
    out.write(reinterpret_cast<const char*>(plain.data()), static_cast<long>(plain.size()));
    std::cout << "decrypted from chunk " << start / context->chunkSize << "\n";
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
