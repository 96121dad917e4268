#pragma once
// Process-wide setting constants.
//
// Fixed values are constexpr. The values that come from the process environment (STATIC_SERVER,
// TRANSFER_CHUNK_SIZE) are read once by initializeConstants(), which start-up calls before the
// .env file is applied, so a .env line cannot change them. An accessor used before that call
// reads the environment itself on first use.
//
// The four texts that the account add-on may replace at run time (support address, copyright,
// footer, static server) are guarded by a mutex: read them through their accessor at every use.
//
// Thread-safety: every function may be called from any thread.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/Errors.h"

namespace qbm::settings {

// Name of the static root directory below the base directory.
inline constexpr std::string_view DEFAULT_STATIC_ROOT = "static";
// User name of HTTP Basic authentication when none is given.
inline constexpr std::string_view DEFAULT_AUTH_USER_NAME = "qbm";
// Upload duration used when --upload is given without one (a RETENTION_TIMES label).
inline constexpr std::string_view DEFAULT_UPLOAD_DURATION = "6 hours";
// Transfer chunk size when TRANSFER_CHUNK_SIZE is not set: 256 KiB.
inline constexpr std::uint64_t DEFAULT_TRANSFER_CHUNK_SIZE = 262144;
// STATIC_SERVER when the variable is not set: "." is the sharing server itself.
inline constexpr std::string_view DEFAULT_STATIC_SERVER = ".";

// Language codes that the desktop window supports (none yet).
inline constexpr std::array<std::string_view, 0> LANGUAGES{};

// How long an uploaded item stays on the service. The label is what the command line accepts
// and what is sent to the service.
struct RetentionTime {
  std::string_view label;
  std::chrono::seconds duration;
};

// In the order of the --upload choices and of the desktop drop-down.
inline constexpr std::array<RetentionTime, 8> RETENTION_TIMES{{
    {"3 hours", std::chrono::hours(3)},
    {"6 hours", std::chrono::hours(6)},
    {"12 hours", std::chrono::hours(12)},
    {"1 day", std::chrono::hours(24)},
    {"3 days", std::chrono::hours(24 * 3)},
    {"7 days", std::chrono::hours(24 * 7)},
    {"14 days", std::chrono::hours(24 * 14)},
    {"30 days", std::chrono::hours(24 * 30)},
}};

// The retention entry with this label, or nullptr.
const RetentionTime* findRetentionTime(std::string_view label) noexcept;

// A setting read from the environment has a value the program cannot use (start-up maps it to
// exit status 1 with this text).
class SettingsError : public QbmError {
 public:
  using QbmError::QbmError;
};

// Reads STATIC_SERVER and TRANSFER_CHUNK_SIZE from the process environment. Throws SettingsError
// when TRANSFER_CHUNK_SIZE is not a positive whole number. Calling it again re-reads (tests).
void initializeConstants();

// Size of the pieces in which a share is read and sent (HTTP serving, peer-to-peer, download).
std::uint64_t TRANSFER_CHUNK_SIZE();

// Base address from which the download page loads its scripts and assets.
std::string STATIC_SERVER();
// The value of STATIC_SERVER at start-up (base of the stand-alone update address); never
// replaced at run time.
std::string DEFAULT_SERVER();
// Address of the product's support forum.
std::string SUPPORT_URL();
// One-line copyright and licence notice (download page footer).
std::string COPYRIGHT();
// Footer message of the download page (an HTML fragment with data-i18n keys).
std::string FOOTER_MESSAGE_HTML();

// Run-time replacement by the account add-on with the service's values.
void setStaticServer(std::string value);
void setSupportURL(std::string value);
void setCopyright(std::string value);
void setFooterMessageHTML(std::string value);

}  // namespace qbm::settings
