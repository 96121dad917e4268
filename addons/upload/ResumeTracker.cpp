/*
 * Keeps the resume state of one upload as a JSON object in `data`, stored in a per-item file under
 * the resume folder. `create` fills a fresh tracker with the upload's parameters but writes
 * nothing. `load` reads an existing file, asks a SourceReader whether the item still matches the
 * recorded size, modification time and metadata hash, and checks the expiration days. During the
 * upload `markDone` records each chunk's receipt under its decimal number, `save` refreshes the
 * item's fingerprint before writing, and `getUploadResponses` returns the receipts in chunk order.
 * `listResumeStates` scans a folder for summaries without building trackers.
 */
#include "addons/upload/ResumeTracker.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "addons/upload/UploadTypes.h"
#include "kernel/Environment.h"
#include "kernel/Integer.h"
#include "kernel/PrivateFile.h"
#include "kernel/StorageLocator.h"

namespace qbm::addons::upload {

using Json = nlohmann::ordered_json;

namespace {

// The suggested next step attached when the integrity check fails with an error that is not
// already a ResumeValidationError.
constexpr const char* kChangedAction = "Please start a new upload with the current file.";

// Fractional seconds since the epoch, the same unit as "created" and the expiry arithmetic in
// load.
double unixNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Seconds with a nanosecond fraction, so tv_sec 1000 and tv_nsec 500000000 give 1000.5; nothing
// when stat fails, for example when the item is gone.
std::optional<double> modificationTime(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Two lowercase hex digits per digest byte, so SHA-256's 32 bytes give 64 characters; a failed
// digest throws instead of returning a partial string.
std::string sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Resolved against the current working directory, then normalized without touching the file
// system, so "a/./b" and "a/b" give the same path; symbolic links are not resolved.
std::filesystem::path absolutePath(const std::string& path) {
  return std::filesystem::absolute(std::filesystem::path(path)).lexically_normal();
}

}  // namespace

// Unset or empty gives 7; text that does not parse or is negative also gives 7; zero is accepted
// and makes a state expire as soon as any time has passed since it was created.
std::int64_t resumeExpirationDays() {
  const auto text = kernel::envNonEmpty("UPLOAD_RESUME_EXPIRATION_DAYS");
  if (!text) return 7;
  const auto days = kernel::parseInteger<std::int64_t>(*text);
  return days && *days >= 0 ? *days : 7;
}

// Only the parent directory of the located "resume.json" path is used.
std::filesystem::path ResumeTracker::resumeDirectory() {
  const auto config = kernel::StorageLocator::getInstance().findConfig(
      "resume.json", kernel::StorageLocator::Location::CURRENT);
  return config.parent_path() / "resume";
}

// Hashing the normalized absolute path lets two spellings of the same path share one state file;
// only the first 16 hex digits (64 bits) name it.
std::string ResumeTracker::stateFileName(const std::string& filePath) {
  return sha256Hex(absolutePath(filePath).string()).substr(0, 16) + ".json";
}

ResumeTracker::ResumeTracker(const std::string& filePath, std::uint64_t fileSize,
                             reader::SourceReader* reader)
    : filePath_(absolutePath(filePath)),
      givenPath_(filePath),
      fileSize_(fileSize),
      reader_(reader),
      resumeDir_(resumeDirectory()),
      stateFile_(resumeDir_ / stateFileName(filePath)) {
  // Created here so save can write without checking; no error code is passed, so a failure throws
  // from the constructor.
  std::filesystem::create_directories(resumeDir_);
}

ResumeTracker ResumeTracker::create(const std::string& uid, const std::string& retentionPeriod,
                                    const std::string& filePath, std::uint64_t fileSize,
                                    std::uint64_t chunkSize, std::uint64_t totalChunks,
                                    const std::optional<std::string>& commitEndpoint,
                                    const std::vector<std::string>& uploadEndpoints,
                                    const std::string& uploadMethod,
                                    const std::optional<std::string>& serverContext,
                                    reader::SourceReader* reader) {
  // The tracker only exists in memory until save is called; "created" and "metadataHash" are added
  // by save, not here.
  ResumeTracker tracker(filePath, fileSize, reader);
  Json& d = tracker.data;
  d["uid"] = uid;
  d["t"] = retentionPeriod;
  // Stored as given, not absolute, so summaries show the user's own spelling.
  d["filePath"] = filePath;
  d["size"] = fileSize;
  // A failed stat records 0.0; save later replaces it with the real time when stat succeeds.
  d["mtime"] = modificationTime(tracker.filePath_).value_or(0.0);
  d["chunkSize"] = chunkSize;
  d["totalChunks"] = totalChunks;
  // Absent optionals become JSON null rather than missing keys, so the state always has these
  // fields.
  d["commitEndpoint"] = commitEndpoint ? Json(*commitEndpoint) : Json(nullptr);
  d["uploadEndpoints"] = uploadEndpoints;
  d["uploadMethod"] = uploadMethod;
  d["serverContext"] = serverContext ? Json(*serverContext) : Json(nullptr);
  d["results"] = Json::object();
  return tracker;
}

// A missing state file, or an error while checking for it, reports false rather than throwing.
bool ResumeTracker::load() {
  std::error_code ec;
  if (!std::filesystem::exists(stateFile_, ec)) return false;
  std::ifstream in(stateFile_, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  try {
    data = Json::parse(text.str());
    if (!data.is_object()) throw std::invalid_argument("the state is not a JSON object");
  } catch (const std::exception& e) {
    // Reset before throwing, so a caller that catches the error never keeps a half-parsed state.
    data = Json::object();
    throw ResumeValidationError(fmt::format("corrupted resume state file: {}", e.what()),
                                givenPath_);
  }
  bool intact = false;
  try {
    intact = _validateFileIntegrity();
  } catch (const ResumeValidationError&) {
    throw;
  } catch (const std::exception& e) {
    throw ResumeValidationError(e.what(), givenPath_, kChangedAction);
  }
  // False means the item itself is missing, as opposed to changed.
  if (!intact) throw ResumeValidationError("file no longer exists", givenPath_);
  double created =
      data.contains("created") && data["created"].is_number() ? data["created"].get<double>() : 0.0;
  // A missing, non-numeric or zero "created" falls back to the state file's own modification time;
  // if that stat fails too, -1e18 makes the state count as expired.
  if (created == 0.0) {
    const auto written = modificationTime(stateFile_);
    created = written.value_or(-1e18);
  }
  const std::int64_t days = resumeExpirationDays();
  // With created 1000 and 7 days the state expires after 1000 + 604800 = 605800.
  if (unixNow() > created + static_cast<double>(days) * 86400.0) {
    throw ResumeValidationError(fmt::format("resume state has expired (older than {} days)", days),
                                givenPath_);
  }
  return true;
}

// Returns false only when the item is missing; a borrowed reader is used when one was given,
// otherwise one is built for this call and freed on return.
bool ResumeTracker::_validateFileIntegrity() {
  std::error_code ec;
  if (!std::filesystem::exists(filePath_, ec)) return false;
  std::unique_ptr<reader::SourceReader> built;
  reader::SourceReader* reader = reader_;
  if (reader == nullptr) {
    built = reader::SourceReader::build(filePath_);
    reader = built.get();
  }
  auto number = [this](const char* key) {
    return data.contains(key) && data[key].is_number() ? data[key].get<double>() : 0.0;
  };
  std::optional<std::string> hash;
  if (data.contains("metadataHash") && data["metadataHash"].is_string()) {
    hash = data["metadataHash"].get<std::string>();
  }
  // Missing or non-numeric "size" and "mtime" read as 0.0; the hash is passed only when stored as
  // a string, and the reader is asked to raise on a mismatch.
  return reader->validateIntegrity(static_cast<std::uint64_t>(number("size")), number("mtime"),
                                   hash, /*raiseOnError=*/true);
}

void ResumeTracker::save() {
  // Refreshed on each save, so a later load compares against the item as it was at the last save;
  // when stat fails the previous value stays.
  if (const auto written = modificationTime(filePath_)) data["mtime"] = *written;
  if (reader_ != nullptr) {
    if (const auto hash = reader_->getMetadataHash()) data["metadataHash"] = *hash;
  }
  // Set only once, so expiry counts from the first save, not the latest.
  if (!data.contains("created")) data["created"] = unixNow();
  // Written beside the state file and renamed over it, owner-only from its first byte.
  kernel::writePrivateFileAtomically(stateFile_, data.dump(2));
}

bool ResumeTracker::isDone(std::uint64_t chunk) const {
  return data.contains("results") && data["results"].contains(std::to_string(chunk));
}

// A repeated chunk number replaces its earlier receipt, so completed counts stay per distinct
// chunk.
void ResumeTracker::markDone(std::uint64_t chunk, const Json& result,
                             const std::optional<Json>& e2eeTag) {
  if (!data.contains("results") || !data["results"].is_object()) data["results"] = Json::object();
  data["results"][std::to_string(chunk)] = result;
  if (e2eeTag) {
    if (!data.contains("e2eeTags") || !data["e2eeTags"].is_array()) {
      data["e2eeTags"] = Json::array();
    }
    auto& tags = data["e2eeTags"];
    // Tags are compared as whole JSON values and added only when new; the search is linear in the
    // tags already stored.
    if (std::find(tags.begin(), tags.end(), *e2eeTag) == tags.end()) tags.push_back(*e2eeTag);
  }
}

std::uint64_t ResumeTracker::getCompletedCount() const {
  // Counts keys, including any outside 1..totalChunks.
  return data.contains("results") && data["results"].is_object() ? data["results"].size() : 0;
}

// Only an unsigned JSON integer counts; a negative or fractional value gives 0.
std::uint64_t ResumeTracker::getTotalChunks() const {
  return data.contains("totalChunks") && data["totalChunks"].is_number_unsigned()
             ? data["totalChunks"].get<std::uint64_t>()
             : 0;
}

std::vector<Json> ResumeTracker::getUploadResponses() const {
  std::vector<Json> responses;
  const std::uint64_t total = getTotalChunks();
  // Chunks are numbered from 1, so a total of 3 needs keys "1", "2" and "3"; a total of 0 gives an
  // empty list.
  for (std::uint64_t i = 1; i <= total; ++i) {
    const std::string key = std::to_string(i);
    const bool present = data.contains("results") && data["results"].contains(key);
    // A null, empty object or empty array receipt counts as missing, and the first gap throws.
    if (!present || data["results"][key].is_null() || data["results"][key].empty()) {
      throw std::runtime_error(fmt::format("Missing result for chunk {}", i));
    }
    responses.push_back(data["results"][key]);
  }
  return responses;
}

void ResumeTracker::cleanup() {
  std::error_code ec;
  // Errors are swallowed, so a file already gone is not a failure; `data` in memory is kept.
  std::filesystem::remove(stateFile_, ec);
}

std::vector<ResumeStateSummary> listResumeStates(const std::filesystem::path& directory) {
  std::vector<ResumeStateSummary> states;
  std::error_code ec;
  // A missing or unreadable directory yields no entries instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    if (entry.path().extension() != ".json" || !entry.is_regular_file(ec)) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Parsing without exceptions gives a discarded value on bad text, which the object check below
    // skips.
    const Json state = Json::parse(text.str(), nullptr, false);
    if (!state.is_object() || !state.contains("filePath") || !state["filePath"].is_string()) {
      continue;
    }
    ResumeStateSummary summary;
    summary.stateFile = entry.path();
    summary.filePath = state["filePath"].get<std::string>();
    summary.fileName = std::filesystem::path(summary.filePath).filename().string();
    summary.size = state.value("size", std::uint64_t{0});
    summary.totalChunks = state.value("totalChunks", std::uint64_t{0});
    summary.completedChunks =
        state.contains("results") && state["results"].is_object() ? state["results"].size() : 0;
    // Three of twelve chunks give 0.25; a zero total gives 0 instead of dividing by zero.
    summary.progress = summary.totalChunks == 0 ? 0.0
                                                : static_cast<double>(summary.completedChunks) /
                                                      static_cast<double>(summary.totalChunks);
    summary.retention = state.value("t", std::string());
    summary.created = state.contains("created") && state["created"].is_number()
                          ? state["created"].get<double>()
                          : 0.0;
    states.push_back(std::move(summary));
  }
  // Newest first; states without a numeric "created" count as 0 and sort last, unlike load, which
  // falls back to the file's time.
  std::sort(states.begin(), states.end(),
            [](const auto& a, const auto& b) { return a.created > b.created; });
  return states;
}

}  // namespace qbm::addons::upload
