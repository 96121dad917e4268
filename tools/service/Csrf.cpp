/*
 * Guards the service's form posts with a double-submit check. issue reuses the request's cookie or
 * makes a new random one, and returns the HMAC of that cookie as the form token, plus a Set-Cookie
 * value when the cookie is new. refusal requires a well-formed cookie, a field equal to that
 * cookie's HMAC, and a Referer on this Host over https.
 */
#include "tools/service/Csrf.h"

#include "tools/service/ServiceCrypto.h"

namespace qbm::service {
namespace {

bool isCookieValue(const std::string& value) {
  // A cookie of any other shape is treated as absent: issue replaces it and refusal rejects the
  // post.
  if (value.size() != 64) return false;
  for (const char c : value) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

CsrfGuard::CsrfGuard(std::string key) : key_(std::move(key)) {}

std::string CsrfGuard::tokenFor(const std::string& cookie) const {
  return hmacSha256Hex(key_, "csrf:" + cookie);
}

CsrfGuard::Issued CsrfGuard::issue(const HttpRequest& request) const {
  // Reusing a valid cookie keeps the form token the same across several pages and tabs, so an
  // earlier form still posts.
  if (auto cookie = cookieValue(request, kCookie); cookie && isCookieValue(*cookie)) {
    return Issued{tokenFor(*cookie), std::nullopt};
  }
  const std::string cookie = randomHex(32);
  // The __Host- prefix requires Secure and Path=/ with no Domain. Max-Age keeps the cookie for one
  // day.
  return Issued{tokenFor(cookie), std::string(kCookie) + "=" + cookie +
                                      "; Path=/; Secure; HttpOnly; SameSite=Lax; Max-Age=86400"};
}

std::optional<std::string> CsrfGuard::refusal(const HttpRequest& request,
                                              const std::string& field) const {
  const auto cookie = cookieValue(request, kCookie);
  if (!cookie || !isCookieValue(*cookie)) {
    return "CSRF cookie missing: load the form page first";
  }
  if (field.empty()) return "CSRF token missing";
  // The token is checked before the Referer, so a bad token is reported even when the Referer is
  // also wrong.
  if (!constantTimeEquals(field, tokenFor(*cookie))) {
    return "CSRF token does not belong to this session";
  }
  const std::string referer = headerValue(request, "Referer");
  const std::string origin = "https://" + headerValue(request, "Host") + "/";
  if (headerValue(request, "Host").empty() || !referer.starts_with(origin)) {
    return "Referer missing or not one of this service's pages";
  }
  return std::nullopt;
}

}  // namespace qbm::service
