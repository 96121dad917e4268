#pragma once
// Reading what the user types at the terminal: a line, the answer to a prompt, or a secret line
// that is not echoed. Every wait also ends on Ctrl+C (it throws qbm::UserInterrupt). A line is
// cut at 4096 bytes, so a stream without line breaks cannot grow memory.
//
// Thread-safety: one reader at a time (standard input and the terminal's settings are
// process-wide).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qbm::util {

// The longest line kept; the rest of a longer line is read and dropped.
inline constexpr std::size_t MAX_TERMINAL_LINE = 4096;

// One line of standard input without its line break; nothing at end of input. Read byte by byte:
// nothing after the line is taken from the stream. Throws std::system_error when reading fails.
std::optional<std::string> readTerminalLine();

// Prints `prompt` (no line break) and reads one line, answered without surrounding white space;
// nothing at end of input or when standard input fails. When no answer comes (end of input,
// Ctrl+C) the prompt's line is ended, so the next message starts on a line of its own.
std::optional<std::string> readPromptAnswer(std::string_view prompt);

// True when standard input is a terminal (a prompt can be answered).
bool standardInputIsTerminal();

// Prints `prompt` and reads like readTerminalLine, with the terminal's echo switched off from
// before the prompt shows until the line is read (and restored on every way out), so the secret
// never shows on screen.
std::optional<std::string> readSecretLine(std::string_view prompt);

}  // namespace qbm::util
