/*
 * Reads a JSON configuration with "tunnels" and "settings", writing a default file when none
 * exists, and turns its entries into clients and runner factories. The "tunnels" map is loaded
 * once, at construction, into tunnelConfigs_; "settings" is re-read from disk on each use, so
 * setPreferredTunnel's write is seen by later lookups. getPreferredTunnel chooses among the usable
 * entries, createTunnelClient builds a fixed-URL or a program client for the chosen key, and
 * getTunnelRunnerClass wraps a base factory so every runner it makes shares this provider. Load
 * errors are logged and leave an empty map; saving a preference rethrows.
 */
#include "addons/tunnels/TunnelRunnerProvider.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "addons/tunnels/ExternalTunnelRunner.h"
#include "addons/tunnels/StaticURLTunnelClient.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "kernel/StorageLocator.h"
#include "settings/SettingsGetter.h"

namespace qbm::addons::tunnels {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using kernel::StorageLocator;

kernel::Logger logger() { return kernel::getLogger("Tunnels"); }

// Answers nothing for a non-object, a missing member or a non-string one, so a numeric "binary"
// counts as absent.
std::optional<std::string> textMember(const json& object, const char* name) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON true enables; a missing "enabled", or "true" as a string, disables the entry.
bool isEnabled(const json& entry) {
  const auto it = entry.find("enabled");
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

json programEntry(const char* name, const char* binary, std::vector<std::string> args,
                  const char* urlPattern) {
  return json{
      {"name", name},  {"binary", binary}, {"args", std::move(args)}, {"url_pattern", urlPattern},
      {"timeout", 30}, {"enabled", true}};
}

// The file is read whole, then parsed; json::parse throws on malformed text, and every caller
// catches it.
json readJsonFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw QbmError(fmt::format("cannot open {}", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw QbmError(fmt::format("cannot read {}", path.string()));
  return json::parse(text.str());
}

// Writes beside the target and renames, so a failed write never leaves half a file.
void writeJsonFile(const fs::path& path, const json& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // The temporary name is the full path plus ".tmp", e.g. dir/t.json becomes dir/t.json.tmp, in
  // the same directory so the rename stays on one file system.
  const fs::path temporary = fs::path(path).concat(".tmp");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) throw QbmError(fmt::format("cannot write {}", temporary.string()));
    out << content.dump(2) << '\n';
    // The flush and the second check catch write errors while the temporary can still be
    // abandoned, before it replaces anything.
    out.flush();
    if (!out) throw QbmError(fmt::format("cannot write {}", temporary.string()));
  }
  std::error_code error;
  fs::rename(temporary, path, error);
  if (error) {
    // The rename's error code is reused; a failed removal is ignored, since the error thrown is
    // about the replacement.
    fs::remove(temporary, error);
    throw QbmError(fmt::format("cannot replace {}", path.string()));
  }
}

// The file in the user's storage directory: the override when set, else the home or the platform
// location, whichever holds one. Never the working directory: a folder someone sent could carry
// a file of its own naming a program to run.
fs::path userConfigPath() {
  const StorageLocator& locator = StorageLocator::getInstance();
  // An override wins even when no file exists there yet.
  if (const auto dir = locator.overrideDir()) return *dir / CONFIG_FILE_NAME;
  // The home directory is checked before the platform one; when neither holds a file, the home
  // path is where a new one is created.
  for (const fs::path& dir : {locator.homeDir(), locator.platformDir()}) {
    std::error_code error;
    if (fs::exists(dir / CONFIG_FILE_NAME, error)) return dir / CONFIG_FILE_NAME;
  }
  return locator.homeDir() / CONFIG_FILE_NAME;
}

// Entries whose `binary` is a path are refused once, loudly, when the file is loaded; the
// usability check then skips them quietly.
void warnAboutPaths(const json& tunnels) {
  // Disabled entries and those with a non-empty "url" are skipped, since the URL takes precedence
  // and the binary is never run.
  for (const auto& [key, entry] : tunnels.items()) {
    const auto binary = textMember(entry, "binary");
    if (!binary || isProgramName(*binary) || !isEnabled(entry)) continue;
    if (const auto url = textMember(entry, "url"); url && !url->empty()) continue;
    logger()->warn(
        "Tunnel '{}' disabled: binary '{}' is not a program name; give the name of a program "
        "on the search path, not a path",
        key, *binary);
  }
}

// The lambda asks the settings singleton on each call rather than keeping a result.
ProgramLookup settingsLookup() {
  return
      [](std::string_view binary) { return settings::SettingsGetter::getInstance().which(binary); };
}

}  // namespace

