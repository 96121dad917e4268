/*
 * Implements the half of an upload strategy that every strategy shares: announcing the upload
 * through the device client, finishing it with retries and backoff, polling the plain client until
 * the service verifies the item, and printing the resulting link. The service's "context" token
 * runs through these calls: a reply may replace it, the announcement clears it when it is absent,
 * and the finish and verification requests send it back. Free helpers read the link's until= time
 * and its settings address, and pick the push or pull strategy. Every wait between attempts goes
 * through sleep_, so it can be replaced.
 */
#include "addons/upload/BaseUpload.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <thread>

#include "addons/features/AccountFeatureManager.h"
#include "addons/upload/PullUpload.h"
#include "addons/upload/PushUpload.h"
#include "kernel/Environment.h"
#include "kernel/Errors.h"
#include "kernel/Integer.h"
#include "kernel/Logging.h"
#include "net/HttpClient.h"
#include "settings/SettingsGetter.h"
#include "util/Clipboard.h"
#include "util/Console.h"

namespace qbm::addons::upload {

using Json = nlohmann::json;

namespace {

kernel::Logger logger() { return kernel::getLogger("Upload"); }

// The announcement waits at most this long for the service (it used to wait forever).
constexpr auto kAnnounceTimeout = std::chrono::seconds(60);
// This is the read timeout of each finish request, not of the whole finish. With the default retry
// settings, a finish can take up to 4 × 300 s plus 1 + 2 + 4 s of waits.
constexpr auto kEndTimeout = std::chrono::seconds(300);

// Only a string "message" counts, so {"message": 5}, a non-object reply or a missing key all yield
// the fallback.
std::string messageOf(const Json& reply, const char* fallback) {
  if (reply.is_object() && reply.contains("message") && reply["message"].is_string()) {
    return reply["message"].get<std::string>();
  }
  return fallback;
}

}  // namespace

UploadHandlers accountUploadHandlers() {
  auto& settingsObject = settings::SettingsGetter::getInstance();
  auto* account =
      dynamic_cast<features::AccountFeatureManager*>(&settingsObject.getFeatureManager());
  // The settings' feature manager must be the account manager; any other kind means nobody is
  // logged in.
  if (account == nullptr) throw QbmError(features::LOGIN_REQUIRED);
  UploadHandlers handlers;
  handlers.device = account->getDeviceAPIHandler();
  // The returned pointer is adopted by a new shared_ptr, which deletes it when the last copy of
  // the handlers is gone.
  handlers.api = std::shared_ptr<settings::APIHandler>(settingsObject.getAPIHandler("default"));
  return handlers;
}

std::chrono::milliseconds serverReadyWait() {
  const double seconds = kernel::envOr("UPLOAD_DEFAULT_SERVER_READY_WAIT", 3.0);
  // A negative value falls back to 3 s. Fractions are truncated to whole milliseconds, so 1.5
  // gives 1500 ms and 0.0004 gives 0 ms.
  return std::chrono::milliseconds(
      static_cast<std::int64_t>((seconds >= 0 ? seconds : 3.0) * 1000));
}

BaseUpload::BaseUpload(std::string serialNumber, bool e2eeEnabled, UploadHandlers handlers)
    : serialNumber_(std::move(serialNumber)),
      e2eeEnabled_(e2eeEnabled),
      handlers_(std::move(handlers)),
      sleep_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

std::optional<std::string> BaseUpload::serverContext() const {
  std::lock_guard lock(contextMutex_);
  return serverContext_;
}

// A null "context" counts as absent. A non-string context is kept as its JSON text, so {"a":1} is
// stored as "{\"a\":1}".
void BaseUpload::takeContext(const Json& reply, bool always) {
  std::lock_guard lock(contextMutex_);
  if (reply.is_object() && reply.contains("context") && !reply["context"].is_null()) {
    serverContext_ = reply["context"].is_string() ? reply["context"].get<std::string>()
                                                  : reply["context"].dump();
  } else if (always) {
    serverContext_.reset();
  }
}

Json BaseUpload::tell(const std::string& uid, const std::string& filePath, const std::string& t,
                      const std::optional<std::string>& link, reader::SourceReader* reader,
                      const Json& extraFields) {
  try {
    if (reader == nullptr) {
      // The reader built here is owned by ownReader_, so reader_ stays valid for the strategy's
      // lifetime instead of dangling after this call.
      ownReader_ = reader::SourceReader::build(filePath);
      reader = ownReader_.get();
    }
    reader_ = reader;
    settings::RequestOptions options;
    // A reader without a known size announces 0. The e2ee flag is sent as the text "True" or
    // "False", not as a boolean.
    options.params = {{"t", t},
                      {"uid", uid},
                      {"size", reader->size().value_or(0)},
                      {"serialNumber", serialNumber_},
                      {"filename", reader->contentName()},
                      {"e2ee", e2eeEnabled_ ? "True" : "False"}};
    if (link) options.params["link"] = *link;
    options.params["mode"] = mode();
    // Extra fields are applied last, so they override any standard parameter of the same name,
    // including "mode" and "link".
    for (const auto& [key, value] : extraFields.items()) options.params[key] = value;
    options.readTimeout = kAnnounceTimeout;
    // The announcement makes a single attempt; only the finish goes through _retryApiCall.
    const Json reply = handlers_.device->get("upload", options);
    // always=true makes a context left over from an earlier attempt vanish unless this reply
    // brings a new one.
    takeContext(reply, /*always=*/true);
    return reply;
  } catch (const std::exception& error) {
    logger()->error("Upload announcement failed: {}", error.what());
    return {{"success", false}, {"message", error.what()}};
  }
}

Json BaseUpload::resume(const std::string& /*filePath*/, const std::string& /*requestedRetention*/,
                        reader::SourceReader* /*reader*/) {
  // The base strategy cannot resume. A strategy that can must override this method, or callers get
  // ResumeNotSupportedError naming it.
  throw ResumeNotSupportedError(strategyName());
}

Json BaseUpload::end(const std::string& uid, std::uint64_t fileSize, const std::string& filename,
                     const std::string& t, const Json& extraFields) {
  try {
    const Json reply = _retryApiCall([&] {
      settings::RequestOptions options;
      options.params = {{"t", t},
                        {"uid", uid},
                        {"size", fileSize},
                        {"serialNumber", serialNumber_},
                        {"filename", filename},
                        {"e2ee", e2eeEnabled_ ? "True" : "False"}};
      // The options are rebuilt inside the lambda, so each retry sends the context current at that
      // attempt.
      if (const auto context = serverContext()) options.params["context"] = *context;
      options.params["mode"] = mode();
      for (const auto& [key, value] : extraFields.items()) options.params[key] = value;
      options.readTimeout = kEndTimeout;
      return handlers_.device->get("upload/end", options);
    });
    // Without `always`, a reply that lacks "context" keeps the one from earlier replies. This
    // includes the failure reply that _retryApiCall builds.
    takeContext(reply);
    return reply;
  } catch (const std::exception& error) {
    logger()->error("Upload finish failed: {}", error.what());
    return {{"success", false}, {"message", error.what()}};
  }
}

// Makes maxRetries + 1 attempts. With the defaults, that is 4 attempts separated by waits of 1 s,
// 2 s and 4 s. Connection and HTTP-status errors are retried. Any other exception answers a
// failure reply at once, and UserInterrupt propagates. A reply with "success": false is returned
// as it is, because only exceptions trigger a retry.
Json BaseUpload::_retryApiCall(const std::function<Json()>& call, int maxRetries,
                               std::chrono::milliseconds initialDelay, double backoffFactor) {
  auto delay = initialDelay;
  const int attempts = maxRetries + 1;
  for (int attempt = 1;; ++attempt) {
    // A retryable failure: the final answer after the last attempt, otherwise nothing.
    const auto failed = [&](const std::exception& error) -> std::optional<Json> {
      // With maxRetries 0 (or less), attempts is 1 or less, so the very first failure is already
      // final and nothing is slept.
      if (attempt >= attempts) {
        util::flushPrint(fmt::format("API call failed permanently after {} attempts: {}", attempts,
                                     error.what()));
        return Json{{"success", false},
                    {"message",
                     fmt::format("Network error after {} attempts: {}", attempts, error.what())}};
      }
      util::flushPrint(
          fmt::format("API call failed (attempt {}/{}): {}", attempt, attempts, error.what()));
      return std::nullopt;
    };
    try {
      return call();
    } catch (const ConnectionError& error) {
      // Network-level failures (including time-outs) and error statuses are retried below.
      if (auto reply = failed(error)) return *reply;
    } catch (const net::HttpStatusError& error) {
      if (auto reply = failed(error)) return *reply;
    } catch (const UserInterrupt&) {
      // An interruption by the user must end the call, not count as a failed attempt or be turned
      // into a reply.
      throw;
    } catch (const std::exception& error) {
      logger()->error("API call error: {}", error.what());
      return {{"success", false}, {"message", fmt::format("API call error: {}", error.what())}};
    }
    util::flushPrint(
        fmt::format("Retrying in {:.1f} seconds...", std::chrono::duration<double>(delay).count()));
    sleep_(delay);
    // The delay is truncated to whole milliseconds after each step. With a factor of 1.5 starting
    // from 1000 ms, the waits are 1000, 1500 and 2250 ms.
    delay = std::chrono::milliseconds(
        static_cast<std::int64_t>(static_cast<double>(delay.count()) * backoffFactor));
  }
}

// Polls upload/valid through the plain client up to maxRetries times. It answers true on status
// "ok" and false on "fail" or on a reply without "success": true. Any other status and any
// exception lead to another poll. With the defaults there are 10 polls and at most 9 sleeps of 3
// s, since no sleep follows the last poll.
bool BaseUpload::_waitForServerReady(const std::string& uid, const std::string& fileName,
                                     std::uint64_t fileSize, int maxRetries,
                                     std::optional<std::chrono::milliseconds> waitSecs) {
  const auto wait = waitSecs.value_or(serverReadyWait());
  for (int attempt = 1; attempt <= maxRetries; ++attempt) {
    try {
      settings::RequestOptions options;
      options.params = {{"uid", uid},
                        {"serialNumber", serialNumber_},
                        {"filename", fileName},
                        {"size", fileSize}};
      if (const auto context = serverContext()) options.params["context"] = *context;
      // The request's read timeout is never below 1 s, even when the wait between polls is
      // shorter, for example 0 ms.
      options.readTimeout = std::max(wait, std::chrono::milliseconds(1000));
      const Json reply = handlers_.api->get("upload/valid", options);
      takeContext(reply);
      if (reply.is_object() && reply.value("success", false) == true) {
        // A missing or non-string status becomes "", which is neither "ok" nor "fail", so the
        // service is polled again.
        const std::string status = reply.contains("status") && reply["status"].is_string()
                                       ? reply["status"].get<std::string>()
                                       : "";
        if (status == "ok") return true;
        if (status == "fail") {
          util::flushPrint(fmt::format("Server validation for UID {} failed explicitly.", uid));
          return false;
        }
      } else {
        util::flushPrint(
            fmt::format("Server validation for UID {} returned success=false. Response: {}", uid,
                        messageOf(reply, "No message")));
        return false;
      }
    } catch (const UserInterrupt&) {
      // UserInterrupt is rethrown before the std::exception handler could swallow it as just
      // another retryable failure.
      throw;
    } catch (const ConnectionError& error) {
      logger()->warn("Server ready check failed: {}", error.what());
      util::flushPrint(fmt::format(
          "Retrying server ready check for UID {} due to request error: {}", uid, error.what()));
    } catch (const net::HttpStatusError& error) {
      logger()->warn("Server ready check failed: {}", error.what());
      util::flushPrint(fmt::format(
          "Retrying server ready check for UID {} due to request error: {}", uid, error.what()));
    } catch (const std::exception& error) {
      logger()->warn("Server ready check failed: {}", error.what());
      util::flushPrint(fmt::format(
          "Retrying server ready check for UID {} due to unexpected error: {}", uid, error.what()));
    }
    if (attempt < maxRetries) sleep_(wait);
  }
  util::flushPrint(
      fmt::format("Server for UID {} did not become ready after {} retries.", uid, maxRetries));
  return false;
}

// Only the query part after the first '?' is scanned, pair by pair, split on '&'. The first pair
// that begins exactly with "until=" decides the result.
std::optional<std::string> storedUntilText(const std::string& link) {
  const auto query = link.find('?');
  if (query == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(link).substr(query + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (pair.starts_with("until=")) {
      const std::string value(pair.substr(6));
      std::tm tm{};
      const char* end = ::strptime(value.c_str(), "%Y_%m_%d-%H_%M", &tm);
      // The whole value must match the pattern, so trailing characters give none. Because this
      // returns at once, an invalid first until= hides any later one.
      if (end == nullptr || *end != '\0') return std::nullopt;
      char text[32];
      // A value shaped YYYY_MM_DD-HH_MM becomes "YYYY-MM-DD HH:MM", 16 characters, which fits in
      // the 32-byte buffer.
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
      return std::string(text);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string settingsAddress(const std::string& link) {
  // The link is cut at the first '?' or '#' and its trailing slashes are stripped. For example,
  // "a/b/?x=1" gives "a/b/settings", and an empty link gives "/settings".
  std::string base = link.substr(0, link.find_first_of("?#"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/settings";
}

void BaseUpload::publish(const UploadResult& result) {
  // A result without a link prints an empty line, copies empty text and points to "/settings".
  const std::string link = result.link.value_or("");
  util::flushPrint(
      "Please share the link below with the person you'd like to share the file with.\n");
  util::flushPrint(link + "\n");
  util::copy2Clipboard(link);
  if (const auto until = storedUntilText(link)) {
    util::flushPrint("Your file will be stored on our servers until " + *until);
  } else {
    util::flushPrint("Your file will be stored on our servers for the sharing duration you chose.");
  }
  util::flushPrint(
      "Once the sharing duration ends, your files will be permanently removed from our servers.");
  util::flushPrint("");
  util::flushPrint("You can adjust this link's settings (sharing duration and more) at:");
  util::flushPrint(settingsAddress(link));
}

std::unique_ptr<BaseUpload> createUploadStrategy(const std::string& serialNumber,
                                                 const std::optional<std::string>& preferredMode,
                                                 bool e2eeEnabled, UploadHandlers handlers) {
  std::string mode = preferredMode.value_or("Push");
  // Whenever envText yields a value, it replaces preferredMode, even if that value is empty. An
  // empty value is not announced and ends up choosing push.
  if (const auto fromEnvironment = kernel::envText("UPLOAD_METHOD")) {
    mode = *fromEnvironment;
    if (!fromEnvironment->empty()) {
      util::flushPrint(fmt::format(
          "UPLOAD_METHOD environment variable detected, using {} method to upload.", mode));
    }
  }
  std::string lowered = mode;
  // Casting to unsigned char keeps std::tolower defined for bytes above 127. The lowering lets
  // "PULL" or "Pull" select the pull strategy.
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lowered == "pull") {
    return std::make_unique<PullUpload>(serialNumber, e2eeEnabled, std::move(handlers));
  }
  return std::make_unique<PushUpload>(serialNumber, e2eeEnabled, std::move(handlers));
}

}  // namespace qbm::addons::upload
