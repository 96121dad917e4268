#pragma once
// The "Tunnels" add-on: external tunnel programs and fixed URLs in place of the built-in tunnel.
//
// `registerAddon` makes the compiled-in add-on known to the add-ons manager; start-up calls it
// before the settings object (which loads the enabled add-ons) is created. Loading publishes the
// object "addons.Tunnels.TunnelRunnerProvider" (a CreateTunnelRunnerProvider) and the load hook
// subscribes the `--preferred-tunnel` option and its saving to the command-line events.
//
// Thread-safety: main thread only, like the add-ons manager.

namespace qbm::addons::tunnels {

inline constexpr const char* ADDON_NAME = "Tunnels";

void registerAddon();
// The load hook: creates a provider (reading or creating "tunnels.json") and subscribes its
// option registration and preference saving.
void load();

}  // namespace qbm::addons::tunnels
