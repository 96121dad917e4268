#pragma once
// The resume state of one uploaded item: one small JSON file per item (named after the SHA-256
// of the item's absolute path) in the "resume" folder of the storage directory, readable and
// writable by the owner only (an encrypted upload keeps its content key there), replaced
// atomically on every save. Holds the upload's identifiers and endpoints, the chunk geometry,
// the service's receipt per confirmed chunk, and the item's size, modification time and
// metadata hash so that a changed item is never resumed.
//
// Loading reports every problem as ResumeValidationError with its own reason (corrupted, file
// gone, changed, expired); a refused state stays on disk until a new upload overwrites it.
//
// Thread-safety: none; one owner thread per tracker. `listResumeStates` only reads files.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "reader/SourceReader.h"

namespace qbm::addons::upload {

// UPLOAD_RESUME_EXPIRATION_DAYS, default 7.
std::int64_t resumeExpirationDays();

class ResumeTracker {
 public:
  // `filePath` as the user gave it; `reader` is borrowed and optional (it must outlive this).
  ResumeTracker(const std::string& filePath, std::uint64_t fileSize,
                reader::SourceReader* reader = nullptr);

  static ResumeTracker create(const std::string& uid, const std::string& retentionPeriod,
                              const std::string& filePath, std::uint64_t fileSize,
                              std::uint64_t chunkSize, std::uint64_t totalChunks,
                              const std::optional<std::string>& commitEndpoint,
                              const std::vector<std::string>& uploadEndpoints,
                              const std::string& uploadMethod,
                              const std::optional<std::string>& serverContext,
                              reader::SourceReader* reader = nullptr);

  // The resume folder: "resume" beside the file that findConfig("resume.json") names.
  static std::filesystem::path resumeDirectory();
  // "{first 16 hex of SHA-256(absolute path)}.json".
  static std::string stateFileName(const std::string& filePath);

  // False when there is no state file; true when a valid state was loaded; otherwise throws
  // ResumeValidationError.
  bool load();
  bool _validateFileIntegrity();
  void save();

  bool isDone(std::uint64_t chunk) const;
  void markDone(std::uint64_t chunk, const nlohmann::ordered_json& result,
                const std::optional<nlohmann::ordered_json>& e2eeTag = std::nullopt);
  std::uint64_t getCompletedCount() const;
  std::uint64_t getTotalChunks() const;
  std::vector<nlohmann::ordered_json> getUploadResponses() const;
  void cleanup();

  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  const std::filesystem::path& filePath() const { return filePath_; }
  const std::filesystem::path& stateFile() const { return stateFile_; }
  const std::filesystem::path& resumeDir() const { return resumeDir_; }

 private:
  std::filesystem::path filePath_;  // absolute
  std::string givenPath_;
  std::uint64_t fileSize_;
  reader::SourceReader* reader_;
  std::filesystem::path resumeDir_;
  std::filesystem::path stateFile_;
};

// What a resume offer shows for one stored state.
struct ResumeStateSummary {
  std::filesystem::path stateFile;
  std::string filePath;  // as the user gave it
  std::string fileName;  // its last component
  std::uint64_t size = 0;
  std::uint64_t completedChunks = 0;
  std::uint64_t totalChunks = 0;
  double progress = 0;  // completed / total, 0..1
  std::string retention;
  double created = 0;  // Unix seconds
};

// The states in the resume folder that parse, newest first; files that do not parse are
// skipped (loading the item's own tracker tells why).
std::vector<ResumeStateSummary> listResumeStates(
    const std::filesystem::path& directory = ResumeTracker::resumeDirectory());

}  // namespace qbm::addons::upload
