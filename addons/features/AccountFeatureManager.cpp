/*
 * Resolves which account is logged in on this device and serves the account commands. user() runs
 * two lazy steps under mutex_, in order: resolveAccountLocked reads the credential file through
 * CredentialStore, hands the stored keys to the shared AuthenticationManager and builds the update
 * URL, then loadAccountDataLocked fetches the name and e-mail from the service. login and logout
 * clear both flags through resetLocked, so the next user() repeats both steps. getDeviceAPIHandler
 * builds on user() and the AuthenticationManager that resolving may have created. The share
 * refinements pass their base factories on with the current alias.
 */
#include "addons/features/AccountFeatureManager.h"

#include <fmt/format.h>

#include "addons/api/ServiceSettings.h"
#include "addons/features/CredentialStore.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "kernel/Version.h"
#include "settings/SettingsGetter.h"
#include "util/Console.h"
#include "util/ErrorReport.h"
#include "util/Versions.h"

namespace qbm::addons::features {
namespace {

kernel::Logger logger() { return kernel::getLogger("FeatureManager"); }

constexpr const char* REPORT_ACTION = "Please report this issue and serial number to us by email.";

// A new handler on each call: the settings object's "default" handler when a settings object
// exists, otherwise a DummyAPIHandler, so account queries still run before settings are set up.
std::unique_ptr<settings::APIHandler> apiHandler() {
  if (auto* settingsObject = settings::SettingsGetter::existingInstance()) {
    return settingsObject->getAPIHandler("default");
  }
  return std::make_unique<settings::DummyAPIHandler>();
}

}  // namespace

// Any exception, a failed request included, is passed to sendException and turned into a reply
// shaped like a refusal, so callers only need to check "result".
nlohmann::json getUserInformation(const std::string& serialNumber) {
  try {
    return apiHandler()->get("user/" + serialNumber, {});
  } catch (const std::exception& error) {
    const std::string message = fmt::format("Error getting user information: {}", error.what());
    util::sendException(logger(), message);
    return {{"result", false}, {"message", message}};
  }
}

AccountFeatureManager::AccountFeatureManager(std::filesystem::path storageDir,
                                             std::filesystem::path credentialPath,
                                             std::string deviceId)
    : storageDir_(std::move(storageDir)),
      credentialPath_(std::move(credentialPath)),
      deviceId_(std::move(deviceId)) {}

// Runs with mutex_ held. It starts from an empty User so a previous account's fields cannot
// outlive a reset. The credential info's string "email" selects the record; a decrypted record
// supplies the serial number and the key material given to AuthenticationManager::obtain, which
// only constructs on its first call, so these fields take effect only while no manager exists yet.
// Without info or a readable record the serial stays empty, which later code reads as not logged
// in.
void AccountFeatureManager::resolveAccountLocked() const {
  user_ = settings::User{};
  auto crypto = std::make_shared<const e2ee::CryptoInterface>();
  const CredentialStore store(crypto, credentialPath_.parent_path(), credentialPath_);
  if (auto info = store.getCredentialInfo(); info && (*info)["email"].is_string()) {
    const std::string email = (*info)["email"].get<std::string>();
    if (auto record = store.loadCredentials(deviceId_, email)) {
      user_.serialNumber = (*record)["serialNumber"].get<std::string>();
      AuthenticationFields fields;
      fields.storageDir = storageDir_;
      fields.deviceId = deviceId_;
      fields.email = email;
      fields.serverPublicKey = (*record)["serverPublicKey"].get<std::string>();
      fields.privateKey = (*record)["clientPrivateKey"].get<std::string>();
      fields.publicKey = (*record)["clientPublicKey"].get<std::string>();
      fields.serialNumber = user_.serialNumber;
      AuthenticationManager::obtain(std::move(fields));
    } else {
      logger()->error("[CREDENTIAL] Credential decryption failed - treating as first-time user");
    }
  }
  // Set even when no credential was found, so a first-time user's file is not re-read on every
  // user() call. With serial S the update URL is "{server}/download/S/0/"; with an empty serial it
  // is "{server}/free".
  accountResolved_ = true;
  const std::string server = api::SERVER();
  user_.updateURL = user_.serialNumber.empty()
                        ? server + "/free"
                        : fmt::format("{}/download/{}/0/", server, user_.serialNumber);
}

// Marked loaded before the request, so a failed fetch is not retried until a reset. Without a
// serial nothing is fetched. Only string "user" and "email" members are copied; any other reply is
// reported with its "message" (or "Unknown error") and REPORT_ACTION.
void AccountFeatureManager::loadAccountDataLocked() const {
  accountDataLoaded_ = true;
  if (user_.serialNumber.empty()) return;
  const nlohmann::json reply = getUserInformation(user_.serialNumber);
  if (reply.is_object() && reply.value("result", false) == true) {
    if (reply.contains("user") && reply["user"].is_string()) user_.name = reply["user"];
    if (reply.contains("email") && reply["email"].is_string()) user_.email = reply["email"];
    return;
  }
  const std::string message = reply.is_object() && reply.contains("message") &&
                                      reply["message"].is_string()
                                  ? reply["message"].get<std::string>()
                                  : std::string("Unknown error");
  util::sendException(logger(), message, std::string(REPORT_ACTION));
}

// Loading depends on the serial that resolving sets, so the order of the two steps matters; both
// run under one lock. The copy returned lets callers read it without holding the lock.
settings::User AccountFeatureManager::user() const {
  std::lock_guard lock(mutex_);
  if (!accountResolved_) resolveAccountLocked();
  if (!accountDataLoaded_) loadAccountDataLocked();
  return user_;
}

// Only the flags are cleared; user_ is overwritten by the next resolveAccountLocked.
void AccountFeatureManager::resetLocked() {
  accountResolved_ = false;
  accountDataLoaded_ = false;
}

// Both "version" and "minimum" must be string members. compareVersions(PUBLIC_VERSION, minimum) >=
// 0 marks compatibility, so a client exactly at the minimum is compatible.
settings::Compatibility AccountFeatureManager::checkCompatibility() {
  settings::RequestOptions options;
  options.ns = "";
  options.params = {{"format", "json"}};
  const nlohmann::json reply = apiHandler()->get("version", options);
  const auto text = [&reply](const char* name) -> std::optional<std::string> {
    if (!reply.is_object() || !reply.contains(name) || !reply[name].is_string()) {
      return std::nullopt;
    }
    return reply[name].get<std::string>();
  };
  const auto version = text("version");
  const auto minimum = text("minimum");
  if (!version || !minimum) throw QbmError("Server version endpoint returned invalid response");
  logger()->debug("Version check: client {}, service {}, minimum {}", PUBLIC_VERSION, *version,
                  *minimum);
  return {util::compareVersions(PUBLIC_VERSION, *minimum) >= 0, *version, *minimum};
}

// user() may resolve the account and create the AuthenticationManager from the credential file,
// which existing() then returns. authorize may contact the service. The session token (empty when
// none), public device id, private key, crypto and server time are then carried into the "device"
// handler.
std::unique_ptr<settings::APIHandler> AccountFeatureManager::getDeviceAPIHandler() {
  const settings::User current = user();
  const auto manager = AuthenticationManager::existing();
  if (current.email.empty() || !manager || !manager->privateKey()) throw QbmError(LOGIN_REQUIRED);
  if (!manager->authorize(current.email)) {
    throw QbmError("Authorize failed! Please try login again.");
  }
  settings::APIHandlerOptions options;
  options.sessionToken = manager->sessionToken().value_or("");
  options.deviceId = manager->publicDeviceId();
  options.privateKey = *manager->privateKey();
  options.crypto = manager->crypto();
  options.serverTime = manager->serverTime();
  return settings::SettingsGetter::getInstance().getAPIHandler("device", options);
}

std::string AccountFeatureManager::getTunnelToken() const { return tunnel::fetchTunnelToken(); }

void AccountFeatureManager::setShareAlias(std::string alias) {
  std::lock_guard lock(mutex_);
  shareAlias_ = std::move(alias);
}

std::optional<std::string> AccountFeatureManager::shareAlias() const {
  std::lock_guard lock(mutex_);
  return shareAlias_;
}

// The alias is read under the lock through shareAlias().
kernel::UIDGeneratorFactory AccountFeatureManager::getUIDGeneratorClass(
    kernel::UIDGeneratorFactory base) const {
  return refineUIDGenerator(std::move(base), shareAlias());
}

tunnel::TunnelRunnerFactory AccountFeatureManager::getTunnelRunnerClass(
    tunnel::TunnelRunnerFactory base) const {
  return refineTunnelRunner(std::move(base), serviceTunnelSource());
}

server::HandlerFactory AccountFeatureManager::getDownloadHandlerClass(
    server::HandlerFactory base) const {
  return refineDownloadHandler(std::move(base));
}

server::PeerEngineFactory AccountFeatureManager::getWebRTCManagerClass(
    server::PeerEngineFactory base, bool forceRelay) const {
  return refineWebRTCManager(std::move(base), forceRelay);
}

settings::RetentionTable AccountFeatureManager::getUploadRetentionTimes() const {
  return settings::DummyFeatureManager::getInstance().getUploadRetentionTimes();
}

// hadAccount is read before authenticating. obtain returns any manager that user() already
// created, so the fields built here only matter when none exists. Only a login without a prior
// account resets the cache, so the new credential file is read on the next user(); with a prior
// account the cached user is kept.
bool AccountFeatureManager::login(const std::string& email, const std::string& mode) {
  const bool hadAccount = !user().serialNumber.empty();
  AuthenticationFields fields;
  fields.storageDir = storageDir_;
  fields.deviceId = deviceId_;
  auto manager = AuthenticationManager::obtain(std::move(fields));
  if (!manager->authenticate(email, mode)) {
    util::flushPrint("Login failed!");
    return false;
  }
  util::flushPrint("Login successful.");
  if (!hadAccount) {
    std::lock_guard lock(mutex_);
    resetLocked();
  }
  return true;
}

// std::filesystem::remove reports no error for a file that does not exist, so logging out without
// credentials still succeeds. Any other failure throws before the reset, leaving the cached
// account in place.
bool AccountFeatureManager::logout() {
  util::flushPrint("Logging out and clearing credentials");
  std::error_code ec;
  std::filesystem::remove(credentialPath_, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot delete credentials", credentialPath_, ec);
  util::flushPrint("Logout successful.");
  std::lock_guard lock(mutex_);
  resetLocked();
  return true;
}

// registered needs both name and email, and only loadAccountDataLocked fills them from the
// service; empty fields are returned as JSON null.
nlohmann::json AccountFeatureManager::getStatus() {
  const settings::User current = user();
  const bool registered = !current.name.empty() && !current.email.empty();
  util::flushPrint("Authentication Status:");
  util::flushPrint("   User: " + (current.name.empty() ? std::string("Not logged in") : current.name));
  util::flushPrint("   Email: " + (current.email.empty() ? std::string("Not set") : current.email));
  util::flushPrint(std::string("   Registered: ") + (registered ? "Yes" : "No"));
  auto orNull = [](const std::string& text) {
    return text.empty() ? nlohmann::json() : nlohmann::json(text);
  };
  return {{"name", orNull(current.name)},
          {"email", orNull(current.email)},
          {"serialNumber", orNull(current.serialNumber)},
          {"registered", registered}};
}

}  // namespace qbm::addons::features
