/*
 * Keeps, beside each output file, a small record of the strong validator (ETag) that names the
 * remote item a partial file's bytes came from. resumeRecordPath derives the record's path,
 * rememberValidator writes it through a temporary file and a rename, rememberedValidator reads it
 * back within a length bound, and forgetValidator deletes it. strongValidator decides which ETag
 * values are worth recording. These functions share no state except that record on disk, and a
 * missing, empty or over-long record reads as nothing.
 */
#include "download/ResumeValidator.h"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "kernel/Logging.h"

namespace qbm::download {
namespace fs = std::filesystem;

namespace {

// A validator is a short header value; a larger record is not one of ours.
constexpr std::size_t kMaxValidatorLength = 512;

}  // namespace

// Example: "/tmp/out/a.iso" gives "/tmp/out/.a.iso.qbm-resume"; a bare "a.iso" has an empty parent
// path, so its record is ".a.iso.qbm-resume" in the current directory.
std::string resumeRecordPath(const std::string& outputPath) {
  const fs::path output(outputPath);
  // Appended piece by piece: GCC 12's -Wrestrict misfires on "." + std::string.
  std::string name(1, '.');
  name += output.filename().string();
  name += ".qbm-resume";
  return (output.parent_path() / name).string();
}

std::optional<std::string> rememberedValidator(const std::string& outputPath) {
  std::ifstream in(resumeRecordPath(outputPath), std::ios::binary);
  if (!in) return std::nullopt;
  // Reads one byte beyond the limit so that an over-long record can be detected: 513 bytes read
  // means the record is longer than 512, and it is rejected.
  std::string text(kMaxValidatorLength + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.empty() || text.size() > kMaxValidatorLength) return std::nullopt;
  return text;
}

void rememberValidator(const std::string& outputPath,
                       const std::optional<std::string>& validator) {
  if (!validator) {
    forgetValidator(outputPath);
    return;
  }
  const std::string record = resumeRecordPath(outputPath);
  const std::string temporary = record + ".tmp";
  {
    // Writing to a ".tmp" file and renaming it means a reader sees either the previous record or
    // the whole new one, never a half-written one.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << *validator;
    if (!out.flush()) {
      kernel::getLogger("WebRTCDownloader")->debug("Cannot write the resume record {}", record);
    }
  }
  std::error_code error;
  fs::rename(temporary, record, error);
  if (error) {
    // An old record must not vouch for the bytes that follow.
    fs::remove(temporary, error);
    forgetValidator(outputPath);
  }
}

// The error_code overload makes removing a record that does not exist a silent no-op.
void forgetValidator(const std::string& outputPath) {
  std::error_code error;
  fs::remove(resumeRecordPath(outputPath), error);
}

std::optional<std::string> strongValidator(const std::optional<std::string>& etag) {
  // The 512-byte bound matches the read limit in rememberedValidator, so any validator this
  // function accepts can later be read back.
  if (!etag || etag->empty() || etag->starts_with("W/") || etag->size() > kMaxValidatorLength) {
    return std::nullopt;
  }
  return etag;
}

}  // namespace qbm::download
