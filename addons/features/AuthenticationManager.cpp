/*
 * Drives a login and later silent re-authorisation against the service. authenticate gets a query
 * token either from the browser registration page through a first AuthPoller or from an e-mailed
 * login request. It then has the code confirmed on the console or in the browser and polls again
 * for the session token. verifyAndAdoptToken checks the token's claims and the voucher against the
 * endorsement key before anything is kept; bindDevice then registers the device key and the
 * credentials are saved. authorize repeats the token step for an already bound device, refreshing
 * the server key once on a 403. One instance per process, shared through obtain; ports let tests
 * replace the API handler, browser, prompt and poll timing.
 */
#include "addons/features/AuthenticationManager.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "addons/api/DefaultAPIHandler.h"
#include "addons/api/ServiceSettings.h"
#include "addons/features/AuthPoller.h"
#include "addons/features/Device.h"
#include "addons/features/SessionToken.h"
#include "e2ee/CryptoBackend.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "kernel/Version.h"
#include "settings/APIError.h"
#include "settings/SettingsGetter.h"
#include "util/Browser.h"
#include "util/Console.h"
#include "util/TerminalInput.h"

namespace qbm::addons::features {
namespace {

// Every request made here uses 10 seconds for both connect and read.
constexpr std::chrono::seconds REQUEST_TIMEOUT{10};
// The page where a new user makes an account, named in the console hint.
constexpr const char* SIGNUP_PAGE = "user/signup";

kernel::Logger logger() { return kernel::getLogger("AuthenticationManager"); }

// Guards only `instance`; the manager's own fields are not locked.
std::mutex instanceMutex;
std::shared_ptr<AuthenticationManager> instance;

settings::RequestOptions withTimeouts(settings::RequestOptions options) {
  options.connectTimeout = REQUEST_TIMEOUT;
  options.readTimeout = REQUEST_TIMEOUT;
  return options;
}

// Nullopt for a non-object reply and for a missing or non-string member, so a numeric member is
// never turned into text.
std::optional<std::string> textMember(const nlohmann::json& reply, const char* name) {
  if (!reply.is_object()) return std::nullopt;
  auto found = reply.find(name);
  if (found == reply.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Unlike the feature manager's fallback, this falls back to a real DefaultAPIHandler, so logging
// in works without a settings object.
std::shared_ptr<settings::APIHandler> defaultApiHandler() {
  if (auto* settingsObject = settings::SettingsGetter::existingInstance()) {
    return std::shared_ptr<settings::APIHandler>(settingsObject->getAPIHandler("default"));
  }
  return std::make_shared<api::DefaultAPIHandler>();
}

}  // namespace

// 16 random bytes as hex, a 32-character identifier.
std::string newSessionIdentifier() { return e2ee::toHex(e2ee::secureRandomBytes(16)); }

std::string percentEncode(std::string_view text, std::string_view safe) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Only the first call constructs; later calls return the same instance and ignore their fields and
// ports until resetForTesting clears it.
std::shared_ptr<AuthenticationManager> AuthenticationManager::obtain(AuthenticationFields fields,
                                                                     AuthenticationPorts ports) {
  std::lock_guard lock(instanceMutex);
  if (!instance) {
    instance = std::make_shared<AuthenticationManager>(std::move(fields), std::move(ports));
  }
  return instance;
}

std::shared_ptr<AuthenticationManager> AuthenticationManager::existing() {
  std::lock_guard lock(instanceMutex);
  return instance;
}

void AuthenticationManager::resetForTesting() {
  std::lock_guard lock(instanceMutex);
  instance.reset();
}

// Each port left empty is replaced by its default: the settings handler, the built-in endorsement
// key, the system browser and the terminal prompt.
AuthenticationManager::AuthenticationManager(AuthenticationFields fields, AuthenticationPorts ports)
    : api_(ports.apiHandler ? std::move(ports.apiHandler) : defaultApiHandler()),
      endorsementKey_(ports.endorsementPublicKey ? *ports.endorsementPublicKey
                                                 : api::ENDORSEMENT_PUBLIC_KEY()),
      openBrowser_(ports.openBrowser ? std::move(ports.openBrowser)
                                     : [](const std::string& url) { return util::openInBrowser(url); }),
      readLine_(ports.readLine ? std::move(ports.readLine)
                               : [](const std::string& prompt) {
                                   return util::readPromptAnswer(prompt);
                                 }),
      pollWait_(ports.pollWait),
      pollPause_(ports.pollPause),
      clientVersion_(PUBLIC_VERSION),
      serialNumber_(std::move(fields.serialNumber)),
      email_(std::move(fields.email)),
      privateKey_(std::move(fields.privateKey)),
      publicKey_(std::move(fields.publicKey)),
      crypto_(std::make_shared<const e2ee::CryptoInterface>()) {
  // Without a device id one is generated from the storage directory. endorsedServerKey_ holds only
  // the key read from storage, while serverPublicKey_ falls back to the endorsement key so there
  // is always a key to encrypt to. A missing public key is derived from the private one.
  // Credentials are saved only when a storage directory is given.
  deviceId_ = fields.deviceId ? *fields.deviceId : Device::generateId(fields.storageDir);
  publicDeviceId_ = features::publicDeviceId(deviceId_);
  endorsedServerKey_ = fields.serverPublicKey;
  serverPublicKey_ = fields.serverPublicKey ? fields.serverPublicKey : endorsementKey_;
  if (privateKey_ && !publicKey_) publicKey_ = crypto_->derivePublicKeyFromPrivate(*privateKey_);
  if (fields.storageDir) {
    credentialStore_ = std::make_unique<CredentialStore>(crypto_, fields.storageDir);
    shouldSaveCredentials_ = true;
  }
}

// A throwing opener counts as a failure with its message; on any failure the URL is printed for a
// manual visit.
bool AuthenticationManager::openPage(const std::string& page) {
  const std::string url = api_->getServerURL() + "/" + page;
  bool opened = false;
  std::string error = "no browser opener could be started";
  try {
    opened = openBrowser_(url);
  } catch (const std::exception& failure) {
    error = failure.what();
  }
  if (!opened) {
    logger()->warn("[WEB-AUTH] Failed to open browser: {}", error);
    util::flushPrint("Please manually visit: " + url);
  }
  return opened;
}

// The reply's string "token", or nullopt; request errors reach the caller.
std::optional<std::string> AuthenticationManager::requestEmailLogin(const std::string& email) {
  settings::RequestOptions options;
  options.ns = "";
  options.form = {{"email", email}, {"source", "cli"}};
  options.csrf = true;
  return textMember(api_->post("user/login", withTimeouts(options)), "token");
}

// Loops until a code is accepted or input ends; an empty code re-prompts without a request. A
// ServiceStatusError whose body is a JSON object with "message" counts as a refused code and is
// shown; any other error is rethrown. Acceptance needs "success": true.
bool AuthenticationManager::checkCodeOnConsole(const std::string& email) {
  util::flushPrint("[CLI-AUTH] Please check your email for OTP code");
  for (;;) {
    auto code = readLine_("Enter OTP code: ");
    if (!code) return false;  // end of input: nobody can answer any more
    if (code->empty()) {
      util::flushPrint("[ERROR] OTP code cannot be empty. Please try again.");
      continue;
    }
    settings::RequestOptions options;
    options.ns = "";
    options.form = {{"otp", *code}, {"email", email}};
    options.csrf = true;
    nlohmann::json reply;
    try {
      reply = api_->post("user/login/otp", withTimeouts(options));
    } catch (const api::ServiceStatusError& refused) {
      // A refused code comes back as an error status with the service's message.
      reply = nlohmann::json::parse(refused.body(), nullptr, false);
      if (!reply.is_object() || !reply.contains("message")) throw;
    }
    if (reply.is_object() && reply.value("success", false) == true) {
      util::flushPrint("[OK] OTP verification successful");
      return true;
    }
    const auto message = textMember(reply, "message").value_or("Invalid OTP code");
    util::flushPrint("[ERROR] " + message);
    util::flushPrint("   Please try again...");
  }
}

bool AuthenticationManager::authenticate(const std::string& givenEmail, const std::string& mode) {
  const std::string session = newSessionIdentifier();
  const bool cliMode = mode == "cli";
  std::string email = givenEmail;
  std::optional<std::string> queryToken;
  bool pageOpened = false;

  // The session identifier links the registration page to the e-mail-phase poll, which sends the
  // same value.
  if (email.empty() && !cliMode) {
    pageOpened = openPage(fmt::format("device/register?deviceId={}&session={}", publicDeviceId_,
                                      session));
    AuthPoller poller(api_, publicDeviceId_, clientVersion_, std::nullopt, std::nullopt, session,
                      pollPause_);
    poller.start();
    auto reply = poller.waitForResult(pollWait_);  // Ctrl+C passes on to the caller
    // A timed-out wait gives false, and the reply must carry both a non-empty e-mail and a token.
    if (!reply) return false;
    email = textMember(*reply, "email").value_or("");
    queryToken = textMember(*reply, "token");
    if (email.empty() || !queryToken) return false;
  } else {
    if (email.empty()) {
      util::flushPrint("💡 No account? Register at " + api_->getServerURL() + "/" + SIGNUP_PAGE);
      util::flushPrint("Please input your email:");
      std::optional<std::string> typed;
      // An interrupt at the prompt ends the login with false instead of reaching the caller.
      try {
        typed = readLine_("Email: ");
      } catch (const UserInterrupt&) {
        return false;
      }
      if (!typed || typed->empty()) {
        util::flushPrint("Email cannot be empty");
        return false;
      }
      email = *typed;
    }
    queryToken = requestEmailLogin(email);
    if (!queryToken) return false;
  }
  // Set before the code step so that verifyAndAdoptToken's stored-key update and the final
  // saveCredentials both see the address.
  email_ = email;

  if (cliMode) {
    if (!checkCodeOnConsole(email)) return false;
  } else {
    // The page is opened only if none was opened earlier in this call; the e-mail is
    // percent-encoded, so "@" becomes "%40".
    if (!pageOpened) openPage("user/login/otp?email=" + percentEncode(email, "_.-~/"));
    util::flushPrint("OTP page should open automatically in browser");
    util::flushPrint("Please input OTP in the web page...");
  }

  std::optional<nlohmann::json> reply;
  {
    // The block scope makes the poller's destructor stop and join its thread before the reply is
    // used; an interrupt here gives false.
    AuthPoller poller(api_, publicDeviceId_, clientVersion_, queryToken, email, std::nullopt,
                      pollPause_);
    poller.start();
    try {
      reply = poller.waitForResult(pollWait_);
    } catch (const UserInterrupt&) {
      return false;
    }
  }
  if (!reply) {
    logger()->error("[ERROR] Authentication polling timeout or error");
    return false;
  }
  if (reply->contains("privateKey")) {
    // The device makes its own keys; a key someone else knows would not prove this device.
    logger()->warn("[AUTH] Ignoring a private key offered by the service");
  }

  // A malformed token throws SessionTokenError, which reaches the caller with its text.
  if (!verifyAndAdoptToken(textMember(*reply, "token"), textMember(*reply, "serverPublicKey"),
                           textMember(*reply, "voucher"))) {
    logger()->error("[ERROR] Session token verification failed");
    return false;
  }
  // Reached only after the token was adopted, so bindDevice signs with the new session token's
  // nonce and serial.
  if (!bindDevice()) {
    logger()->error(cliMode ? "[CLI-AUTH] Device binding failed" : "[WEB-AUTH] Device binding failed");
    return false;
  }
  // Skipped when no e-mail is known; saveCredentials itself does nothing without a storage
  // directory.
  if (email_) saveCredentials();
  return true;
}

// Checks run in order: presence, required claims, voucher, serialNumber; nothing is assigned until
// all pass. Missing claims are listed together, e.g. "deviceId, nonce". A missing voucher is
// raised as a CryptoError so it takes the same failure path as a bad one.
bool AuthenticationManager::verifyAndAdoptToken(const std::optional<std::string>& token,
                                                const std::optional<std::string>& serverKey,
                                                const std::optional<std::string>& voucher) {
  if (!token || token->empty() || !serverKey || serverKey->empty()) {
    logger()->error("[ERROR] Missing session token or server public key");
    return false;
  }
  const SessionToken parsed = decodeSessionToken(*token);
  std::string missing;
  for (const char* claim : {"email", "deviceId", "nonce"}) {
    if (!parsed.claims.contains(claim)) missing += (missing.empty() ? "" : ", ") + std::string(claim);
  }
  if (!missing.empty()) {
    logger()->error("[ERROR] Missing required claims: {}", missing);
    return false;
  }
  // The voucher is checked before anything of the reply is held: an unendorsed key must never
  // replace the one we trust, in memory or on disk.
  try {
    if (!voucher) throw e2ee::CryptoError("no voucher in the reply");
    if (!crypto_->verifyVoucher(*token, *serverKey, *voucher, endorsementKey_)) {
      logger()->error("[VERIFY] [ERROR] Voucher/signature verification failed");
      return false;
    }
  } catch (const std::exception& error) {
    logger()->error("[VERIFY] [ERROR] Verification failed: {}", error.what());
    return false;
  }
  auto serial = parsed.claims.find("serialNumber");
  if (serial == parsed.claims.end() || serial->is_null()) {
    throw SessionTokenError("[ERROR] No serialNumber found in token claims");
  }
  // Compared with the last endorsed key, not with a key fetched after a 403 (that one is only
  // trusted once a voucher covers it, which is now), so the stored key follows a rotation.
  if (serverKey != endorsedServerKey_) {
    logger()->info("[KEY-ROTATION] Server public key updated (old: {}, new: {})",
                   endorsedServerKey_.value_or(""), *serverKey);
    // The stored file is rewritten only when a key had been stored before; a first login's key
    // reaches disk later through saveCredentials.
    const bool hadStoredKey = endorsedServerKey_.has_value();
    endorsedServerKey_ = serverKey;
    if (hadStoredKey && email_) updateStoredServerKey(*serverKey);
  }
  serverPublicKey_ = serverKey;
  sessionToken_ = token;
  // A non-string serialNumber is kept as its JSON text, e.g. 42 becomes "42".
  serialNumber_ = serial->is_string() ? serial->get<std::string>() : serial->dump();
  return true;
}

// A key pair is generated only when none is held, so a bound device keeps its key. The signature
// covers nonce, public device id and serial concatenated without separators. ordered_json keeps
// the body's members in insertion order. The reply's "token" replaces the session token (nullopt
// when absent) and "serverTime" is kept, null when absent; request errors reach the caller.
bool AuthenticationManager::bindDevice() {
  if (!privateKey_) {
    const e2ee::KeyPairText pair = crypto_->generateKeyPair();
    privateKey_ = pair.privateKey;
    publicKey_ = pair.publicKey;
  }
  const std::string nonce = tokenClaim(sessionToken_.value_or(""), "nonce", "nonce");
  const std::string signature = crypto_->signMessage(
      nonce + publicDeviceId_ + serialNumber_.value_or(""), *privateKey_);
  settings::RequestOptions options;
  nlohmann::ordered_json body;
  body["deviceId"] = publicDeviceId_;
  body["clientPublicKey"] = publicKey_.value_or("");
  body["signature"] = signature;
  body["serialNumber"] = serialNumber_.value_or("");
  options.json = body;
  options.headers = {{"Authorization", "Bearer " + sessionToken_.value_or("")},
                     {"Content-Type", "application/json"}};
  const nlohmann::json reply = api_->post("device/login", withTimeouts(options));
  sessionToken_ = textMember(reply, "token");
  serverTime_ = reply.is_object() && reply.contains("serverTime") ? reply["serverTime"]
                                                                  : nlohmann::json();
  return true;
}

// Without a storage directory nothing is written and true is returned.
bool AuthenticationManager::updateStoredServerKey(const std::string& newKey) {
  if (!shouldSaveCredentials_) return true;
  if (!email_) {
    logger()->error("[CREDENTIAL] [ERROR] No email set for credential update");
    return false;
  }
  return credentialStore_->updateServerPublicKey(deviceId_, *email_, newKey);
}

// All three keys must be held; the e-mail and serial are saved as empty strings when unset.
bool AuthenticationManager::saveCredentials() {
  if (!shouldSaveCredentials_) return true;
  if (!privateKey_ || !publicKey_ || !serverPublicKey_) {
    logger()->error("[CREDENTIAL] [ERROR] Missing credentials to save");
    return false;
  }
  const bool saved = credentialStore_->saveCredentials(
      deviceId_, publicDeviceId_, email_.value_or(""), *privateKey_, *publicKey_,
      serialNumber_.value_or(""), *serverPublicKey_);
  if (!saved) logger()->error("[CREDENTIAL] [ERROR] Failed to save credentials");
  return saved;
}

// The key returned here is not endorsed; authorize only uses it to encrypt the retry, and it is
// kept only once a voucher covers it.
std::optional<std::string> AuthenticationManager::fetchLatestServerKey() {
  settings::RequestOptions options;
  auto key = textMember(api_->get("server/key", withTimeouts(options)), "serverPublicKey");
  if (!key) logger()->error("[KEY-ROTATION] [ERROR] No server public key in response");
  return key;
}

// Returns at once when a session token and server time are already held, as after bindDevice. Up
// to two attempts: the payload "publicDeviceId:serial:version:publicKey" is encrypted to the
// server key and the ciphertext signed with the device key. A 400 or 401 throws UnauthorizedError
// with the body when it parses as JSON; a first 403 fetches the latest key and retries, a second
// gives false; other statuses are rethrown.
bool AuthenticationManager::authorize(const std::string& email) {
  if (sessionToken_ && !serverTime_.is_null()) return true;
  if (!privateKey_) {
    logger()->error("[ERROR] No stored private key (device not previously bound)");
    return false;
  }
  if (!serverPublicKey_) {
    logger()->error("[ERROR] No server public key available for encryption");
    return false;
  }
  if (!email.empty()) email_ = email;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    const std::string payload = fmt::format("{}:{}:{}:{}", publicDeviceId_,
                                            serialNumber_.value_or(""), clientVersion_,
                                            publicKey_.value_or(""));
    std::string encrypted;
    try {
      encrypted = crypto_->encryptWithPublicKey(payload, *serverPublicKey_);
    } catch (const e2ee::CryptoError&) {
    }
    // An encryption that throws or yields nothing gives false before any request is sent.
    if (encrypted.empty()) {
      logger()->error("[ERROR] Failed to encrypt payload with server public key");
      return false;
    }
    settings::RequestOptions options;
    options.ns = "";
    nlohmann::ordered_json body;
    body["encryptedPayload"] = encrypted;
    body["signature"] = crypto_->signMessage(encrypted, *privateKey_);
    options.json = body;
    nlohmann::json reply;
    try {
      reply = api_->post("user/authentication", withTimeouts(options));
    } catch (const api::ServiceStatusError& refused) {
      if (refused.status() == 400 || refused.status() == 401) {
        auto parsed = nlohmann::json::parse(refused.body(), nullptr, false);
        throw settings::UnauthorizedError(
            "Unauthorized operation", static_cast<int>(refused.status()),
            parsed.is_discarded() ? std::nullopt : std::optional<nlohmann::json>(parsed));
      }
      if (refused.status() != 403) throw;
      logger()->info("[KEY-ROTATION] Server returned 403 - key rotation detected");
      if (attempt == 2) {
        logger()->error("[ERROR] Still getting 403 after key update - authentication failed");
        return false;
      }
      auto latest = fetchLatestServerKey();
      if (!latest) {
        logger()->error("[ERROR] Failed to fetch latest server key");
        return false;
      }
      // Held only as the encryption key for the next attempt; endorsedServerKey_ is untouched
      // until verifyAndAdoptToken accepts a voucher for it.
      serverPublicKey_ = latest;
      logger()->info("[KEY-ROTATION] Updated to latest server key: {}...", latest->substr(0, 30));
      continue;
    }
    if (!verifyAndAdoptToken(textMember(reply, "token"), textMember(reply, "serverPublicKey"),
                             textMember(reply, "voucher"))) {
      logger()->error("[ERROR] Voucher verification failed");
      return false;
    }
    return bindDevice();
  }
  return false;
}

}  // namespace qbm::addons::features
