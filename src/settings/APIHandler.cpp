/*
 * Holds the request-less API handler: each method ignores its arguments and returns the same
 * object from noRequestReply. A caller that checks "success" sees a failed request, and no network
 * traffic happens.
 */
#include "settings/APIHandler.h"

namespace qbm::settings {
namespace {
nlohmann::json noRequestReply() {
  return {{"success", false}, {"message", "Dummy API handler - no real requests made"}};
}
}  // namespace

nlohmann::json DummyAPIHandler::get(const std::string& /*endpoint*/,
                                    const RequestOptions& /*options*/) {
  return noRequestReply();
}
nlohmann::json DummyAPIHandler::post(const std::string& /*endpoint*/,
                                     const RequestOptions& /*options*/) {
  return noRequestReply();
}
nlohmann::json DummyAPIHandler::put(const std::string& /*endpoint*/,
                                    const RequestOptions& /*options*/) {
  return noRequestReply();
}

}  // namespace qbm::settings