// Every program entry is enabled; the fixed-URL example is disabled until the user sets a real
// domain.
json defaultTunnelsConfig() {
  json tunnels = json::object();
  tunnels["cloudflare"] = programEntry("Cloudflare Tunnel", "cloudflared",
                                       {"tunnel", "--url", "http://127.0.0.1:{port}"},
                                       R"(https://[^\s]+\.trycloudflare\.com)");
  tunnels["cloudflare-fixed"] =
      json{{"name", "Cloudflare Fixed Domain"},
           {"url", "https://tunnel.example.com"},
           {"enabled", false},
           {"_comment",
            "Example of fixed URL tunnel, just specify the URL. Enable and set your own domain."}};
  tunnels["ngrok"] = programEntry("ngrok", "ngrok", {"http", "{port}", "--log", "stdout"},
                                  R"(https://[^\s]+\.ngrok[^\s]*)");
  tunnels["localtunnel"] =
      programEntry("LocalTunnel", "lt", {"--port", "{port}"}, R"(https://[^\s]+\.loca\.lt)");
  tunnels["loophole"] =
      programEntry("loophole", "loophole", {"http", "{port}"}, R"(https://[^\s]+\.loophole\.site)");
  tunnels["devtunnel"] = programEntry("Dev Tunnel", "devtunnel", {"host", "-p", "{port}"},
                                      R"(https://[^\s]+\.devtunnels\.ms)");
  tunnels["bore"] =
      programEntry("bore", "bore", {"local", "{port}", "--to", "bore.pub"}, R"(bore\.pub:\d+)");
  json settings = json::object();
  settings["preferred_tunnel"] = "cloudflare";
  settings["fallback_order"] = {"cloudflare", "ngrok", "localtunnel", "loophole",
                                "devtunnel",  "bore",  "default"};
  json config = json::object();
  config["tunnels"] = std::move(tunnels);
  config["settings"] = std::move(settings);
  return config;
}

// An empty lookup function is replaced by the settings' `which`; the tunnels are loaded before the
// constructor returns.
TunnelRunnerProvider::TunnelRunnerProvider(std::optional<fs::path> configPath, ProgramLookup which)
    : configPath_(configPath ? std::move(*configPath) : userConfigPath()),
      which_(which ? std::move(which) : settingsLookup()) {
  loadTunnelConfigs();
}

void TunnelRunnerProvider::loadTunnelConfigs() {
  tunnelConfigs_ = json::object();
  try {
    std::error_code error;
    // When the file is missing, a default is written at userConfigPath() and configPath_ moves
    // there, even if an explicit path was given; when that write fails too, the map stays empty
    // without an error.
    if (!fs::exists(configPath_, error)) {
      createDefaultConfig();
      if (!fs::exists(configPath_, error)) return;
    }
    const json config = readJsonFile(configPath_);
    if (!config.is_object()) throw QbmError("the file does not hold a JSON object");
    const auto tunnels = config.find("tunnels");
    // A null "tunnels" is treated like an absent one and leaves the map empty.
    if (tunnels != config.end() && !tunnels->is_null()) {
      if (!tunnels->is_object()) throw QbmError("'tunnels' is not an object");
      tunnelConfigs_ = *tunnels;
    }
    logger()->info("Loaded {} tunnel configurations", tunnelConfigs_.size());
    warnAboutPaths(tunnelConfigs_);
  } catch (const std::exception& e) {
    // Reset again so that any throw, including one from the path warnings, leaves an empty map
    // rather than a partial one.
    tunnelConfigs_ = json::object();
    logger()->error("Failed to load tunnel configs: {}", e.what());
  }
}

void TunnelRunnerProvider::createDefaultConfig() {
  const fs::path target = userConfigPath();
  try {
    writeJsonFile(target, defaultTunnelsConfig());
    configPath_ = target;
    logger()->info("Created default tunnel configuration at {}", target.string());
  } catch (const std::exception& e) {
    logger()->debug("Could not create default config file: {}", e.what());
  }
}

