// DownloadHandler, engine routes: the signalling routes of the peer engine and the key exchange,
// manifest and tags of the encryption engine. The engines answer; these routes check the
// arguments and frame the replies.
#include <algorithm>
#include <charconv>
#include <climits>

#include "server/DownloadHandler.h"
#include "server/HandlerInternals.h"
#include "server/Server.h"

namespace qbm::server {

using handler::log;

// --- signalling routes ----------------------------------------------------------------------

namespace {

constexpr const char* JSON_CONTENT_TYPE = "application/json; charset=utf-8";

bool booleanArg(const QueryArgs& args, const std::string& name) {
  auto value = firstArg(args, name);
  return value && parseURLBooleanParam(*value) == std::optional<bool>(true);
}

// The resume position of an offer: a whole non-negative decimal number, else 0.
std::uint64_t offerOffset(const QueryArgs& args) {
  auto text = firstArg(args, "offset");
  if (!text) return 0;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (text->empty() || ec != std::errc{} || ptr != end) {
    log()->debug("Ignoring offset parameter {}", headerSafe(*text));
    return 0;
  }
  log()->info("Resume requested from offset: {}", value);
  return value;
}

}  // namespace

void DownloadHandler::_handleWebRTCOffer(const QueryArgs& args) {
  if (booleanArg(args, "simulate-ice-failure")) {
    log()->warn("Debug: Simulating ICE failure - returning 500 error");
    sendError(500, "Simulated ICE connection failure for testing");
    return;
  }
  if (booleanArg(args, "simulate-stall")) {
    // The receiver stages the stall; the sender only notes it.
    log()->warn("Debug: Simulating stall after {} bytes - WebRTC will work initially",
                headerSafe(firstArg(args, "stall-after").value_or("50000")));
  }
  WebRTCOfferRequest offer;
  offer.offset = offerOffset(args);
  const FileInfo info = getFileInfo(false);
  itemTag_ = info.item->contentTag();
  if (offer.offset > 0) {
    // A resume continues only bytes of this very item, from a position the item can start at;
    // otherwise the transfer starts over and the reply's "offset" tells the receiver so.
    // Receivers that send no validator keep the position they asked for.
    const auto remembered = firstArg(args, "etag");
    const bool sameItem = !remembered || (itemTag_ && *remembered == *itemTag_);
    if (!sameItem || !info.item->supportsRange() || offer.offset >= info.size) {
      log()->info("Resume at {} refused: the transfer starts over", offer.offset);
      offer.offset = 0;
    }
  }
  offer.path = server_.itemPath();
  offer.size = info.size;
  offer.browserHint = clientBrowser();
  const std::string userAgent = request_.header("User-Agent").value_or("N/A");
  log()->info("Detected browser: {} from User-Agent: {}...", offer.browserHint,
              headerSafe(userAgent.substr(0, 100)));
  if (server_.e2eeEnabled()) {
    offer.encryption = server_.encryptionEngine();
    // Frames are whole chunks sealed under their own index; any other start would seal different
    // bytes under a chunk's nonce.
    if (offer.offset % offer.encryption->chunkSize() != 0) {
      sendError(400, "An encrypted transfer starts at a whole chunk");
      return;
    }
  }
  offer.clientAddress = clientAddress_;
  nlohmann::json reply;
  try {
    reply = server_.webRTC().createOffer(offer);
  } catch (const WebRTCDisabledError& e) {
    log()->warn("WebRTC offer rejected by policy: {}", e.reason());
    sendError(403, e.reason());
    return;
  } catch (const std::exception& e) {
    log()->error("WebRTC offer failed: {}", e.what());
    sendError(500, e.what());
    return;
  }
  reply["offset"] = offer.offset;
  if (itemTag_) reply["etag"] = *itemTag_;
  sendBytes(reply.dump(), JSON_CONTENT_TYPE);
}

void DownloadHandler::_handleWebRTCCandidatePolling(const QueryArgs& args) {
  auto peer = firstArg(args, "peer");
  if (!peer) {
    _handle404("Missing peer parameter");
    return;
  }
  std::optional<nlohmann::json> candidate;
  try {
    candidate = server_.webRTC().getCandidates(*peer);
  } catch (const UnknownPeerError&) {
    _handle404("Unknown peer");
    return;
  }
  if (!candidate) {
    sendEmpty(204);
    return;
  }
  sendBytes(candidate->dump(), JSON_CONTENT_TYPE);
}

void DownloadHandler::_handleWebRTCAnswer(const nlohmann::json& body) {
  sendBytes(server_.webRTC().setAnswer(body));
}

void DownloadHandler::_handleWebRTCCandidate(const nlohmann::json& body) {
  sendBytes(server_.webRTC().addCandidate(body));
}

void DownloadHandler::_handleWebRTCComplete(const nlohmann::json& body) {
  const std::string reply = server_.webRTC().notifyDownloadComplete(body);
  sendBytes(reply);
  if (reply == "OK") server_.webRTC().completionAnswered(body.at("peerId").get<std::string>());
}

// --- encryption routes ---------------------------------------------------------------------

namespace {

// A whole decimal integer (optional sign); anything else is refused with the text a receiver
// of the reply can act on.
std::int64_t integerArgument(const QueryArgs& args, const std::string& name) {
  const std::string text = firstArg(args, name).value_or("0");
  std::string_view digits = text;
  while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) {
    digits.remove_prefix(1);
  }
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t')) {
    digits.remove_suffix(1);
  }
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    throw std::invalid_argument("invalid literal for int() with base 10: '" + headerSafe(text) +
                                "'");
  }
  return value;
}

}  // namespace

