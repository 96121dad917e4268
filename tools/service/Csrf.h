#pragma once
// Cross-site request forgery guard of the service's form pages. A page GET sets a random cookie
// (named with the __Host- prefix, so that no share on a sibling host name can plant one) and
// puts HMAC(key, cookie) in the form field "csrfmiddlewaretoken"; a POST passes when the field
// matches its cookie (compared in constant time) and the Referer is one of our own pages.
//
// Thread-safety: const after construction.

#include <optional>
#include <string>

#include "tools/service/HttpMessages.h"

namespace qbm::service {

class CsrfGuard {
 public:
  static constexpr const char* kCookie = "__Host-qbm_csrf";
  static constexpr const char* kField = "csrfmiddlewaretoken";

  explicit CsrfGuard(std::string key);

  struct Issued {
    std::string formToken;
    std::optional<std::string> setCookie;  // a Set-Cookie value when the request had none
  };
  // The form token for a page answered to `request` (the cookie it carries, or a new one).
  Issued issue(const HttpRequest& request) const;

  // Why a form post is refused; none when it passes.
  std::optional<std::string> refusal(const HttpRequest& request, const std::string& field) const;

 private:
  std::string tokenFor(const std::string& cookie) const;
  std::string key_;
};

}  // namespace qbm::service
