#pragma once
// The "GUI" add-on as qbm sees it: the desktop module (qbm-gui.so beside the program, or in
// <prefix>/lib/quillbeam) and a reachable display make it count as loaded; the module itself is
// mapped with dlopen only when the desktop run starts, so a command-line run never maps wx. With
// --cli among the arguments the display is not connected to (a named one counts).
//
// Thread-safety: registration and loading on the main thread; the services handed to the module
// are thread-safe where the services behind them are.

#include <filesystem>
#include <optional>
#include <string>

namespace qbm::app {

// Makes the add-on known to the add-ons manager (register after the add-ons it requires).
void registerGuiAddon();

// The module file to load, when one is installed.
std::optional<std::filesystem::path> findGuiModule(const std::filesystem::path& executable);

// Nothing when DISPLAY or WAYLAND_DISPLAY names a display whose connection opens, else why none
// does (also logged by the GUI logger at debug level). Only local sockets and numeric or
// "localhost" TCP displays are tried; a display on a named remote host is not resolved and counts
// as unreachable. Never waits on a local server (a listener too busy to take the connection counts
// as reachable) and at most about a second on a TCP one.
std::optional<std::string> unreachableDisplay();

}  // namespace qbm::app