void DownloadHandler::_handleE2EEManifest(const QueryArgs& /*args*/) {
  EncryptionEngine* e2ee = activeEncryption();
  if (e2ee == nullptr) {
    _handle404();
    return;
  }
  const FileInfo info = getFileInfo(false);
  sendJson(e2ee->manifest(info.name, info.size));
}

void DownloadHandler::_handleE2EETags(const QueryArgs& args) {
  EncryptionEngine* e2ee = activeEncryption();
  if (e2ee == nullptr) {
    _handle404();
    return;
  }
  const std::int64_t start = integerArgument(args, "start");
  const std::int64_t count = integerArgument(args, "count");
  if (count <= 0) {
    sendError(400, "Invalid count parameter: " + std::to_string(count));
    return;
  }
  // Indices are never negative: a negative start only shortens the range from index 0.
  const std::int64_t endIndex = start > INT64_MAX - count ? INT64_MAX : start + count;
  if (endIndex <= 0) {
    sendJson(e2ee->tagReply(0, 0));
    return;
  }
  const auto first = static_cast<std::uint64_t>(std::max<std::int64_t>(start, 0));
  const nlohmann::ordered_json reply =
      e2ee->tagReply(first, static_cast<std::uint64_t>(endIndex) - first);
  sendJson(reply);
  std::uint64_t servedEnd = 0;
  for (const auto& entry : reply.at("tags")) {
    servedEnd = std::max(servedEnd, entry.at("chunkIndex").get<std::uint64_t>() + 1);
  }
  server_.noteTagsServed(servedEnd);
}

void DownloadHandler::_handleE2EEInit(const nlohmann::json& body) {
  EncryptionEngine* e2ee = activeEncryption();
  if (e2ee == nullptr) {
    _handle404();
    return;
  }
  std::string publicKey;
  if (body.is_object() && body.contains("publicKey") && body.at("publicKey").is_string()) {
    publicKey = body.at("publicKey").get<std::string>();
  }
  if (publicKey.empty()) {
    sendError(400, "Missing publicKey");
    return;
  }
  nlohmann::ordered_json reply;
  try {
    const FileInfo info = getFileInfo(false);
    reply = e2ee->handleInit(publicKey, info.name, info.size);
  } catch (const std::exception& e) {
    log()->error("E2EE init error: {}", e.what());
    sendError(500, e.what());
    return;
  }
  sendJson(reply);
}

}  // namespace qbm::server