json TunnelRunnerProvider::loadConfigObject() const {
  std::error_code error;
  // A missing file reads as an empty object, so setPreferredTunnel then writes a file holding only
  // the settings.
  if (!fs::exists(configPath_, error)) return json::object();
  json config = readJsonFile(configPath_);
  if (!config.is_object()) throw QbmError("the file does not hold a JSON object");
  return config;
}

json TunnelRunnerProvider::loadSettings() const {
  try {
    const json config = loadConfigObject();
    const auto settings = config.find("settings");
    // A missing or non-object "settings", or any read error, answers an empty object, which makes
    // the preferred tunnel the default one.
    if (settings != config.end() && settings->is_object()) return *settings;
  } catch (const std::exception& e) {
    logger()->error("Error loading config from {}: {}", configPath_.string(), e.what());
  }
  return json::object();
}

void TunnelRunnerProvider::saveConfig(const json& config) const {
  try {
    writeJsonFile(configPath_, config);
  } catch (const std::exception& e) {
    logger()->error("Failed to save config to {}: {}", configPath_.string(), e.what());
    throw;
  }
}

void TunnelRunnerProvider::setPreferredTunnel(const std::string& key) const {
  try {
    json config = loadConfigObject();
    // Only a non-object "settings" is replaced; every other key of the file is written back
    // unchanged.
    if (!config.contains("settings") || !config["settings"].is_object()) {
      config["settings"] = json::object();
    }
    config["settings"]["preferred_tunnel"] = key;
    saveConfig(config);
    logger()->info("Set preferred tunnel to '{}' in {}", key, configPath_.string());
  } catch (const std::exception& e) {
    logger()->error("Failed to set preferred tunnel: {}", e.what());
    throw;
  }
}

// Checked in order: an object and enabled; a non-empty URL decides alone, accepted with an http(s)
// scheme or a "{port}"; then a binary must be a bare program name and be found by the lookup. An
// entry with neither URL nor binary passes here.
bool TunnelRunnerProvider::isUsable(const std::string& key, const json& entry) const {
  if (!entry.is_object() || !isEnabled(entry)) return false;
  if (const auto url = textMember(entry, "url"); url && !url->empty()) {
    if (url->starts_with("http://") || url->starts_with("https://") ||
        url->find("{port}") != std::string::npos) {
      return true;
    }
    logger()->debug("Tunnel '{}' disabled: invalid fixed URL '{}'", key, *url);
    return false;
  }
  if (const auto binary = textMember(entry, "binary"); binary && !isProgramName(*binary)) {
    logger()->debug("Tunnel '{}' disabled: binary '{}' is not a program name", key, *binary);
    return false;
  }
  if (const auto binary = textMember(entry, "binary"); binary && !which_(*binary)) {
    logger()->debug("Tunnel '{}' disabled: binary '{}' not found in PATH", key, *binary);
    return false;
  }
  return true;
}

// Keys come in file order, which ordered_json keeps; each call runs the program lookup again for
// every entry.
std::vector<std::string> TunnelRunnerProvider::getAvailableTunnels(bool includeDefault) const {
  std::vector<std::string> keys;
  for (const auto& [key, entry] : tunnelConfigs_.items()) {
    if (isUsable(key, entry)) keys.push_back(key);
  }
  if (includeDefault) keys.emplace_back(DEFAULT_TUNNEL);
  return keys;
}

std::optional<TunnelEntry> TunnelRunnerProvider::getTunnelConfig(const std::string& key) const {
  const auto it = tunnelConfigs_.find(key);
  if (it == tunnelConfigs_.end()) return std::nullopt;
  return *it;
}

