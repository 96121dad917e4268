#include "addons/upload/PullUpload.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <chrono>
#include <system_error>

#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "server/HttpText.h"
#include "server/Server.h"
#include "util/Console.h"
#include "util/ErrorReport.h"

namespace qbm::addons::upload {

using Json = nlohmann::json;

namespace {

kernel::Logger logger() { return kernel::getLogger("Upload"); }

std::string textOr(const Json& reply, const char* key, const std::string& fallback) {
  if (reply.is_object() && reply.contains(key) && reply[key].is_string()) {
    return reply[key].get<std::string>();
  }
  return fallback;
}

bool isConnectionFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ConnectionError&) {
    return true;
  } catch (const std::system_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

PullUpload::PullUpload(std::string serialNumber, bool e2eeEnabled, UploadHandlers handlers)
    : BaseUpload(std::move(serialNumber), e2eeEnabled, std::move(handlers)) {}

UploadResult PullUpload::execute(const Json& response, const std::string& /*filePath*/,
                                 std::optional<std::int64_t> pausePercentage) {
  if (e2eeEnabled_) throw E2EENotSupportedError(strategyName());
  if (pausePercentage) throw PauseNotSupportedError(strategyName());
  UploadResult result;
  if (!response.is_object() || response.value("success", false) != true) {
    result.message = textOr(response, "message", "Unknown error");
    return result;
  }
  try {
    announcement_.retentionPeriod = textOr(response, "retentionPeriod", "");
    announcement_.fileName = textOr(response, "fileName", "");
    announcement_.fileSize = response.at("fileSize").get<std::uint64_t>();
    announcement_.pullKey = textOr(response, "pullKey", "");
    if (announcement_.pullKey.empty()) {
      // Without the key the server could not tell the service's fetch from anyone else's.
      throw QbmError("The service did not hand out a pull key for this upload");
    }
    result.success = true;
    result.requestHandler =
        [this](server::Server& server) -> std::unique_ptr<server::DownloadHandler> {
      return std::make_unique<DownloadByUploadHandler>(server, *this);
    };
  } catch (const std::exception& error) {
    logger()->error("Pull upload failed: {}", error.what());
    result = UploadResult{};
    result.message = error.what();
  }
  return result;
}

std::optional<UploadResult> PullUpload::completedResult() const {
  std::lock_guard lock(outcomeMutex_);
  return outcome_;
}

void PullUpload::recordOutcome(bool success, std::optional<std::string> link,
                               std::optional<std::string> message) {
  std::lock_guard lock(outcomeMutex_);
  UploadResult result;
  result.success = success;
  result.link = std::move(link);
  result.message = std::move(message);
  outcome_ = std::move(result);
}

DownloadByUploadHandler::DownloadByUploadHandler(server::Server& server, PullUpload& upload)
    : server::DownloadHandler(server), upload_(upload) {}

void DownloadByUploadHandler::setup() {
  // Only the service's fetch may learn anything about the item: the page, HEAD of the item
  // (name and size), the status and the signalling routes all need the pull key, like GET.
  const auto keyed = [this](auto operation) {
    return [this, operation = std::move(operation)](DownloadHandler& handler, const auto& input) {
      if (!fromService()) {
        sendEmpty(403);
        return;
      }
      operation(handler, input);
    };
  };
  for (auto* table : {&getPathMap, &headPathMap}) {
    for (auto& [path, operation] : *table) operation = keyed(std::move(operation));
  }
  for (auto& [path, operation] : postPathMap) operation = keyed(std::move(operation));
  headPathMap["/shutdown"] = &DownloadHandler::_handleForbiddenHead;
  postPathMap["/shutdown"] = [this](DownloadHandler&, const Json& body) { handleShutdown(body); };
}

bool DownloadByUploadHandler::fromService() const {
  const auto presented =
      const_cast<DownloadByUploadHandler*>(this)->request().header(PULL_KEY_HEADER);
  const std::string& expected = upload_.announcement_.pullKey;
  return presented && !expected.empty() && presented->size() == expected.size() &&
         CRYPTO_memcmp(presented->data(), expected.data(), expected.size()) == 0;
}

void DownloadByUploadHandler::_handleStartDownloadActions(std::uint64_t /*size*/) {
  if (!fromService()) {
    // Only the service fetches a pull upload; a visitor of the link gets 403.
    throw PermissionDeniedError("Only the service fetches an item being uploaded");
  }
  std::string line(1, '[');
  line += server::localTimeText(std::chrono::system_clock::now());
  line += "] Uploading to server";
  server().print(line);
}

void DownloadByUploadHandler::_handlePostDownloadActions(std::uint64_t size) {
  if (!fromService()) return;
  // A resumed fetch answers ranges; only the answer that reaches the item's end finishes it.
  if (const auto& range = request().range; range && range->last && *range->last + 1 < size) {
    return;
  }
  const auto& announced = upload_.announcement_;
  // The item's size, not the bytes of this answer: after a resume the last answer carries only
  // the rest of the item.
  const Json reply =
      upload_.end(server().uid(), size, announced.fileName, announced.retentionPeriod);
  std::optional<std::string> link;
  std::optional<std::string> failure;
  if (reply.is_object() && reply.value("success", false) == true) {
    link = textOr(reply, "link", "");
    if (link->empty()) link.reset();
  } else {
    failure = textOr(reply, "message", "No response");
  }
  util::flushPrint(
      "Finish uploading, please still wait a moment because the Quillbeam server is processing "
      "your file.\n");
  const bool ready = !failure && upload_._waitForServerReady(server().uid(), announced.fileName,
                                                             announced.fileSize);
  if (ready && link) {
    util::flushPrint("Server verification completed successfully!");
    upload_.recordOutcome(true, link, std::nullopt);
  } else {
    util::flushPrint("Server verification failed.");
    upload_.recordOutcome(false, std::nullopt, failure.value_or("Server verification failed"));
  }
  shutdownAtOnce();
}

void DownloadByUploadHandler::_handleDownloadExceptionActions(std::exception_ptr error) {
  if (!fromService() || !isConnectionFailure(error)) {
    DownloadHandler::_handleDownloadExceptionActions(error);
    return;
  }
  // The service resumes a broken fetch with a range request; the share keeps running for it.
  // When the service gives up it says so through /shutdown.
  server().print("\nThe server's fetch was interrupted; waiting for it to resume.\n");
  logger()->info("Fetch by the service interrupted");
}

void DownloadByUploadHandler::handleShutdown(const Json& body) {
  if (!fromService()) {
    sendEmpty(403);
    return;
  }
  try {
    sendResponse(200);
    endHeaders();
    writeBody(std::string_view(R"({"success": true})"));
  } catch (const std::exception& error) {
    logger()->error("Error handling shutdown request: {}", error.what());
    util::flushPrint(fmt::format("Error handling shutdown request: {}", error.what()));
    shutdownAtOnce();
    return;
  }
  if (body.is_object() && body.contains("message")) {
    const std::string message =
        body["message"].is_string() ? body["message"].get<std::string>() : body["message"].dump();
    util::sendException(logger(), message);
    server().setError();
    util::flushPrint("Server error reported: " + message);
    // The service gave up on this upload: nothing more will fetch it.
    upload_.recordOutcome(false, std::nullopt, message);
    shutdownAtOnce();
  }
}

void DownloadByUploadHandler::shutdownAtOnce() {
  // A connection thread may stop the server: shutdown waits only for the accept loop to end.
  server().shutdown();
}

}  // namespace qbm::addons::upload
