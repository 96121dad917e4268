#pragma once
// One upload attempt of the share flow (`doUpload`): announce or resume, execute, and turn the
// upload errors into abort results with their messages. The loop that retries push as pull
// lives in ShareFlow.cpp, beside the serving it shares with a plain share.
//
// Thread-safety: the share flow's thread.

#include <optional>
#include <string>
#include <variant>

#include "addons/upload/BaseUpload.h"
#include "cli/Arguments.h"

namespace qbm::app {

// No result (the announcement was refused and reported), a result, or an abort result.
using UploadAttempt =
    std::variant<std::monostate, addons::upload::UploadResult, addons::upload::UploadAbortResult>;

UploadAttempt doUpload(addons::upload::BaseUpload& uploadMethod, const cli::Arguments& args,
                       const std::string& uid, const std::optional<std::string>& link);

// The message of an attempt that ended without success ("Unknown error" / `fallback` when none).
std::string attemptMessage(const UploadAttempt& attempt, const std::string& fallback);

}  // namespace qbm::app
