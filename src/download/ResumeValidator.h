#pragma once
// Remembers which item the bytes of a partial download belong to, so that a later `--resume`
// (also in a new process) continues only the same item. The validator (the item's ETag) lives
// in a small hidden file beside the output, ".<name>.qbm-resume": written before the first byte
// of a fresh body, removed once the download is complete. A side file rather than an extended
// attribute, because every file system (and every copy tool) keeps a plain file.
//
// Thread-safety: plain functions on the file system; one download per output path.

#include <optional>
#include <string>

namespace qbm::download {

// The side file that belongs to `outputPath`.
std::string resumeRecordPath(const std::string& outputPath);
// The validator remembered for `outputPath`, or nothing (no record, or an unreadable one).
std::optional<std::string> rememberedValidator(const std::string& outputPath);
// Records `validator` for `outputPath`; without one, removes any record (the bytes that follow
// cannot be identified).
void rememberValidator(const std::string& outputPath, const std::optional<std::string>& validator);
void forgetValidator(const std::string& outputPath);

// A strong validator out of an ETag value: the value itself, or nothing for a weak ("W/") or
// empty one, which cannot vouch for equal bytes.
std::optional<std::string> strongValidator(const std::optional<std::string>& etag);

}  // namespace qbm::download
