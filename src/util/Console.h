#pragma once
// Console output for every user-facing line of the program.
//
// Thread-safety: flushPrint may be called from any thread; each call writes one whole line and
// flushes, so lines of different threads interleave only as whole lines.

#include <cstdio>
#include <string>
#include <string_view>

namespace qbm::util {

// Prints `text` and a line break to standard output and flushes at once. Bytes that are not valid
// UTF-8 are replaced by U+FFFD so a stray byte never breaks the terminal or the caller.
void flushPrint(std::string_view text);

// Same as flushPrint, to another stream (tests, the desktop's output pane).
void flushPrintTo(std::FILE* stream, std::string_view text);

// `text` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string sanitizeUtf8(std::string_view text);

}  // namespace qbm::util