std::optional<std::string> TunnelRunnerProvider::getPreferredTunnel() const {
  const json settings = loadSettings();
  // A missing or non-string preference means the default, which answers nothing so the refined
  // runner is used.
  const std::string preferred = textMember(settings, "preferred_tunnel").value_or(DEFAULT_TUNNEL);
  if (preferred == DEFAULT_TUNNEL) return std::nullopt;
  const std::vector<std::string> available = getAvailableTunnels();
  const auto usable = [&available](const std::string& key) {
    return std::find(available.begin(), available.end(), key) != available.end();
  };
  if (usable(preferred)) {
    logger()->debug("Using preferred tunnel: {}", preferred);
    return preferred;
  }
  // E.g. preferred "ngrok" not installed and order ["ngrok", "bore", …]: "bore" is chosen if
  // usable; non-string items are skipped.
  if (const auto order = settings.find("fallback_order");
      order != settings.end() && order->is_array()) {
    for (const auto& item : *order) {
      if (!item.is_string()) continue;
      const std::string key = item.get<std::string>();
      // Reaching the default in the order stops the search, even when later keys are usable.
      if (key == DEFAULT_TUNNEL) return std::nullopt;
      if (usable(key)) {
        logger()->info("Using fallback tunnel: {} (preferred '{}' not available)", key, preferred);
        return key;
      }
    }
  }
  // With no fallback order, or none usable before its end, the first usable entry in file order
  // wins.
  if (!available.empty()) {
    logger()->info("Using first available tunnel: {} (preferred '{}' not available)",
                   available.front(), preferred);
    return available.front();
  }
  logger()->info(
      "No external tunnels available, falling back to builtin (preferred '{}' not "
      "available)",
      preferred);
  return std::nullopt;
}

std::unique_ptr<ExternalClient> TunnelRunnerProvider::createTunnelClient(const std::string& key,
                                                                         std::uint16_t port) const {
  auto entry = getTunnelConfig(key);
  if (!entry || !entry->is_object()) {
    throw QbmError(fmt::format("No config found for tunnel: {}", key));
  }
  // A non-empty URL makes a fixed-URL client whatever "binary" says, matching the usability check.
  if (const auto url = textMember(*entry, "url"); url && !url->empty()) {
    return std::make_unique<StaticURLTunnelClient>(std::move(*entry), port);
  }
  auto client = std::make_unique<ExternalTunnelClient>(std::move(*entry), port, which_);
  (void)client->buildCommand();  // an entry that cannot run fails here, while a fallback exists
  return client;
}

TunnelRunnerFactory TunnelRunnerProvider::getTunnelRunnerClass(TunnelRunnerFactory base) const {
  // weak_from_this gives a pointer only when this provider is owned by a shared_ptr; otherwise the
  // runners share a copy taken now, with the tunnels as loaded at this moment.
  std::shared_ptr<const TunnelRunnerProvider> self = weak_from_this().lock();
  if (!self) self = std::make_shared<TunnelRunnerProvider>(*this);
  return [base = std::move(base), self](std::uint64_t fileSize,
                                        const std::optional<net::ProxyConfig>& proxyConfig)
             -> std::unique_ptr<tunnel::TunnelRunner> {
    // The base factory is called once for each runner made, and its runner becomes the refined
    // one.
    return std::make_unique<ExternalTunnelRunner>(fileSize, proxyConfig,
                                                  base(fileSize, proxyConfig), self);
  };
}

void TunnelRunnerProvider::registerCLIArguments(CLI::App& parser) const {
  // The choices are computed once, at registration, and include the default; IsMember refuses any
  // other value.
  const std::vector<std::string> choices = getAvailableTunnels(true);
  parser
      .add_option("--preferred-tunnel", CLI::callback_t{},
                  fmt::format("Set preferred tunnel for future runs. Available: {}",
                              fmt::join(choices, ", ")))
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
      ->check(CLI::IsMember(choices))
      ->type_name(fmt::format("{{{}}}", fmt::join(choices, ",")));
}

void TunnelRunnerProvider::handlePreferredTunnelSetting(const cli::Arguments& args) const {
  const auto it = args.extras.find("preferredTunnel");
  // A missing or non-string value leaves the file untouched; a failed save propagates from
  // setPreferredTunnel.
  if (it == args.extras.end() || !it->is_string()) return;
  setPreferredTunnel(it->get<std::string>());
}

std::shared_ptr<TunnelRunnerProvider> createTunnelRunnerProvider(
    std::optional<fs::path> configPath) {
  return std::make_shared<TunnelRunnerProvider>(std::move(configPath));
}

}  // namespace qbm::addons::tunnels
