/*
 * Uploads an item by pushing it in chunks. The plan comes from the service's announcement reply
 * or, when resuming, from a saved resume state. `resume()` must run first for a resumed upload: it
 * loads the state, parks the tracker in `resumeTracker_` and returns a reply with mode "resume",
 * which `run` then takes over. `run` plans the upload, persists or reuses the tracker and any
 * encryption keys, and drives the chunk pipeline. It then checks the completed count against the
 * plan, commits the receipts, finishes and waits for the server. `execute` turns ordinary
 * exceptions into failed results.
 */
#include "addons/upload/PushUpload.h"

#include <fmt/format.h>

#include <algorithm>

#include "addons/api/UploadAPIHandler.h"
#include "addons/upload/PullUpload.h"
#include "addons/upload/PushPipeline.h"
#include "e2ee/E2EEUploadHelper.h"
#include "e2ee/UploadStreamEncryptor.h"
#include "kernel/Environment.h"
#include "kernel/Errors.h"
#include "kernel/Integer.h"
#include "kernel/Logging.h"
#include "util/Console.h"

namespace qbm::addons::upload {

using Json = nlohmann::json;

// An unset or empty variable gives none. Text such as "0", "-5" or "4k" throws rather than falling
// back to the size table.
std::optional<std::uint64_t> configuredChunkSize() {
  const auto text = kernel::envNonEmpty("UPLOAD_CHUNK_SIZE");
  if (!text) return std::nullopt;
  const auto value = kernel::parseInteger<std::int64_t>(*text);
  // A configured size is used unclamped by `planPushUpload`, so a zero would divide by zero in the
  // chunk count there.
  if (!value || *value <= 0) {
    throw UploadOperationalException(
        fmt::format("UPLOAD_CHUNK_SIZE must be a whole number of bytes above 0, not '{}'", *text),
        "Please correct or remove UPLOAD_CHUNK_SIZE.");
  }
  return static_cast<std::uint64_t>(*value);
}

// The chunk size is settled first because the chunk count is derived from it and the reply's count
// and endpoints are only checked against that derived count. For example, 10 bytes in chunks of 4
// give 3 chunks, so the reply must say 3 and list 3 endpoints.
PushPlan planPushUpload(const Json& reply, std::uint64_t size,
                        std::optional<std::uint64_t> configured,
                        const PushSettings& settings) {
  auto refuse = [](const std::string& why) {
    return UploadOperationalException("The service's upload plan cannot be used: " + why);
  };
  PushPlan plan;
  std::optional<std::uint64_t> offered;
  if (reply.contains("chunkSize") && !reply["chunkSize"].is_null()) {
    // The signed read comes first so a negative value is refused instead of wrapping when read as
    // unsigned.
    if (!reply["chunkSize"].is_number_integer() || reply["chunkSize"].get<std::int64_t>() <= 0) {
      throw refuse("chunkSize is not a whole number above 0");
    }
    offered = reply["chunkSize"].get<std::uint64_t>();
  }
  if (configured) {
    plan.chunkSize = *configured;
  } else if (offered) {
    // An offer above `maxChunkSize()` is lowered to it, and one below `minChunkSize()` is raised
    // to it.
    plan.chunkSize = std::clamp(*offered, settings.minChunkSize(), settings.maxChunkSize());
  } else {
    plan.chunkSize = calculateOptimalChunkSize(size, settings);
  }
  // Ceiling division. 10 bytes in chunks of 4 is (10 + 3) / 4 = 3. An empty item still takes one
  // chunk.
  plan.totalChunks = size == 0 ? 1 : (size + plan.chunkSize - 1) / plan.chunkSize;
  // The reply's count is never adopted; it must equal the computed one. An absent or null value
  // skips the check.
  if (reply.contains("totalChunks") && !reply["totalChunks"].is_null()) {
    if (!reply["totalChunks"].is_number_integer() || reply["totalChunks"].get<std::int64_t>() < 0 ||
        reply["totalChunks"].get<std::uint64_t>() != plan.totalChunks) {
      throw refuse(fmt::format("totalChunks {} does not match {} chunks of {} bytes for {} bytes",
                               reply["totalChunks"].dump(), plan.totalChunks, plan.chunkSize,
                               size));
    }
  }
  // A list must name one non-empty endpoint per chunk. Without a list, a single "endpoint" text
  // (or "upload") is repeated for every chunk.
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
  // An absent or non-text method keeps "POST"; any other text than POST or PUT refuses the whole
  // plan.
  if (reply.contains("method") && reply["method"].is_string()) {
    plan.method = reply["method"].get<std::string>();
    if (plan.method != "POST" && plan.method != "PUT") throw refuse("method is not POST or PUT");
  }
  // Without a text "commit", the plan has no commit endpoint and `run` skips the commit step.
  if (reply.contains("commit") && reply["commit"].is_string()) {
    plan.commitEndpoint = reply["commit"].get<std::string>();
  }
  return plan;
}

PushUpload::PushUpload(std::string serialNumber, bool e2eeEnabled, UploadHandlers handlers)
    : BaseUpload(std::move(serialNumber), e2eeEnabled, std::move(handlers)) {}

namespace {

kernel::Logger logger() { return kernel::getLogger("Upload"); }

// Only the message is set; the other fields keep their defaults.
UploadResult failedResult(const std::string& message) {
  UploadResult result;
  result.message = message;
  return result;
}

// Absent, non-text and empty members all answer none, so callers treat an empty uid or name as
// missing.
std::optional<std::string> textMember(const Json& object, const char* name) {
  if (object.contains(name) && object[name].is_string() && !object[name].get<std::string>().empty()) {
    return object[name].get<std::string>();
  }
  return std::nullopt;
}

// A reply that is not an object counts as a failure. Also used as the predicate when counting
// chunk answers.
bool succeeded(const Json& reply) {
  return reply.is_object() && reply.contains("success") && reply["success"] == true;
}

// The plan a resume state describes; a state whose geometry does not add up is refused.
PushPlan planFromResumeState(const Json& response, std::uint64_t size, const std::string& path) {
  const auto corrupted = [&](const std::string& why) {
    return ResumeValidationError("corrupted resume state file: " + why, path);
  };
  PushPlan plan;
  // A zero chunk size is refused here because the expected count below divides by it.
  if (!response.contains("chunkSize") || !response["chunkSize"].is_number_unsigned() ||
      response["chunkSize"].get<std::uint64_t>() == 0 || !response.contains("totalChunks") ||
      !response["totalChunks"].is_number_unsigned()) {
    throw corrupted("no chunk geometry");
  }
  plan.chunkSize = response["chunkSize"].get<std::uint64_t>();
  plan.totalChunks = response["totalChunks"].get<std::uint64_t>();
  // The same formula as `planPushUpload`, so a state saved for another size is refused. For
  // example, 3 chunks of 4 bytes saved for 10 bytes no longer fit a file that is now 13 bytes,
  // which needs 4 chunks.
  const std::uint64_t expected = size == 0 ? 1 : (size + plan.chunkSize - 1) / plan.chunkSize;
  if (plan.totalChunks != expected) throw corrupted("the chunk count does not match the size");
  // A missing key becomes null, which fails the array check below.
  const Json& endpoints = response.contains("uploadEndpoints") ? response["uploadEndpoints"] : Json();
  if (!endpoints.is_array() || endpoints.size() != plan.totalChunks) {
    throw corrupted("one upload endpoint per chunk is needed");
  }
  for (const auto& endpoint : endpoints) {
    if (!endpoint.is_string() || endpoint.get<std::string>().empty()) {
      throw corrupted("an upload endpoint is not a text");
    }
    plan.endpoints.push_back(endpoint.get<std::string>());
  }
  plan.method = response.value("uploadMethod", std::string("POST"));
  if (plan.method != "POST" && plan.method != "PUT") throw corrupted("unknown upload method");
  if (const auto commit = textMember(response, "commitEndpoint")) plan.commitEndpoint = *commit;
  return plan;
}

}  // namespace

// Builds and owns a reader when none is given. It then checks, in order, that a state exists, that
// the reader supports resuming and that the retention matches. It answers with a reply shaped like
// an announcement for `run`.
Json PushUpload::resume(const std::string& filePath, const std::string& requestedRetention,
                        reader::SourceReader* reader) {
  if (reader == nullptr) {
    ownReader_ = reader::SourceReader::build(filePath);
    reader = ownReader_.get();
  }
  reader_ = reader;
  // No reader is attached: the state keeps the fingerprint taken when the upload started, so a
  // change made while chunks were being sent is still noticed by a later resume.
  auto tracker = std::make_unique<ResumeTracker>(filePath, reader->size().value_or(0));
  if (!tracker->load()) {
    throw ResumeValidationError("No resume state found for this file: " + filePath, filePath);
  }
  if (!reader->supportsUploadResume()) throw ResumeNotSupportedError(strategyName());
  const std::string stored = tracker->data.value("t", std::string());
  // An empty requested retention accepts the stored one.
  if (!requestedRetention.empty() && requestedRetention != stored) {
    throw UploadParameterMismatchError("retention period", stored, requestedRetention);
  }
  util::flushPrint(fmt::format("Resuming upload: {}/{} chunks already completed",
                               tracker->getCompletedCount(), tracker->getTotalChunks()));
  const auto& d = tracker->data;
  // Geometry fields missing from the state become null here, so `planFromResumeState` refuses them
  // later instead of this method.
  Json reply = {{"success", true},
                {"mode", "resume"},
                {"uid", d.value("uid", std::string())},
                {"retentionPeriod", stored},
                {"fileName", reader->contentName()},
                {"fileSize", reader->size().value_or(0)},
                {"chunkSize", d.contains("chunkSize") ? Json(d["chunkSize"]) : Json()},
                {"totalChunks", d.contains("totalChunks") ? Json(d["totalChunks"]) : Json()},
                {"commitEndpoint", d.contains("commitEndpoint") ? Json(d["commitEndpoint"]) : Json()},
                {"uploadEndpoints", d.contains("uploadEndpoints") ? Json(d["uploadEndpoints"]) : Json()},
                {"serverContext", d.contains("serverContext") ? Json(d["serverContext"]) : Json()},
                {"uploadMethod", d.value("uploadMethod", std::string("POST"))},
                {"resumeTracker", true}};
  // The tracker is handed over only after every check passed; `run` moves it out again.
  resumeTracker_ = std::move(tracker);
  return reply;
}

// Pause, resume-state and interrupt errors are rethrown for the caller. Every other exception
// becomes a failed result. The specific handlers must stay above `std::exception`, or those errors
// would be swallowed as failures.
UploadResult PushUpload::execute(const Json& response, const std::string& filePath,
                                 std::optional<std::int64_t> pausePercentage) {
  try {
    return run(response, filePath, pausePercentage);
  } catch (const PauseUploadError&) {
    throw;
  } catch (const ResumeValidationError&) {
    throw;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& error) {
    logger()->error("Push upload failed: {}", error.what());
    return failedResult(error.what());
  }
}

UploadResult PushUpload::run(const Json& response, const std::string& filePath,
                             std::optional<std::int64_t> pausePercentage) {
  if (!response.is_object() || !succeeded(response)) {
    return failedResult(textMember(response, "message").value_or("Unknown error"));
  }
  const auto uid = textMember(response, "uid");
  const auto retention = textMember(response, "retentionPeriod");
  const auto fileName = textMember(response, "fileName");
  const std::uint64_t fileSize =
      response.contains("fileSize") && response["fileSize"].is_number_unsigned()
          ? response["fileSize"].get<std::uint64_t>()
          : 0;
  // A size of 0 is refused here, so `run` never plans an empty item.
  if (!uid || !retention || !fileName || fileSize == 0) {
    return failedResult("Missing required upload parameters");
  }
  // `resume()` may already have set the reader; otherwise one is built and owned here.
  if (reader_ == nullptr) {
    ownReader_ = reader::SourceReader::build(filePath);
    reader_ = ownReader_.get();
  }
  const bool resumed = response.value("mode", std::string()) == "resume";
  std::unique_ptr<ResumeTracker> tracker;
  PushPlan plan;
  bool encrypting = e2eeEnabled_;
  if (resumed) {
    // Both the parked tracker and the reply's marker are required.
    if (!resumeTracker_ || !response.contains("resumeTracker")) {
      return failedResult("Resume tracker not found in response");
    }
    tracker = std::move(resumeTracker_);
    plan = planFromResumeState(response, fileSize, filePath);
    if (const auto context = textMember(response, "serverContext")) {
      takeContext({{"context", *context}});
    }
    // The state's keys decide encryption: keys present turn encryption on even without the flag.
    // Without keys, the flag is refused, since an unencrypted upload cannot continue encrypted.
    const bool hadKeys = tracker->data.contains("contentKey") && tracker->data.contains("nonceBase");
    if (hadKeys) {
      if (!e2eeEnabled_) logger()->info("The upload being resumed is encrypted; encrypting it");
      encrypting = true;
      e2eeEnabled_ = true;
    } else if (e2eeEnabled_) {
      throw ResumeValidationError(
          "original upload was not encrypted. Resume without --e2ee flag to continue the "
          "unencrypted upload",
          filePath);
    }
  } else {
    // `configuredChunkSize` may throw; `execute` reports that as a failed result.
    plan = planPushUpload(response, fileSize, configuredChunkSize(), settings_);
    // Created for every push, also when the service named no chunk size: the plan is fixed from
    // here on, so a pause or a break can always be resumed.
    tracker = std::make_unique<ResumeTracker>(ResumeTracker::create(
        *uid, *retention, filePath, fileSize, plan.chunkSize, plan.totalChunks,
        plan.commitEndpoint, plan.endpoints, plan.method, serverContext()));
    if (const auto hash = reader_->getMetadataHash()) tracker->data["metadataHash"] = *hash;
    // The state is on disk before any chunk is sent.
    tracker->save();
  }

  util::flushPrint(uploadMessages(fileSize).first);
  util::flushPrint("");

  std::optional<e2ee::UploadStreamEncryptor> encryptor;
  std::string contentKeyText;
  if (encrypting) {
    auto& d = tracker->data;
    // A resumed encrypted upload reuses its stored key and nonce base. A fresh one generates them.
    if (d.contains("contentKey") && d.contains("nonceBase")) {
      contentKeyText = d["contentKey"].get<std::string>();
    } else {
      const e2ee::UploadKeys keys = e2ee::E2EEUploadHelper::generateKeys();
      contentKeyText = e2ee::base64Encode(keys.contentKey);
      d["contentKey"] = contentKeyText;
      d["nonceBase"] = e2ee::base64Encode(keys.nonceBase);
      tracker->save();  // the keys are on disk before the first chunk leaves
    }
    // The decoded key copy is wiped once the encryptor holds it. The text form is kept because it
    // is printed after success.
    e2ee::Bytes key = e2ee::base64Decode(contentKeyText);
    const e2ee::Bytes nonceBase = e2ee::base64Decode(d["nonceBase"].get<std::string>());
    encryptor.emplace(key, nonceBase, *fileName, fileSize, plan.chunkSize);
    e2ee::wipe(key);
    // Tags saved for chunks sent in earlier attempts are handed back, so the commit's tag list and
    // commitment cover every chunk.
    if (d.contains("e2eeTags") && d["e2eeTags"].is_array()) {
      std::vector<e2ee::TagEntry> tags;
      for (const auto& entry : d["e2eeTags"]) {
        tags.push_back({entry.at("chunkIndex").get<std::uint64_t>(),
                        entry.at("tag").get<std::string>()});
      }
      encryptor->setTags(std::move(tags));
    }
  }

  // A transport set with `setTransport` is used as is. Otherwise a new handler gets the
  // environment's stall settings with the push settings' stall timeout and speed threshold.
  std::shared_ptr<settings::APIHandler> transport = transport_;
  if (!transport) {
    api::StallTransportSettings stall = api::StallTransportSettings::fromEnvironment();
    stall.minStallTimeoutSeconds = settings_.minStallTimeoutSeconds;
    stall.stallSpeedThresholdMBps = settings_.stallSpeedThresholdMBps;
    transport = std::make_shared<api::UploadAPIHandler>(plan.chunkSize, std::nullopt,
                                                        std::string(), stall);
  }

  // The tracker and encryptor are passed as raw pointers; they live in this frame while the
  // pipeline runs.
  PushJob job;
  job.reader = reader_;
  job.uid = *uid;
  job.retention = *retention;
  job.serialNumber = serialNumber_;
  job.fileName = *fileName;
  job.fileSize = fileSize;
  job.chunkSize = plan.chunkSize;
  job.totalChunks = plan.totalChunks;
  job.endpoints = plan.endpoints;
  job.method = plan.method;
  job.pausePercentage = pausePercentage;
  job.tracker = tracker.get();
  job.encryptor = encryptor ? &*encryptor : nullptr;
  job.transport = transport;
  job.context = [this] { return serverContext(); };
  job.takeContext = [this](const Json& reply) { takeContext(reply); };
  job.retryWait = retryWait_;
  job.memory = memory_;
  const PipelineOutcome outcome = runPushPipeline(job, settings_);

  if (outcome.status == UploadStatus::CANCELLED_BY_CHUNK_FAILURE) {
    util::flushPrint("");
    util::flushPrint("Upload was cancelled due to chunk failure!");
    return failedResult("Upload cancelled due to chunk failure");
  }
  // The plan's count, never the number of answers that came back: a chunk that was never sent
  // must not let the item look complete.
  const std::uint64_t expected = plan.totalChunks;
  const std::uint64_t done = tracker->getCompletedCount();
  // The tracker's count includes chunks finished in earlier attempts. The failure message uses it
  // for a resumed run, because `outcome.results` holds only this attempt's answers.
  if (done != expected || expected == 0) {
    const auto successful = static_cast<std::uint64_t>(
        std::count_if(outcome.results.begin(), outcome.results.end(), succeeded));
    return failedResult(fmt::format("Upload failed: {}/{} chunks successful",
                                    resumed ? done : successful, expected));
  }

  util::flushPrint("");
  util::flushPrint(stampedLine("All chunks uploaded successfully, waiting for server verification..."));
  // The receipts come from the tracker, so those of earlier attempts are included.
  if (plan.commitEndpoint) {
    const auto receipts = tracker->getUploadResponses();
    nlohmann::ordered_json body;
    body["t"] = *retention;
    body["uid"] = *uid;
    body["size"] = fileSize;
    body["serialNumber"] = serialNumber_;
    body["filename"] = *fileName;
    body["uploadResponses"] = receipts;
    if (const auto context = serverContext()) body["context"] = *context;
    if (encryptor) {
      nlohmann::ordered_json tags = nlohmann::ordered_json::array();
      for (const auto& entry : encryptor->tags()) {
        tags.push_back({{"chunkIndex", entry.chunkIndex}, {"tag", entry.tag}});
      }
      nlohmann::ordered_json e2ee;
      e2ee["tags"] = std::move(tags);
      e2ee["nonceBase"] = encryptor->getNonceBaseBase64();
      e2ee["commitment"] = encryptor->buildCommitment();
      e2ee["chunkSize"] = plan.chunkSize;
      e2ee["filesize"] = fileSize;
      e2ee["filename"] = *fileName;
      body["e2ee"] = std::move(e2ee);
    }
    // `commit` does not throw; a failure arrives as a reply without success true.
    const Json reply = commit(*plan.commitEndpoint, body);
    if (!succeeded(reply)) {
      return failedResult("Commit failed: " + textMember(reply, "message").value_or("Unknown error"));
    }
  }
  const Json finished = end(*uid, fileSize, *fileName, *retention, {{"totalChunks", expected}});
  const auto link = textMember(finished, "link");
  if (!link) return failedResult("No upload link received from server");
  // The encryption key is printed only after the server has verified the item.
  if (!_waitForServerReady(*uid, *fileName, fileSize)) {
    return failedResult("Server verification failed");
  }
  if (encryptor) {
    if (resumed) util::flushPrint(e2ee::E2EEUploadHelper::formatResumeComplete());
    util::flushPrint(e2ee::E2EEUploadHelper::formatKeyWarning());
    util::flushPrint(e2ee::E2EEUploadHelper::formatEncryptionKey(contentKeyText));
  }
  // The state is removed only here, so any earlier failure leaves it, keys included, for a later
  // resume.
  tracker->cleanup();
  UploadResult result;
  result.success = true;
  result.link = *link;
  return result;
}

// Uses the injected transport when set, else a default handler. The POST goes through
// `_retryApiCall` with the commit timeout as read timeout. The reply may update the server
// context.
Json PushUpload::commit(const std::string& endpoint, const nlohmann::ordered_json& body) {
  try {
    std::shared_ptr<settings::APIHandler> transport = transport_;
    if (!transport) transport = std::make_shared<api::UploadAPIHandler>();
    const Json reply = _retryApiCall([&] {
      settings::RequestOptions options;
      options.ns = "";
      options.json = body;
      options.readTimeout = std::chrono::seconds(settings_.commitTimeout);
      return transport->post(endpoint, options);
    });
    takeContext(reply);
    return reply;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const std::exception& error) {
    logger()->error("Upload commit failed: {}", error.what());
    // Any failure after retries becomes a reply with success false and the error text.
    return {{"success", false}, {"message", error.what()}};
  }
}

std::unique_ptr<BaseUpload> PushUpload::createFallbackStrategy() const {
  // Carries the current `e2eeEnabled_`, which `run` may have switched on for an encrypted resume.
  return std::make_unique<PullUpload>(serialNumber_, e2eeEnabled_, handlers_);
}

}  // namespace qbm::addons::upload
