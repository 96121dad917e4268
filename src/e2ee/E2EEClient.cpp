/*
 * Implements the receiver client. buildE2EEContext calls checkManifest and then either
 * buildUploadModeContext or performKeyExchange. In upload mode, checkManifest reads the item's
 * page and stores its tags, nonce base and commitment in members. buildUploadModeContext and
 * createHTTPDecryptor later read those members, so checkManifest must run first on the same
 * object. Every request uses the builder and header maker given at construction.
 */
#include "e2ee/E2EEClient.h"

#include <chrono>

#include "kernel/BoundedJson.h"
#include "kernel/Logging.h"

namespace qbm::e2ee {
namespace {

using namespace std::chrono_literals;

// A missing key, or a value of any non-string JSON type, yields nothing instead of throwing.
std::optional<std::string> optionalText(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

E2EEClient::E2EEClient(URLBuilder buildURL, HeaderMaker headers, net::ClientOptions options)
    : buildURL_(std::move(buildURL)), headers_(std::move(headers)), http_(std::move(options)) {}

std::optional<E2EEContext> E2EEClient::buildE2EEContext(const std::string& baseURL,
                                                        bool isUploadMode,
                                                        const std::optional<Bytes>& contentKey) {
  // The manifest is checked before the content key, so an unencrypted link in upload mode returns
  // nothing rather than raising for a missing key.
  const std::optional<nlohmann::json> manifest = checkManifest(baseURL, isUploadMode);
  if (!manifest) return std::nullopt;
  if (isUploadMode) {
    if (!contentKey) throw E2EEError("contentKey is required for upload mode");
    return buildUploadModeContext(*manifest, *contentKey, baseURL);
  }
  return performKeyExchange(baseURL, *manifest);
}

std::optional<nlohmann::json> E2EEClient::checkManifest(const std::string& baseURL,
                                                        bool isUploadMode) {
  if (isUploadMode) {
    const std::optional<nlohmann::json> embedded = extractEmbeddedE2EEData(baseURL);
    if (!embedded || !embedded->contains("manifest")) return std::nullopt;
    // A page without "tags" still sets an engaged but empty list. createHTTPDecryptor then takes
    // the embedded path and never fetches tags.
    embeddedTags_ = embedded->contains("tags") ? tagEntriesFromJson((*embedded)["tags"])
                                               : std::vector<TagEntry>{};
    embeddedNonceBase_ = optionalText(*embedded, "nonceBase");
    embeddedCommitment_ = optionalText(*embedded, "commitment");
    return (*embedded)["manifest"];
  }
  // In upload mode the request above sits outside any try, so its HTTP errors reach the caller.
  // Here they are caught below.
  net::HttpRequest request;
  request.url = buildURL_(baseURL, "/e2ee/manifest", false);
  request.headers = headers_();
  request.totalTimeout = 5s;
  try {
    const net::HttpResponse response = http_.request(request);
    if (response.status != 200) return std::nullopt;
    nlohmann::json manifest = kernel::parseBoundedJsonOrDiscarded(response.body);
    // manifestFromReply returns false when the reply does not announce encryption, which is
    // treated the same as a missing manifest.
    if (!manifestFromReply(manifest)) return std::nullopt;  // raises when announced but malformed
    return manifest;
  } catch (const E2EEError&) {
    throw;
  } catch (const std::exception& e) {
    kernel::getLogger("E2EE")->debug("E2EE manifest check failed: {}", e.what());
    return std::nullopt;
  }
}

std::optional<nlohmann::json> E2EEClient::extractEmbeddedE2EEData(const std::string& baseURL) {
  net::HttpRequest request;
  request.url = withoutTrailingSlash(baseURL);
  request.headers = headers_();
  request.totalTimeout = 10s;
  const net::HttpResponse response = http_.request(request);
  if (response.status != 200) return std::nullopt;
  return e2ee::extractEmbeddedE2EEData(response.body);
}

E2EEContext E2EEClient::performKeyExchange(const std::string& baseURL,
                                           const nlohmann::json& manifest) {
  // A fresh key pair is made for each exchange. The private key stays local and is only used to
  // open the reply.
  const RSAKeyPair keys = crypto_.generateRSAKeyPair(2048);
  net::HttpRequest request;
  request.method = "POST";
  request.url = buildURL_(baseURL, "/e2ee/init", false);
  request.headers = headers_();
  // Erasing before emplacing makes the JSON type replace any Content-Type the header maker
  // supplied, instead of the old value being kept.
  request.headers.erase("Content-Type");
  request.headers.emplace("Content-Type", "application/json");
  request.body =
      nlohmann::json{{"publicKey", crypto_.serializeRSAPublicKey(keys.publicKey)}}.dump();
  request.totalTimeout = 10s;
  const net::HttpResponse response = http_.request(request);
  // Unlike the manifest check, a non-200 reply raises here, because the manifest has already
  // announced encryption.
  if (response.status != 200) {
    throw E2EEError("E2EE key exchange failed: HTTP " + std::to_string(response.status));
  }
  const nlohmann::json reply = kernel::parseBoundedJsonOrDiscarded(response.body);
  return openKeyExchangeReply(reply, keys.privateKey, manifestFromEmbedded(manifest), baseURL,
                              crypto_);
}

E2EEContext E2EEClient::buildUploadModeContext(const nlohmann::json& manifest, ByteView contentKey,
                                               const std::string& baseURL) {
  // This is set only by an upload-mode checkManifest, so calling this method without one always
  // raises.
  if (!embeddedNonceBase_) throw E2EEError("E2EE embedded data missing nonceBase for upload mode");
  const auto name = manifest.find("filename");
  // An empty filename is refused as well as a missing one, since the filename is part of what the
  // AAD check covers.
  if (!manifest.is_object() || name == manifest.end() || !name->is_string() ||
      name->get_ref<const std::string&>().empty()) {
    throw E2EEError("E2EE manifest missing filename (required for AAD verification)");
  }
  return e2ee::buildUploadModeContext(manifestFromEmbedded(manifest), contentKey,
                                      embeddedNonceBase_, embeddedCommitment_, baseURL, crypto_);
}

std::unique_ptr<HTTPStreamDecryptor> E2EEClient::createHTTPDecryptor(const E2EEContext& context,
                                                                     std::uint64_t resumePosition) {
  // With embedded tags, an empty fetcher is passed, so the decryptor relies only on the page's
  // list.
  if (embeddedTags_) return e2ee::createHTTPDecryptor(context, resumePosition, embeddedTags_, {});
  // The base URL is copied into the callback, so the callback does not depend on how long the
  // context lives. `this` is still captured.
  const std::string baseURL = context.baseURL;
  return e2ee::createHTTPDecryptor(context, resumePosition, std::nullopt,
                                   [this, baseURL](std::uint64_t start, std::uint64_t count) {
                                     return fetchTags(baseURL, start, count);
                                   });
}

std::unique_ptr<WebRTCStreamDecryptor> E2EEClient::createWebRTCDecryptor(
    const E2EEContext& context) const {
  return e2ee::createWebRTCDecryptor(context);
}

std::vector<TagEntry> E2EEClient::fetchTags(const std::string& baseURL, std::uint64_t start,
                                            std::uint64_t count) {
  net::HttpRequest request;
  // For example, start 100 and count 100 gives ".../e2ee/tags?start=100&count=100".
  request.url = buildURL_(baseURL, "/e2ee/tags", false) + "?start=" + std::to_string(start) +
                "&count=" + std::to_string(count);
  request.headers = headers_();
  request.totalTimeout = 10s;
  const net::HttpResponse response = http_.request(request);
  if (response.status != 200) {
    throw E2EEError("Failed to fetch E2EE tags: HTTP " + std::to_string(response.status));
  }
  const nlohmann::json reply = response.json();
  // A reply without "tags" yields an empty list rather than an error.
  if (!reply.is_object() || !reply.contains("tags")) return {};
  return tagEntriesFromJson(reply["tags"]);
}

}  // namespace qbm::e2ee
