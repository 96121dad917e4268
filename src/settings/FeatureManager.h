#pragma once
// The feature manager contract that the application frame uses, and its stand-alone default
// used when the account add-on is absent.
//
// The account add-on's manager also offers the class refinements of the share flow (identifier
// generator, tunnel runner, request handler, WebRTC sender); their types live above this layer,
// so the share flow reaches them through the add-on's own header, not through this interface.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "kernel/Singleton.h"

namespace qbm::settings {

// The account logged in on this device.
struct User {
  std::string serialNumber;
  std::string name;
  std::string email;
  std::string updateURL;
};

// checkCompatibility(): is the program compatible, the service's current version, the minimum.
struct Compatibility {
  bool compatible = true;
  std::string currentVersion;
  std::string minimumVersion;
};

// Ordered label → duration table of upload retention choices.
using RetentionTable = std::vector<std::pair<std::string, std::chrono::seconds>>;

// Thread-safety: implementations must allow concurrent calls (server workers, upload workers).
class FeatureManager {
 public:
  virtual ~FeatureManager() = default;
  virtual User user() const = 0;
  virtual Compatibility checkCompatibility() = 0;
  virtual RetentionTable getUploadRetentionTimes() const = 0;
};

// The account record when the account add-on is absent: no name, no e-mail; the update address
// is DEFAULT_SERVER followed by "/free".
User DummyUser();

// Stand-alone feature manager (a singleton): always compatible, the whole retention table, and
// the refinement questions answer their argument unchanged. Thread-safety: immutable.
class DummyFeatureManager final : public FeatureManager,
                                  public kernel::Singleton<DummyFeatureManager> {
 public:
  User user() const override { return user_; }
  Compatibility checkCompatibility() override;
  RetentionTable getUploadRetentionTimes() const override;

  template <class Factory>
  Factory getDownloadHandler(Factory handlerFactory) const {
    return handlerFactory;
  }
  template <class Factory>
  Factory getWebRTCManager(Factory managerFactory) const {
    return managerFactory;
  }

 private:
  friend class kernel::Singleton<DummyFeatureManager>;
  DummyFeatureManager() : user_(DummyUser()) {}
  User user_;
};

}  // namespace qbm::settings
