/*
 * Turns the JSON and text a receiver gets into a checked E2EEContext, then into a decryptor. For a
 * sender's share, manifestFromReply reads the manifest. openKeyExchangeReply unwraps the keys with
 * RSA-OAEP and checks their lengths and commitment, requireLinkFingerprint checks the key against
 * the link, and a create function builds the decryptor. For an uploaded item,
 * extractEmbeddedE2EEData and manifestFromEmbedded read the page, and the key comes from
 * contentKeyFromFragment or contentKeyFromPromptInput before buildUploadModeContext. No function
 * keeps state; key text and rejected key bytes are wiped once parsed.
 */
#include "e2ee/KeyExchange.h"

#include <zlib.h>

#include <cctype>

#include "e2ee/CryptoHelper.h"
#include "e2ee/E2EEConstants.h"
#include "kernel/BoundedJson.h"
#include "kernel/Logging.h"

namespace qbm::e2ee {
namespace {

// A present value of any non-string type is treated the same as a missing one.
std::string requiredText(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    throw E2EEError(std::string("E2EE manifest field missing or invalid: ") + key);
  }
  return it->get<std::string>();
}

std::uint64_t requiredCount(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) {
    // Values held as signed integers are accepted when non-negative, for example 5 stored as
    // int64; -3 and 2.5 both fall through to the error.
    if (it != object.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    throw E2EEError(std::string("E2EE manifest field missing or invalid: ") + key);
  }
  return it->get<std::uint64_t>();
}

std::string nonEmptyText(const nlohmann::json& reply, const char* key) {
  const auto it = reply.find(key);
  // An empty string counts as missing, so no RSA decryption is attempted on an empty value.
  if (it == reply.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    throw E2EEError("E2EE init response missing required fields");
  }
  return it->get<std::string>();
}

std::string stripped(std::string_view text) {
  // Two indices move inward from both ends, casting to unsigned char so isspace stays defined for
  // bytes above 0x7F; for all-space input they meet and the result is empty.
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return std::string(text.substr(b, e - b));
}

bool isBase64Char(char c) {
  // Only standard Base64 symbols and padding are accepted, so the scan in findEmbeddedAssignment
  // stops at the first character of any other kind.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
}

std::string inflateZlib(const Bytes& compressed) {
  // Zero-initialised so zalloc, zfree and opaque are null, which makes zlib use its default
  // allocator.
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) throw E2EEError("Failed to inflate E2EE data: zlib init");
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string out;
  // Output is produced in 64 KiB steps. Each step's bytes are appended before the size cap is
  // checked, so the string may pass the cap by less than one step before the throw.
  char buffer[64 * 1024];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Any code other than Z_OK and Z_STREAM_END, such as Z_BUF_ERROR or Z_DATA_ERROR, ends
    // inflation; inflateEnd runs on every exit path to release zlib's state.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      const std::string reason = stream.msg != nullptr ? stream.msg : "truncated or corrupt data";
      inflateEnd(&stream);
      throw E2EEError("Failed to inflate E2EE data: " + reason);
    }
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (out.size() > MAX_EMBEDDED_DATA_BYTES) {
      inflateEnd(&stream);
      throw E2EEError("Failed to inflate E2EE data: larger than " +
                      std::to_string(MAX_EMBEDDED_DATA_BYTES) + " bytes");
    }
    // Once all input is consumed while the output buffer still has room and the stream has not
    // ended, no further call can progress. The data is reported as truncated instead of the loop
    // spinning.
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      inflateEnd(&stream);
      throw E2EEError("Failed to inflate E2EE data: truncated stream");
    }
  }
  inflateEnd(&stream);
  return out;
}

