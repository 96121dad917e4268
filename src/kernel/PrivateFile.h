#pragma once
// Writing a file that only its owner may read (secrets, credentials, the device identifier).
//
// Thread-safety: free functions; each process writes its own temporary file, so concurrent
// writers of one path leave one whole version of it.

#include <filesystem>
#include <string>

namespace qbm::kernel {

// Writes `text` to a temporary file beside `path` with mode 0600, then renames it over `path`,
// so a crash never leaves a half-written file and the content is never readable by others.
// Throws std::system_error; the temporary file is removed on failure.
void writePrivateFileAtomically(const std::filesystem::path& path, const std::string& text);

// Creates `path` with `text` (mode 0600) only when it does not exist yet: true when this call
// created it, false when another writer was first (whose file stays as it is). Never leaves a
// half-written file. Throws std::system_error.
bool createPrivateFileOnce(const std::filesystem::path& path, const std::string& text);

}  // namespace qbm::kernel
