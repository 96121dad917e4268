#include "addons/upload/PushUpload.h"

#include <fmt/format.h>

#include <algorithm>

#include "addons/upload/PullUpload.h"
#include "kernel/Environment.h"
#include "kernel/Integer.h"

namespace qbm::addons::upload {

using Json = nlohmann::json;

std::optional<std::uint64_t> configuredChunkSize() {
  const auto text = kernel::envNonEmpty("UPLOAD_CHUNK_SIZE");
  if (!text) return std::nullopt;
  const auto value = kernel::parseInteger<std::int64_t>(*text);
  if (!value || *value <= 0) {
    throw UploadOperationalException(
        fmt::format("UPLOAD_CHUNK_SIZE must be a whole number of bytes above 0, not '{}'", *text),
        "Please correct or remove UPLOAD_CHUNK_SIZE.");
  }
  return static_cast<std::uint64_t>(*value);
}

PushPlan planPushUpload(const Json& reply, std::uint64_t size,
                        std::optional<std::uint64_t> configured) {
  auto refuse = [](const std::string& why) {
    return UploadOperationalException("The service's upload plan cannot be used: " + why);
  };
  PushPlan plan;
  std::optional<std::uint64_t> offered;
  if (reply.contains("chunkSize") && !reply["chunkSize"].is_null()) {
    if (!reply["chunkSize"].is_number_integer() || reply["chunkSize"].get<std::int64_t>() <= 0) {
      throw refuse("chunkSize is not a whole number above 0");
    }
    offered = reply["chunkSize"].get<std::uint64_t>();
  }
  if (configured) {
    plan.chunkSize = *configured;
  } else if (offered) {
    plan.chunkSize = std::clamp(*offered, MIN_CHUNK_SIZE, MAX_CHUNK_SIZE);
  } else {
    plan.chunkSize = DEFAULT_CHUNK_SIZE;
  }
  plan.totalChunks = size == 0 ? 1 : (size + plan.chunkSize - 1) / plan.chunkSize;
  if (reply.contains("totalChunks") && !reply["totalChunks"].is_null()) {
    if (!reply["totalChunks"].is_number_integer() || reply["totalChunks"].get<std::int64_t>() < 0 ||
        reply["totalChunks"].get<std::uint64_t>() != plan.totalChunks) {
      throw refuse(fmt::format("totalChunks {} does not match {} chunks of {} bytes for {} bytes",
                               reply["totalChunks"].dump(), plan.totalChunks, plan.chunkSize,
                               size));
    }
  }
  if (reply.contains("endpoints") && !reply["endpoints"].is_null()) {
    const Json& endpoints = reply["endpoints"];
    if (!endpoints.is_array() || endpoints.size() != plan.totalChunks) {
      throw refuse(fmt::format("{} endpoints for {} chunks",
                               endpoints.is_array() ? endpoints.size() : 0, plan.totalChunks));
    }
    for (const auto& endpoint : endpoints) {
      if (!endpoint.is_string() || endpoint.get<std::string>().empty()) {
        throw refuse("an endpoint is not a text");
      }
      plan.endpoints.push_back(endpoint.get<std::string>());
    }
  } else {
    const std::string one = reply.contains("endpoint") && reply["endpoint"].is_string()
                                ? reply["endpoint"].get<std::string>()
                                : std::string("upload");
    plan.endpoints.assign(plan.totalChunks, one);
  }
  if (reply.contains("method") && reply["method"].is_string()) {
    plan.method = reply["method"].get<std::string>();
    if (plan.method != "POST" && plan.method != "PUT") throw refuse("method is not POST or PUT");
  }
  if (reply.contains("commit") && reply["commit"].is_string()) {
    plan.commitEndpoint = reply["commit"].get<std::string>();
  }
  return plan;
}

PushUpload::PushUpload(std::string serialNumber, bool e2eeEnabled, UploadHandlers handlers)
    : BaseUpload(std::move(serialNumber), e2eeEnabled, std::move(handlers)) {}

UploadResult PushUpload::execute(const Json& response, const std::string& /*filePath*/,
                                 std::optional<std::int64_t> /*pausePercentage*/) {
  UploadResult result;
  if (!response.is_object() || response.value("success", false) != true) {
    result.message =
        response.is_object() && response.contains("message") && response["message"].is_string()
            ? response["message"].get<std::string>()
            : std::string("Unknown error");
    return result;
  }
  const std::uint64_t size = reader_ != nullptr ? reader_->size().value_or(0) : 0;
  planPushUpload(response, size);  // a plan that cannot be used fails before any byte is sent
  result.message = "Push uploads are not available in this version";
  return result;
}

std::unique_ptr<BaseUpload> PushUpload::createFallbackStrategy() const {
  return std::make_unique<PullUpload>(serialNumber_, e2eeEnabled_, handlers_);
}

}  // namespace qbm::addons::upload
