#pragma once
// The parsed command line: one record that the share flow, the download flow, the add-ons'
// observers and the desktop front end all read. Members are named after the options'
// destinations (`--max-downloads` → maxDownloads).
//
// Thread-safety: a plain value; copy it to hand it to another thread.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "settings/Constants.h"
#include "net/Proxy.h"

namespace qbm::cli {

struct Arguments {
  // Global options (accepted before and after the command word).
  bool version = false;
  bool cli = false;
  std::optional<std::string> logLevel;  // upper-cased level name, or a path kept unchanged
  std::optional<std::string> proxy;

  // "share", "download", an add-on's command, or empty when none was given.
  std::optional<std::string> command;

  // share
  std::optional<std::string> file;
  std::optional<std::string> json;
  std::optional<std::string> upload;  // a retention label; the default one when given bare
  bool resume = false;                // also the download command's --resume
  std::optional<std::int64_t> pause;
  std::uint64_t maxDownloads = 0;
  std::uint64_t timeout = 0;  // seconds
  std::optional<std::uint16_t> port;
  std::string authUser{settings::DEFAULT_AUTH_USER_NAME};  // also the download command's
  std::optional<std::string> authPassword;                 // also the download command's
  bool forceRelay = false;
  bool e2ee = false;

  // download
  std::optional<std::string> url;
  std::optional<std::string> output;

  // Options that add-ons registered, by destination: true for a given flag, the text of a
  // given value; options that were not given are absent.
  nlohmann::json extras = nlohmann::json::object();
};

// The share flow as the command line and the desktop call it: the parsed arguments and the proxy
// of --proxy; answers the exit status.
using ShareFunction =
    std::function<int(const Arguments& args, const std::optional<net::ProxyConfig>& proxyConfig)>;

// The desktop add-on's entry (its exported object "runGUIMain"): runs the window with the share
// flow it is handed and answers the exit status.
using GuiMainFunction = std::function<int(ShareFunction)>;

}  // namespace qbm::cli