// The quoted Base64 text after `EMBEDDED_E2EE_DATA`, `=` and optional white space.
std::optional<std::string_view> findEmbeddedAssignment(std::string_view page) {
  static constexpr std::string_view kName = "EMBEDDED_E2EE_DATA";
  auto skipSpace = [&page](std::size_t i) {
    while (i < page.size() && std::isspace(static_cast<unsigned char>(page[i]))) ++i;
    return i;
  };
  // Each occurrence of the name is tried in turn, searching from one past the last. A mention of
  // the name elsewhere therefore does not hide a later real assignment.
  for (std::size_t at = page.find(kName); at != std::string_view::npos;
       at = page.find(kName, at + 1)) {
    std::size_t i = skipSpace(at + kName.size());
    if (i >= page.size() || page[i] != '=') continue;
    i = skipSpace(i + 1);
    if (i >= page.size() || (page[i] != '"' && page[i] != '\'')) continue;
    // Either quote opens the value. The run of Base64 characters after it must be non-empty and
    // followed at once by a quote, so `EMBEDDED_E2EE_DATA = "abc="` yields abc=, while `"abc def"`
    // is skipped.
    const std::size_t begin = ++i;
    while (i < page.size() && isBase64Char(page[i])) ++i;
    if (i == begin || i >= page.size() || (page[i] != '"' && page[i] != '\'')) continue;
    return page.substr(begin, i - begin);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Manifest> manifestFromReply(const nlohmann::json& reply) {
  // A non-object reply, or an e2eeEnabled that is absent, non-boolean or false, means a plain
  // transfer; only a true flag commits to reading the manifest.
  if (!reply.is_object()) return std::nullopt;
  const auto enabled = reply.find("e2eeEnabled");
  if (enabled == reply.end() || !enabled->is_boolean() || !enabled->get<bool>()) {
    return std::nullopt;
  }
  return manifestFromEmbedded(reply);
}

Manifest manifestFromEmbedded(const nlohmann::json& manifest) {
  if (!manifest.is_object()) throw E2EEError("E2EE manifest is not an object");
  Manifest m{requiredText(manifest, "filename"), requiredCount(manifest, "filesize"),
             requiredCount(manifest, "chunkSize")};
  // A zero chunk size is refused here because createHTTPDecryptor divides the resume position by
  // it.
  if (m.chunkSize == 0) throw E2EEError("E2EE manifest field missing or invalid: chunkSize");
  return m;
}

E2EEContext openKeyExchangeReply(const nlohmann::json& reply, const RSAPrivateKey& privateKey,
                                 const Manifest& manifest, std::string baseURL,
                                 const CryptoInterface& crypto) {
  if (!reply.is_object()) throw E2EEError("E2EE init response missing required fields");
  // All three fields are checked before any RSA work, so a reply missing one fails without a
  // decryption.
  const std::string wrappedKey = nonEmptyText(reply, "wrappedContentKey");
  const std::string wrappedNonce = nonEmptyText(reply, "nonceBase");
  const std::string commitment = nonEmptyText(reply, "commitment");

  E2EEContext context;
  // If a later step throws, the local context's destructor wipes the unwrapped content key.
  context.contentKey = crypto.decryptRSAOAEP(privateKey, base64Decode(wrappedKey));
  context.nonceBase = crypto.decryptRSAOAEP(privateKey, base64Decode(wrappedNonce));
  // Lengths are checked first, so the commitment check only ever receives a key of
  // CONTENT_KEY_LENGTH and a nonce base of NONCE_BASE_LENGTH.
  if (context.contentKey.size() != CONTENT_KEY_LENGTH ||
      context.nonceBase.size() != NONCE_BASE_LENGTH) {
    throw E2EEError("E2EE init response has keys of the wrong length");
  }
  // The key is checked together with the manifest's chunk size, size and name. The reply's own
  // copies of these values play no part.
  if (!CryptoHelper::verifyCommitment(context.contentKey, base64Decode(commitment),
                                      manifest.chunkSize, manifest.filesize, manifest.filename,
                                      crypto)) {
    throw E2EEError("E2EE commitment verification failed - possible MITM attack");
  }
  context.filename = manifest.filename;
  context.filesize = manifest.filesize;
  context.chunkSize = manifest.chunkSize;
  context.baseURL = std::move(baseURL);
  return context;
}

std::optional<nlohmann::json> extractEmbeddedE2EEData(std::string_view page) {
  const auto text = findEmbeddedAssignment(page);
  if (!text) return std::nullopt;
  Bytes compressed;
  try {
    // Only Base64 errors become "nothing"; an inflation failure below propagates as E2EEError.
    compressed = base64Decode(*text);
  } catch (const CryptoError&) {
    return std::nullopt;
  }
  const std::string json = inflateZlib(compressed);
  // The inflation bound is the size limit: the tags of a large item make a long document.
  nlohmann::json object = kernel::parseBoundedJsonOrDiscarded(
      json, kernel::JsonLimits{.maxBytes = MAX_EMBEDDED_DATA_BYTES});
  // Invalid JSON comes back as a discarded value rather than throwing; that and a non-object top
  // level both give nothing.
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  return object;
}

bool verifyUploadModeKey(ByteView contentKey, ByteView commitment, std::uint64_t chunkSize,
                         std::uint64_t filesize, std::string_view filename,
                         const CryptoInterface& crypto) {
  return CryptoHelper::verifyCommitment(contentKey, commitment, chunkSize, filesize, filename,
                                        crypto);
}

bool verifyUploadModeKey(ByteView contentKey, std::string_view commitmentBase64,
                         std::uint64_t chunkSize, std::uint64_t filesize, std::string_view filename,
                         const CryptoInterface& crypto) {
  // The decoded commitment is a temporary that lives until the end of this full expression, which
  // covers the ByteView passed down. A Base64 error propagates as CryptoError.
  return verifyUploadModeKey(contentKey, ByteView(base64Decode(commitmentBase64)), chunkSize,
                             filesize, filename, crypto);
}

E2EEContext buildUploadModeContext(const Manifest& manifest, ByteView contentKey,
                                   const std::optional<std::string>& nonceBaseBase64,
                                   const std::optional<std::string>& commitmentBase64,
                                   std::string baseURL, const CryptoInterface& crypto) {
  // A missing nonce base or an empty filename is refused before any decoding, because both go into
  // the nonce and associated data of every chunk.
  if (!nonceBaseBase64 || nonceBaseBase64->empty()) {
    throw E2EEError("E2EE embedded data missing nonceBase for upload mode");
  }
  if (manifest.filename.empty()) {
    throw E2EEError("E2EE manifest missing filename (required for AAD verification)");
  }
  E2EEContext context;
  context.contentKey = contentKey.toBytes();
  // A Base64 error here propagates as CryptoError; a decoded length other than NONCE_BASE_LENGTH
  // is refused just below.
  context.nonceBase = base64Decode(*nonceBaseBase64);
  if (context.nonceBase.size() != NONCE_BASE_LENGTH) {
    throw E2EEError("E2EE embedded nonceBase has the wrong length");
  }
  context.filename = manifest.filename;
  context.filesize = manifest.filesize;
  context.chunkSize = manifest.chunkSize;
  context.baseURL = std::move(baseURL);
  // The key is checked only when a non-empty commitment is present; without one the context is
  // built from the key as given.
  if (commitmentBase64 && !commitmentBase64->empty() &&
      !verifyUploadModeKey(contentKey, std::string_view(*commitmentBase64), manifest.chunkSize,
                           manifest.filesize, manifest.filename, crypto)) {
    throw E2EEError("Encryption key verification failed - incorrect key provided");
  }
  return context;
}

std::vector<TagEntry> tagEntriesFromJson(const nlohmann::json& tags) {
  std::vector<TagEntry> entries;
  // Anything other than an array, null included, yields no entries.
  if (!tags.is_array()) return entries;
  entries.reserve(tags.size());
  for (const auto& entry : tags) {
    // One malformed entry rejects the whole array. The negative test runs before
    // get<std::uint64_t>, so -1 is refused rather than read as a huge index.
    if (!entry.is_object() || !entry.contains("chunkIndex") || !entry.contains("tag") ||
        !entry["chunkIndex"].is_number_integer() || !entry["tag"].is_string() ||
        entry["chunkIndex"].get<std::int64_t>() < 0) {
      throw E2EEError("Malformed E2EE tag entry");
    }
    entries.push_back(
        TagEntry{entry["chunkIndex"].get<std::uint64_t>(), entry["tag"].get<std::string>()});
  }
  return entries;
}

std::unique_ptr<HTTPStreamDecryptor> createHTTPDecryptor(
    const E2EEContext& context, std::uint64_t resumePosition,
    const std::optional<std::vector<TagEntry>>& embeddedTags, TagFetcher fetcher) {
  if (context.chunkSize == 0) throw E2EEError("Invalid chunk size: 0");
  // The decryptor starts at the chunk holding the resume byte. Resuming at 2,500,000 with
  // 1,048,576-byte chunks gives 2,500,000 / 1,048,576 = index 2.
  const std::uint64_t startIndex = resumePosition / context.chunkSize;
  if (embeddedTags) {
    std::map<std::uint64_t, Bytes> tags;
    // A repeated index keeps its last tag, and a tag that is not valid Base64 throws from here.
    for (const TagEntry& e : *embeddedTags) tags[e.chunkIndex] = base64Decode(e.tag);
    // An empty fetcher is passed because every tag is already in the map.
    return std::make_unique<HTTPStreamDecryptor>(
        context.contentKey, context.nonceBase, context.filename, context.filesize,
        context.chunkSize, startIndex, TagFetcher{}, std::move(tags));
  }
  // Without embedded tags, both a base URL and a fetcher are required, since tags must be fetched
  // while streaming.
  if (context.baseURL.empty()) throw E2EEError("baseURL not found in E2EE context");
  if (!fetcher) throw E2EEError("No tag fetcher for the E2EE download");
  return std::make_unique<HTTPStreamDecryptor>(context.contentKey, context.nonceBase,
                                               context.filename, context.filesize,
                                               context.chunkSize, startIndex, std::move(fetcher));
}

std::unique_ptr<WebRTCStreamDecryptor> createWebRTCDecryptor(const E2EEContext& context) {
  return std::make_unique<WebRTCStreamDecryptor>(context.contentKey, context.nonceBase,
                                                 context.filename, context.filesize);
}

std::optional<std::string> linkFingerprintFromFragment(std::string_view fragment) {
  // Comparing a prefix-length substring avoids out_of_range on short fragments; a shorter fragment
  // simply differs from the prefix.
  if (fragment.substr(0, LINK_FINGERPRINT_PREFIX.size()) != LINK_FINGERPRINT_PREFIX) {
    return std::nullopt;
  }
  // A fragment equal to the prefix alone yields an empty fingerprint, which is left to
  // requireLinkFingerprint to reject or accept.
  return std::string(fragment.substr(LINK_FINGERPRINT_PREFIX.size()));
}

void requireLinkFingerprint(const E2EEContext& context, std::string_view fingerprint,
                            const CryptoInterface& crypto) {
  // Mismatch is signalled by throwing, not by a return value, so a caller that ignores results
  // still stops.
  if (!CryptoHelper::verifyLinkFingerprint(context.contentKey, fingerprint, crypto)) {
    throw E2EEError(
        "E2EE key does not match the link's fingerprint - the key exchange was not answered by "
        "the sender (possible MITM attack)");
  }
}

std::optional<Bytes> contentKeyFromFragment(std::string_view fragment) {
  // The stripped copy holds key text, so it is wiped on the way out whether decoding succeeds or
  // fails.
  std::string text = stripped(fragment);
  if (text.empty()) return std::nullopt;
  std::optional<Bytes> result;
  try {
    Bytes key = base64Decode(text);
    // A decoded key of the wrong length is logged by its size only, and its bytes are wiped before
    // nothing is returned.
    if (key.size() == CONTENT_KEY_LENGTH) {
      result = std::move(key);
    } else {
      kernel::getLogger("E2EE")->warn(
          "Key from URL fragment has invalid length: {} bytes (expected 32)", key.size());
      wipe(key);
    }
  } catch (const CryptoError& e) {
    kernel::getLogger("E2EE")->warn("Failed to decode key from URL fragment: {}", e.what());
  }
  wipe(text);
  return result;
}

Bytes contentKeyFromPromptInput(std::string_view input) {
  std::string text = stripped(input);
  // Empty or white-space-only input is refused before any decoding.
  if (text.empty()) {
    throw E2EEError("Invalid encryption key: Encryption key is required to download this file");
  }
  Bytes key;
  try {
    key = base64Decode(text);
  } catch (const CryptoError& e) {
    // The text is wiped here because the function leaves by the exception and would skip the later
    // wipe.
    wipe(text);
    throw E2EEError(std::string("Invalid encryption key: ") + e.what());
  }
  wipe(text);
  if (key.size() != CONTENT_KEY_LENGTH) {
    // The size is read before wiping, so the message reports the decoded length.
    const std::size_t size = key.size();
    wipe(key);
    throw E2EEError("Invalid encryption key: Invalid key length: " + std::to_string(size) +
                    " bytes (expected 32 bytes for AES-256)");
  }
  return key;
}

}  // namespace qbm::e2ee
