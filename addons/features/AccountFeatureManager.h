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
#include <string>

#include "addons/features/AuthenticationManager.h"
#include "settings/FeatureManager.h"

namespace qbm::addons::features {

class AccountFeatureManager final : public settings::FeatureManager {
 public:
  // `storageDir`: the storage locator's directory; `credentialPath`: where ".credential" is read.
  AccountFeatureManager(std::filesystem::path storageDir, std::filesystem::path credentialPath,
                        std::string deviceId);

  settings::User user() const override;
  // The version check against the service belongs to the share flow's later work; until then
  // this client counts as compatible without asking.
  settings::Compatibility checkCompatibility() override;
  settings::RetentionTable getUploadRetentionTimes() const override;

  bool login(const std::string& email, const std::string& mode);
  bool logout();
  nlohmann::json getStatus();

  const std::string& deviceId() const { return deviceId_; }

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
};

// The account's data: GET "api/user/{serialNumber}". A failed request is reported and answered
// as {"result": false, "message": "Error getting user information: {error}"}.
nlohmann::json getUserInformation(const std::string& serialNumber);

}  // namespace qbm::addons::features
