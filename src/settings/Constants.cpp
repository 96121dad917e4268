/*
 * Keeps run-time settings in one State created on first use, with every field guarded by its
 * mutex. The environment-based values are loaded by readEnvironmentLocked, called either
 * explicitly by initializeConstants or on first access through initializedState. Accessors return
 * copies taken under the lock. The fixed texts bypass initialization, so they stay readable even
 * when parsing the environment throws.
 */
#include "settings/Constants.h"

#include <cstdlib>
#include <mutex>

#include "kernel/Integer.h"

namespace qbm::settings {
namespace {

constexpr std::string_view kSupportURL = "https://quillbeam.org/forum";
constexpr std::string_view kCopyright =
    "Copyright (c) 2026 the Quillbeam developers. Released under the MIT License.";
constexpr std::string_view kFooterMessageHTML =
    "<span data-i18n=\"footer.message\"><br>PS: Wishing you a great day! Download your free file "
    "sharing app at</span> <br>"
    "<a target=\"_blank\" href=\"https://quillbeam.org/download\">quillbeam.org</a><br>"
    "<span data-i18n=\"footer.period\">.</span><br>";

// All fields, not only initialized, are read and written under mutex. The defaults hold until the
// environment is read.
struct State {
  std::mutex mutex;
  bool initialized = false;  // guarded by mutex
  std::uint64_t transferChunkSize = DEFAULT_TRANSFER_CHUNK_SIZE;
  std::string staticServer{DEFAULT_STATIC_SERVER};
  std::string defaultServer{DEFAULT_STATIC_SERVER};
  std::string supportURL{kSupportURL};
  std::string copyright{kCopyright};
  std::string footerMessageHTML{kFooterMessageHTML};
};

// The function-local static is constructed on first call, with initialization that the language
// makes thread-safe.
State& state() {
  static State instance;
  return instance;
}

std::uint64_t parseChunkSize(std::string_view text) {
  // Whole number in decimal, surrounding blanks allowed; zero would make every transfer loop
  // forever, so it is refused with the rest.
  const auto value = kernel::parseLenientInteger<std::uint64_t>(text);
  if (!value || *value == 0) {
    throw SettingsError("Invalid TRANSFER_CHUNK_SIZE '" + std::string(text) +
                        "': must be a positive whole number of bytes");
  }
  return *value;
}

// The new values are built in locals first. If parseChunkSize throws, State is left unchanged with
// initialized false, so the next accessor reads the environment again and throws again.
void readEnvironmentLocked(State& s) {
  std::uint64_t chunkSize = DEFAULT_TRANSFER_CHUNK_SIZE;
  if (const char* raw = std::getenv("TRANSFER_CHUNK_SIZE")) chunkSize = parseChunkSize(raw);
  std::string staticServer{DEFAULT_STATIC_SERVER};
  if (const char* raw = std::getenv("STATIC_SERVER")) staticServer = raw;
  s.transferChunkSize = chunkSize;
  s.staticServer = staticServer;
  // defaultServer takes the same value at load. setStaticServer later changes only staticServer.
  s.defaultServer = staticServer;
  s.initialized = true;
}

// std::mutex is not recursive, so readEnvironmentLocked must not lock, and callers lock again
// after this returns.
State& initializedState() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.initialized) readEnvironmentLocked(s);
  return s;
}

// The member pointer lets one helper serve every string field. Returning a copy leaves the caller
// no reference into guarded state.
std::string readText(std::string State::*member) {
  State& s = initializedState();
  std::lock_guard lock(s.mutex);
  return s.*member;
}

void writeText(std::string State::*member, std::string value) {
  State& s = initializedState();
  std::lock_guard lock(s.mutex);
  s.*member = std::move(value);
}

// The texts that do not come from the environment stay readable when reading it failed: the
// error report of that very failure prints the support address.
std::string readFixedText(std::string State::*member) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.*member;
}

void writeFixedText(std::string State::*member, std::string value) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.*member = std::move(value);
}

}  // namespace

// Exact, case-sensitive linear search: "6 hours" is found, while "6 Hours" gives nullptr.
const RetentionTime* findRetentionTime(std::string_view label) noexcept {
  for (const auto& entry : RETENTION_TIMES) {
    if (entry.label == label) return &entry;
  }
  return nullptr;
}

void initializeConstants() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Re-reads unconditionally, unlike initializedState, which reads only once.
  readEnvironmentLocked(s);
}

std::uint64_t TRANSFER_CHUNK_SIZE() {
  State& s = initializedState();
  std::lock_guard lock(s.mutex);
  return s.transferChunkSize;
}

std::string STATIC_SERVER() { return readText(&State::staticServer); }
std::string DEFAULT_SERVER() { return readText(&State::defaultServer); }
std::string SUPPORT_URL() { return readFixedText(&State::supportURL); }
std::string COPYRIGHT() { return readFixedText(&State::copyright); }
std::string FOOTER_MESSAGE_HTML() { return readFixedText(&State::footerMessageHTML); }

void setStaticServer(std::string value) { writeText(&State::staticServer, std::move(value)); }
void setSupportURL(std::string value) { writeFixedText(&State::supportURL, std::move(value)); }
void setCopyright(std::string value) { writeFixedText(&State::copyright, std::move(value)); }
void setFooterMessageHTML(std::string value) {
  writeFixedText(&State::footerMessageHTML, std::move(value));
}

}  // namespace qbm::settings
