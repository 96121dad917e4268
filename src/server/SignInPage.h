#pragma once
// The page a browser gets instead of its own sign-in dialog when it opens a password-protected
// share: one password field (the user name is pre-set to the command line's default and can be
// changed under "more"). Its script signs in with an XMLHttpRequest that carries the credentials,
// so the browser keeps them for the share's later requests, then reloads the page.
//
// Thread-safety: pure functions.

#include <string>
#include <string_view>

namespace qbm::server {

struct SignInPage {
  std::string html;
  std::string contentSecurityPolicy;  // allows only the page's own inline script, by its hash
};

// `failed`: the previous attempt carried credentials that were not accepted.
SignInPage signInPage(std::string_view defaultUser, bool failed);

// The query marker of the page's own sign-in request (see DownloadHandler::sendAuthChallenge).
inline constexpr std::string_view SIGN_IN_MARKER = "qbm-sign-in=1";

}  // namespace qbm::server
