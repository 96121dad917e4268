#pragma once
// The tunnels add-on's configuration ("tunnels.json": tunnel entries in file order and the
// preference settings), the choice of the tunnel for a share, the `--preferred-tunnel` option,
// and the refinement of the share flow's tunnel runner factory.
//
// The entries are read once, at construction; the settings are read afresh from the file each
// time they are needed, so a preference saved while the command line is handled applies to the
// share that follows.
//
// Owns its copy of the entries. Thread-safety: const members may be called from any thread;
// writes (`setPreferredTunnel`) happen only while the command line is handled, before any
// runner exists.

#include <CLI/CLI.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "addons/tunnels/ExternalClient.h"
#include "addons/tunnels/ExternalTunnelClient.h"
#include "cli/Arguments.h"
#include "tunnel/TunnelRunner.h"
#include "net/Proxy.h"

namespace qbm::addons::tunnels {

inline constexpr const char* CONFIG_FILE_NAME = "tunnels.json";
inline constexpr const char* DEFAULT_TUNNEL = "default";

// What the share flow builds its runner with: (size of the item, proxy of --proxy).
using TunnelRunnerFactory = tunnel::TunnelRunnerFactory;

// The file written when none exists: the seven ready-made entries and the settings.
nlohmann::ordered_json defaultTunnelsConfig();

class TunnelRunnerProvider : public std::enable_shared_from_this<TunnelRunnerProvider> {
 public:
  // `configPath` empty: "tunnels.json" in the user's storage directory (never the working
  // directory). `which` empty: the settings' program lookup.
  explicit TunnelRunnerProvider(std::optional<std::filesystem::path> configPath = std::nullopt,
                                ProgramLookup which = {});

  const std::filesystem::path& configPath() const { return configPath_; }
  // The `tunnels` object as loaded (empty when there is none).
  const nlohmann::ordered_json& tunnelConfigs() const { return tunnelConfigs_; }

  // Usable keys in file order, then "default" when asked.
  std::vector<std::string> getAvailableTunnels(bool includeDefault = false) const;
  std::optional<TunnelEntry> getTunnelConfig(const std::string& key) const;

  // The `settings` member as the file holds it now; an empty object when absent or unreadable.
  nlohmann::ordered_json loadSettings() const;
  // The external tunnel to use, or nothing for the runner underneath.
  std::optional<std::string> getPreferredTunnel() const;

  // A factory whose runners start the preferred external tunnel, or act as the ones `base`
  // builds when none is usable.
  TunnelRunnerFactory getTunnelRunnerClass(TunnelRunnerFactory base) const;

  // The client of the external tunnel `key` for the local `port`. Throws QbmError "No config
  // found for tunnel: {key}" for an unknown key.
  std::unique_ptr<ExternalClient> createTunnelClient(const std::string& key,
                                                     std::uint16_t port) const;

  // Adds --preferred-tunnel to the share command, its choices the usable keys and "default".
  void registerCLIArguments(CLI::App& parser) const;
  // Saves the option's value (args.extras["preferredTunnel"]) when it was given.
  void handlePreferredTunnelSetting(const cli::Arguments& args) const;
  void setPreferredTunnel(const std::string& key) const;

 private:
  void loadTunnelConfigs();
  void createDefaultConfig();
  nlohmann::ordered_json loadConfigObject() const;
  void saveConfig(const nlohmann::ordered_json& config) const;
  bool isUsable(const std::string& key, const nlohmann::ordered_json& entry) const;

  std::filesystem::path configPath_;
  ProgramLookup which_;
  nlohmann::ordered_json tunnelConfigs_ = nlohmann::ordered_json::object();
};

// The add-on's exported object "TunnelRunnerProvider": a provider for a configuration file (or
// the default one).
using CreateTunnelRunnerProvider =
    std::function<std::shared_ptr<TunnelRunnerProvider>(std::optional<std::filesystem::path>)>;
std::shared_ptr<TunnelRunnerProvider> createTunnelRunnerProvider(
    std::optional<std::filesystem::path> configPath = std::nullopt);

}  // namespace qbm::addons::tunnels
