#pragma once
// Reading what the user types at the terminal: a line, or a secret line that is not echoed.
// Both waits also end on Ctrl+C (they throw qbm::UserInterrupt).
//
// Thread-safety: main thread (standard input and the terminal's settings are process-wide).

#include <optional>
#include <string>
#include <string_view>

namespace qbm::download {

// One line of standard input without its line break; nothing at end of input.
std::optional<std::string> readTerminalLine();

// True when standard input is a terminal (a prompt can be answered).
bool standardInputIsTerminal();

// Prints `prompt` and reads like readTerminalLine, with the terminal's echo switched off from
// before the prompt shows until the line is read (and restored on every way out), so the secret
// never shows on screen.
std::optional<std::string> readSecretLine(std::string_view prompt);

}  // namespace qbm::download
