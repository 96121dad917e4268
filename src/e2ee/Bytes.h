#pragma once
// Byte containers of the e2ee library, its error kinds and strict standard Base64.
//
// Thread-safety: values only; the functions are pure.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/Errors.h"

namespace qbm::e2ee {

using Bytes = std::vector<std::uint8_t>;

// A borrowed run of bytes that may also be given as text (its UTF-8 bytes), so operations that
// take "text or bytes" have one parameter type. The viewed storage must outlive the view.
class ByteView {
 public:
  ByteView() = default;
  ByteView(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}  // NOLINT: implicit on purpose
  ByteView(std::span<std::uint8_t> bytes) : bytes_(bytes) {}        // NOLINT
  ByteView(const Bytes& bytes) : bytes_(bytes) {}                   // NOLINT
  ByteView(std::string_view text)                                   // NOLINT
      : bytes_(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) {}
  ByteView(const std::string& text) : ByteView(std::string_view(text)) {}  // NOLINT
  ByteView(const char* text) : ByteView(std::string_view(text)) {}         // NOLINT

  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const std::uint8_t> span() const { return bytes_; }
  Bytes toBytes() const { return Bytes(bytes_.begin(), bytes_.end()); }
  std::string toString() const { return std::string(bytes_.begin(), bytes_.end()); }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A cryptographic operation failed: malformed key or input, or failed authentication.
class CryptoError : public QbmError {
 public:
  using QbmError::QbmError;
};

// A malformed frame, a missing tag or a failed check of the encrypted stream or key exchange.
class E2EEError : public QbmError {
 public:
  using QbmError::QbmError;
};

// Standard alphabet with "=" padding.
std::string base64Encode(ByteView bytes);
// Strict decoding of the standard alphabet; padding is required. Raises CryptoError.
Bytes base64Decode(std::string_view text);

// Lower-case hexadecimal.
std::string toHex(ByteView bytes);
// URL- and filename-safe alphabet ("-" and "_"), without padding.
std::string base64UrlEncode(ByteView bytes);

// Overwrites key material before its storage is released or reused (not optimised away).
void wipe(Bytes& bytes);
void wipe(std::string& text);

}  // namespace qbm::e2ee
