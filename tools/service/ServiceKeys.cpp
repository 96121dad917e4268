#include "tools/service/ServiceKeys.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "e2ee/Bytes.h"
#include "tools/service/ServiceCrypto.h"
#include "tools/service/Storage.h"

namespace qbm::service {
namespace {

namespace fs = std::filesystem;

std::string randomTokenKey() {
  std::array<std::uint8_t, 32> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  return e2ee::base64Encode(std::span<const std::uint8_t>(key));
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void writeAll(int fd, std::string_view data, const fs::path& file) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write " + file.string());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The file's content; when the file is absent, `make()` is written to a private temporary file
// and linked into place. link() refuses to replace, so of two relays starting together the
// second one reads the first one's key.
std::string keepFile(const fs::path& file, const std::function<std::string()>& make) {
  if (fs::exists(file)) return readFile(file);
  const std::string value = make();
  fs::path temporary = file;
  temporary += ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + temporary.string());
  try {
    writeAll(fd, value, temporary);
    if (::fsync(fd) != 0) throw std::runtime_error("cannot sync " + temporary.string());
  } catch (...) {
    ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  ::close(fd);
  const int linked = ::link(temporary.c_str(), file.c_str());
  const int linkError = errno;
  ::unlink(temporary.c_str());
  if (linked != 0 && linkError != EEXIST) {
    throw std::runtime_error("cannot create " + file.string() + ": " + std::strerror(linkError));
  }
  return readFile(file);
}

std::array<std::uint8_t, 32> decodeTokenKey(const std::string& text) {
  std::string trimmed = text;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  const e2ee::Bytes bytes = e2ee::base64Decode(trimmed);
  if (bytes.size() != 32) throw std::runtime_error("the tunnel-token key is not 32 bytes");
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

ServiceKeys assemble(std::string signing, std::string endorsement, const std::string& tokenKey) {
  ServiceKeys keys;
  keys.signingPublicKey = publicKeyOfPem(signing);
  keys.endorsementPublicKey = publicKeyOfPem(endorsement);
  keys.signingKeyPem = std::move(signing);
  keys.endorsementKeyPem = std::move(endorsement);
  keys.tunnelTokenKey = decodeTokenKey(tokenKey);
  return keys;
}

}  // namespace

ServiceKeys loadOrCreateKeys(const fs::path& directory) {
  if (fs::create_directories(directory)) {
    fs::permissions(directory, fs::perms::owner_all, fs::perm_options::replace);
  }
  return assemble(keepFile(directory / "signing-key.pem", generateP384KeyPem),
                  keepFile(directory / "endorsement-key.pem", generateP384KeyPem),
                  keepFile(directory / "tunnel-token.key", randomTokenKey));
}

ServiceKeys loadOrCreateKeys(Storage& storage) {
  return assemble(storage.keepSecret("signing-key", generateP384KeyPem()),
                  storage.keepSecret("endorsement-key", generateP384KeyPem()),
                  storage.keepSecret("tunnel-token-key", randomTokenKey()));
}

}  // namespace qbm::service
