/*
 * Runs one attempt of an upload strategy and turns every outcome into an UploadAttempt that the
 * share flow branches on. doUpload tells the service about a new upload, or resumes one. Only a
 * reply whose "success" is true goes on to the strategy's execute; any other reply is reported and
 * yields an empty attempt. A pause aborts with status 0, the other upload errors abort with 1
 * after a report, and a user interrupt passes through. attemptMessage gives the caller the text
 * for its failure line.
 */
#include "app/UploadFlow.h"

#include <fmt/format.h>

#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "util/Console.h"
#include "util/ErrorReport.h"

namespace qbm::app {

using namespace addons::upload;

namespace {

// The prefix for service-side and unexpected failures; the plain reports below pass an empty
// prefix.
constexpr std::string_view kServerPrefix = "Server temporarily cannot process this file";

kernel::Logger logger() { return kernel::getLogger("Core"); }

UploadAbortResult abortWith(int exitCode) {
  UploadAbortResult result;
  result.exitCode = exitCode;
  return result;
}

// Reports `text` and the optional action with no prefix, then aborts with status 1.
UploadAbortResult reportPlain(const std::string& text,
                              std::optional<std::string> action = std::nullopt) {
  util::sendException(logger(), text, std::move(action), "");
  return abortWith(1);
}

}  // namespace

UploadAttempt doUpload(BaseUpload& uploadMethod, const cli::Arguments& args, const std::string& uid,
                       const std::optional<std::string>& link) {
  const std::string path = args.file.value_or("");
  const std::string retention = args.upload.value_or("");
  try {
    // A resume sends neither uid nor link. A new upload passes the tunnel link only to a strategy
    // that needs the server, so push strategies never get one.
    const nlohmann::json reply =
        args.resume
            ? uploadMethod.resume(path, retention, nullptr)
            : uploadMethod.tell(uid, path, retention,
                                uploadMethod.requireServer() ? link : std::nullopt, nullptr);
    // value() answers false when the key is missing, so a reply without "success" counts as a
    // failure.
    if (reply.is_object() && reply.value("success", false) == true) {
      return uploadMethod.execute(reply, path, args.pause);
    }
    const std::string message =
        reply.is_object() && reply.contains("message") && reply["message"].is_string()
            ? reply["message"].get<std::string>()
            : std::string("Unknown error");
    util::sendException(logger(), message, std::nullopt, kServerPrefix);
    // Neither a result nor an abort. attemptMessage then answers its fallback, and runUploadLoop
    // may switch to the fallback strategy.
    return std::monostate{};
  } catch (const PauseUploadError& e) {
    util::flushPrint(e.what());
    util::flushPrint("Use --resume to continue upload");
    return abortWith(0);
  } catch (const ResumeNotSupportedError&) {
    return reportPlain(
        "Resume is only available for direct upload mode (without external tunnels).\nPlease "
        "restart the upload without --resume to upload the file normally.");
  } catch (const PauseNotSupportedError&) {
    return reportPlain(
        "Pause functionality is only available for direct upload mode (without external "
        "tunnels).\nPlease restart the upload without --pause to upload the file normally.");
  } catch (const E2EENotSupportedError&) {
    return reportPlain(
        "End-to-end encryption is only available for direct upload mode (without external "
        "tunnels).\nPlease restart the upload without --e2ee to upload the file normally.");
  } catch (const UploadParameterMismatchError& e) {
    return reportPlain(fmt::format(
        "Cannot resume: {} mismatch.\nOriginal upload used \"{}\" but \"{}\" was requested.\n"
        "Please use the same parameters as the original upload.",
        e.parameter(), e.originalValue(), e.requestedValue()));
  } catch (const ResumeValidationError& e) {
    return reportPlain(e.what(), e.action());
  } catch (const UserInterrupt&) {
    // Passed on so that processFileSharing prints the exit line and answers 0.
    throw;
  } catch (const std::exception& e) {
    util::sendException(logger(), e.what(), std::nullopt, kServerPrefix);
    return abortWith(1);
  }
}

// Only an UploadResult that carries a message yields it. An abort, an empty attempt or a result
// without a message gives `fallback`.
std::string attemptMessage(const UploadAttempt& attempt, const std::string& fallback) {
  if (const auto* result = std::get_if<UploadResult>(&attempt); result && result->message) {
    return *result->message;
  }
  return fallback;
}

}  // namespace qbm::app
