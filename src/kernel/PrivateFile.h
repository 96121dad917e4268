#pragma once
// Writing a file that only its owner may read (secrets, credentials, the device identifier).
//
// Thread-safety: free function; concurrent writers of one path race on the temporary file.

#include <filesystem>
#include <string>

namespace qbm::kernel {

// Writes `text` to a temporary file beside `path` with mode 0600, then renames it over `path`,
// so a crash never leaves a half-written file and the content is never readable by others.
// Throws std::system_error; the temporary file is removed on failure.
void writePrivateFileAtomically(const std::filesystem::path& path, const std::string& text);

}  // namespace qbm::kernel
