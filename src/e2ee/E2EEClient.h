#pragma once
// The receiver's side of encryption over HTTP: finds out whether a link is encrypted (the
// sender's manifest, or the embedded data of an uploaded item's page), runs the key exchange,
// checks the commitment, and builds decryptors whose tags it fetches from the sender.
//
// Owns its own HTTP client (the decryptor fetches tags from inside the callback that streams the
// body, so the body's client cannot be used for them) and holds what an uploaded item's page
// embedded. Decryptors made by createHTTPDecryptor call back into this object for
// tags, so it must outlive them. Thread-safety: one download, one thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2ee/CryptoInterface.h"
#include "e2ee/KeyExchange.h"
#include "e2ee/TagStore.h"
#include "e2ee/WebRTCStreamHandler.h"
#include "net/HttpClient.h"

namespace qbm::e2ee {

class E2EEClient {
 public:
  // Builds the URL of `path` for the link at `base`; with `excludeUID` the share identifier is
  // left out. The encryption routes answer only under the identifier, so it is always kept.
  using URLBuilder =
      std::function<std::string(const std::string& base, const std::string& path, bool excludeUID)>;
  // The download's headers, credentials included.
  using HeaderMaker = std::function<net::Headers()>;

  E2EEClient(URLBuilder buildURL, HeaderMaker headers, net::ClientOptions options = {});

  // The context, or nothing when no manifest was found (the item is not encrypted). Upload mode
  // needs the user's content key.
  std::optional<E2EEContext> buildE2EEContext(const std::string& baseURL, bool isUploadMode,
                                              const std::optional<Bytes>& contentKey = {});
  std::optional<nlohmann::json> checkManifest(const std::string& baseURL, bool isUploadMode);
  std::optional<nlohmann::json> extractEmbeddedE2EEData(const std::string& baseURL);
  E2EEContext performKeyExchange(const std::string& baseURL, const nlohmann::json& manifest);
  E2EEContext buildUploadModeContext(const nlohmann::json& manifest, ByteView contentKey,
                                     const std::string& baseURL);
  std::unique_ptr<HTTPStreamDecryptor> createHTTPDecryptor(const E2EEContext& context,
                                                           std::uint64_t resumePosition = 0);
  std::unique_ptr<WebRTCStreamDecryptor> createWebRTCDecryptor(const E2EEContext& context) const;
  std::vector<TagEntry> fetchTags(const std::string& baseURL, std::uint64_t start,
                                  std::uint64_t count);

 private:
  URLBuilder buildURL_;
  HeaderMaker headers_;
  net::HttpClient http_;
  CryptoInterface crypto_;
  std::optional<std::vector<TagEntry>> embeddedTags_;  // set by an embedded page
  std::optional<std::string> embeddedNonceBase_;
  std::optional<std::string> embeddedCommitment_;
};

}  // namespace qbm::e2ee
