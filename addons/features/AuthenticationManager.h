#pragma once
// Logging this device in to an account and keeping it authorised.
//
// `authenticate` proves control of the e-mail address with a one-time code (typed on the
// service's page in "web" mode, on the console in "cli" mode), verifies the session token the
// service issues (voucher by the endorsement key over token and service key), binds the
// device's own key pair to the account and stores the result in the credential file.
// `authorize` re-authorises silently with the stored key pair (ECIES payload to the service key,
// one key fetch when the service answers 403).
//
// One instance per process: `obtain` creates it the first time and answers that instance
// unchanged afterwards.
//
// Thread-safety: used from one thread at a time (the command line, or a sign-in thread).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "addons/features/CredentialStore.h"
#include "e2ee/CryptoInterface.h"
#include "settings/APIHandler.h"

namespace qbm::addons::features {

struct AuthenticationFields {
  std::optional<std::filesystem::path> storageDir;  // none: nothing is saved
  std::optional<std::string> deviceId;              // raw; none: Device::generateId
  std::optional<std::string> email;
  std::optional<std::string> serverPublicKey;  // none: starts as the endorsement key
  std::optional<std::string> privateKey;
  std::optional<std::string> publicKey;  // none: derived from the private key
  std::optional<std::string> serialNumber;
};

// What the manager talks to; defaults are the real service, browser and console.
struct AuthenticationPorts {
  std::shared_ptr<settings::APIHandler> apiHandler;  // none: the settings' plain handler
  std::optional<std::string> endorsementPublicKey;   // none: the API add-on's setting
  std::function<bool(const std::string& url)> openBrowser;
  std::function<std::optional<std::string>(const std::string& prompt)> readLine;
  std::chrono::milliseconds pollWait = std::chrono::seconds(300);
  std::chrono::milliseconds pollPause = std::chrono::seconds(2);
};

class AuthenticationManager {
 public:
  // The process's manager: created from the arguments on the first call, unchanged afterwards.
  static std::shared_ptr<AuthenticationManager> obtain(AuthenticationFields fields,
                                                       AuthenticationPorts ports = {});
  static std::shared_ptr<AuthenticationManager> existing();
  // Tests only.
  static void resetForTesting();

  AuthenticationManager(AuthenticationFields fields, AuthenticationPorts ports);

  // mode "web" or "cli"; an empty e-mail address is asked for.
  bool authenticate(const std::string& email, const std::string& mode = "web");
  // Throws settings::UnauthorizedError for a 400/401 answer.
  bool authorize(const std::string& email);

  const std::optional<std::string>& sessionToken() const { return sessionToken_; }
  const std::string& deviceId() const { return deviceId_; }
  const std::string& publicDeviceId() const { return publicDeviceId_; }
  const std::optional<std::string>& privateKey() const { return privateKey_; }
  const std::optional<std::string>& publicKey() const { return publicKey_; }
  const std::optional<std::string>& serverPublicKey() const { return serverPublicKey_; }
  const std::shared_ptr<const e2ee::CryptoInterface>& crypto() const { return crypto_; }
  const nlohmann::json& serverTime() const { return serverTime_; }
  const std::optional<std::string>& serialNumber() const { return serialNumber_; }
  const std::optional<std::string>& email() const { return email_; }
  const std::string& clientVersion() const { return clientVersion_; }

  // Steps of the login, public for their tests.
  // Checks the token's form and claims and the voucher; on success holds token, key and
  // account identifier. Failures are logged; malformed tokens throw SessionTokenError.
  bool verifyAndAdoptToken(const std::optional<std::string>& token,
                           const std::optional<std::string>& serverKey,
                           const std::optional<std::string>& voucher);
  // Binds the held key pair (made when missing) to the account; error statuses propagate.
  bool bindDevice();
  bool saveCredentials();

 private:
  bool openPage(const std::string& page);
  std::optional<std::string> requestEmailLogin(const std::string& email);
  bool checkCodeOnConsole(const std::string& email);
  std::optional<std::string> fetchLatestServerKey();
  bool updateStoredServerKey(const std::string& newKey);

  std::shared_ptr<settings::APIHandler> api_;
  std::string endorsementKey_;
  std::function<bool(const std::string&)> openBrowser_;
  std::function<std::optional<std::string>(const std::string&)> readLine_;
  std::chrono::milliseconds pollWait_;
  std::chrono::milliseconds pollPause_;

  std::string clientVersion_;
  std::string deviceId_;
  std::string publicDeviceId_;
  std::optional<std::string> serialNumber_;
  std::optional<std::string> email_;
  std::optional<std::string> serverPublicKey_;
  // The service key a voucher (or the credential file) vouched for; none before the first login.
  std::optional<std::string> endorsedServerKey_;
  std::optional<std::string> privateKey_;
  std::optional<std::string> publicKey_;
  std::optional<std::string> sessionToken_;
  nlohmann::json serverTime_;  // null until bound in this process
  std::shared_ptr<const e2ee::CryptoInterface> crypto_;
  std::unique_ptr<CredentialStore> credentialStore_;
  bool shouldSaveCredentials_ = false;
};

// 32 lower-case hex characters from 16 random bytes: the browser login's session, which a
// stranger must not be able to guess.
std::string newSessionIdentifier();

// UTF-8 percent-encoding; ASCII letters, digits and the characters of `safe` stay.
std::string percentEncode(std::string_view text, std::string_view safe);

}  // namespace qbm::addons::features
