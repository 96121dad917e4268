#pragma once
// The "Upload" add-on: storing an item on the service (`--upload`), by push or pull. It needs
// the "Features" add-on (the account whose device signs the upload requests).

namespace qbm::addons::upload {

inline constexpr const char* ADDON_NAME = "Upload";

// Makes the add-on known to the add-on manager (before the settings object loads add-ons).
void registerAddon();

}  // namespace qbm::addons::upload
