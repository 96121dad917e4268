#pragma once
// The login pages a person sees in the browser: plain HTML forms that work without script, each
// carrying the CSRF field. Every value placed in a page is escaped here.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace qbm::service::pages {

struct Form {
  std::string csrfToken;
  std::string error;  // shown above the form when not empty
};

// E-mail form posting to user/login; `heading` distinguishes the sign-up page.
std::string emailPage(const Form& form, std::string_view heading, std::string_view action);
// Code form posting to user/login/otp for `email` (an address field when it is empty).
std::string codePage(const Form& form, std::string_view email);
// The browser login of a device: e-mail form, then code form, both posting to device/register.
std::string deviceEmailPage(const Form& form, std::string_view deviceId, std::string_view session);
std::string deviceCodePage(const Form& form, std::string_view deviceId, std::string_view session,
                           std::string_view email);
// A page with a heading and one line of text.
std::string messagePage(std::string_view heading, std::string_view text);

}  // namespace qbm::service::pages
