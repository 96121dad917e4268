#include "addons/upload/UploadAddon.h"

#include "kernel/AddonsManager.h"

namespace qbm::addons::upload {

void registerAddon() {
  // Nothing to publish: the share flow links the strategies directly.
  kernel::registerAddonModule(kernel::AddonModule{ADDON_NAME, [] {}, {"Features"}, {}});
}

}  // namespace qbm::addons::upload
