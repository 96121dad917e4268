#pragma once
// The "Features" add-on's feature manager: which account is logged in on this device (resolved
// lazily from the credential file), and the account commands login, logout and status.
//
// One per process (the settings object borrows it). The account is resolved on first use of
// user() and again after login or logout.
//
// Thread-safety: user() and the other queries may be called from any thread (state under a
// mutex); login/logout/getStatus run on the command-line thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "addons/features/AuthenticationManager.h"
#include "addons/features/ShareRefinements.h"
#include "settings/APIHandler.h"
#include "settings/FeatureManager.h"

namespace qbm::addons::features {

inline constexpr const char* LOGIN_REQUIRED =
    "You need to use this feature after login. (Please run qbm login)";

class AccountFeatureManager final : public settings::FeatureManager {
 public:
  // `storageDir`: the storage locator's directory; `credentialPath`: where ".credential" is read.
  AccountFeatureManager(std::filesystem::path storageDir, std::filesystem::path credentialPath,
                        std::string deviceId);

  settings::User user() const override;
  // GET "version?format=json": compatible when this client is at least the service's minimum.
  // Throws QbmError "Server version endpoint returned invalid response" for a reply without
  // "version" and "minimum"; request failures reach the caller.
  settings::Compatibility checkCompatibility() override;
  settings::RetentionTable getUploadRetentionTimes() const override;

  // The signed handler for uploads, after a silent re-authorisation. Throws QbmError
  // LOGIN_REQUIRED without a logged-in account holding its key, and "Authorize failed! Please
  // try login again." when the service refuses.
  std::unique_ptr<settings::APIHandler> getDeviceAPIHandler();
  // The tunnel token for a tunnel server of the service's list.
  std::string getTunnelToken() const;

  bool login(const std::string& email, const std::string& mode);
  bool logout();
  nlohmann::json getStatus();

  const std::string& deviceId() const { return deviceId_; }

  // The share alias of --alias, set once per run while the command line is handled.
  void setShareAlias(std::string alias);
  std::optional<std::string> shareAlias() const;

  // The share flow's refinements (see ShareRefinements.h).
  kernel::UIDGeneratorFactory getUIDGeneratorClass(kernel::UIDGeneratorFactory base) const;
  tunnel::TunnelRunnerFactory getTunnelRunnerClass(tunnel::TunnelRunnerFactory base) const;
  server::HandlerFactory getDownloadHandlerClass(server::HandlerFactory base) const;
  server::PeerEngineFactory getWebRTCManagerClass(server::PeerEngineFactory base,
                                                  bool forceRelay) const;

 private:
  void resolveAccountLocked() const;
  void loadAccountDataLocked() const;
  void resetLocked();

  const std::filesystem::path storageDir_;
  const std::filesystem::path credentialPath_;
  const std::string deviceId_;

  mutable std::mutex mutex_;
  mutable settings::User user_;
  mutable bool accountResolved_ = false;
  mutable bool accountDataLoaded_ = false;
  std::optional<std::string> shareAlias_;  // guarded by mutex_
};

// The account's data: GET "api/user/{serialNumber}". A failed request is reported and answered
// as {"result": false, "message": "Error getting user information: {error}"}.
nlohmann::json getUserInformation(const std::string& serialNumber);

}  // namespace qbm::addons::features
