#pragma once
// Reading one answer from the user on standard input after a prompt, in a way that Ctrl+C ends
// at once (the wait also watches the shutdown wake-up).
//
// Thread-safety: one reader at a time (the login runs on one thread).

#include <optional>
#include <string>
#include <string_view>

namespace qbm::addons::features {

// Prints `prompt` (no line break), reads one line and answers it without surrounding white
// space; nothing at the end of input. Throws qbm::UserInterrupt on Ctrl+C. A line is cut at
// 4096 bytes so a stream without line breaks cannot grow memory.
std::optional<std::string> readConsoleLine(std::string_view prompt);

}  // namespace qbm::addons::features
