/*
 * Builds each login page as one complete HTML string: the public functions assemble a body from
 * the private pieces (form start with the CSRF field, address field, six-digit code field, hidden
 * inputs) and `page` wraps it in a shared document with inline styling. Each outside value passes
 * through escapeHtml before it reaches the markup: titles, headings, error text, addresses, device
 * ids, session values and form actions. The fixed literals go in unescaped. The device pages
 * repeat deviceId and session as hidden inputs, so the code post carries the same pair as the
 * address post before it.
 */
#include "tools/service/LoginPages.h"

#include "tools/service/HttpMessages.h"

namespace qbm::service::pages {
namespace {

// The title is escaped here, but `body` is inserted as it stands, so callers pass markup they have
// already escaped, as every public function below does.
std::string page(std::string_view title, const std::string& body) {
  return R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)" +
         escapeHtml(title) +
         R"( · Quillbeam</title>
<style>
body{font-family:system-ui,sans-serif;max-width:26rem;margin:4rem auto;padding:0 1rem;color:#222}
h1{font-size:1.4rem}label{display:block;margin:1rem 0 .3rem}
input[type=email],input[type=text]{width:100%;padding:.5rem;font-size:1rem;box-sizing:border-box}
button{margin-top:1rem;padding:.5rem 1.2rem;font-size:1rem}
.error{color:#a00;border:1px solid #a00;padding:.5rem}.hint{color:#555}
</style>
</head>
<body>
)" + body +
         "</body>\n</html>\n";
}

// Both the name and the value pass through escapeHtml before they are placed inside the attribute
// quotes.
std::string hidden(std::string_view name, std::string_view value) {
  return R"(<input type="hidden" name=")" + escapeHtml(name) + R"(" value=")" + escapeHtml(value) +
         "\">\n";
}

// Opens the form without closing it: callers append their fields, a button and the closing tag.
// The error paragraph appears only when `form.error` is not empty.
std::string formStart(const Form& form, std::string_view action) {
  std::string html;
  if (!form.error.empty()) html += "<p class=\"error\">" + escapeHtml(form.error) + "</p>\n";
  html += "<form method=\"post\" action=\"" + escapeHtml(action) + "\">\n";
  // The program's client reads this exact attribute order.
  html += hidden("csrfmiddlewaretoken", form.csrfToken);
  return html;
}

// The maxlength and type checks run in the browser only; a hand-made post is not bound by them.
std::string emailField() {
  return "<label for=\"email\">E-mail address</label>\n"
         "<input type=\"email\" id=\"email\" name=\"email\" required autocomplete=\"email\" "
         "maxlength=\"254\">\n";
}

// The six-digit pattern is a browser hint only; the posted code still reaches the server unchecked
// by this markup.
std::string codeField() {
  return "<label for=\"otp\">Code</label>\n"
         "<input type=\"text\" id=\"otp\" name=\"otp\" required inputmode=\"numeric\" "
         "pattern=\"[0-9]{6}\" maxlength=\"6\" autocomplete=\"one-time-code\">\n";
}

}  // namespace

// The heading serves as both the document title and the h1, and the action comes from the caller,
// so the login and sign-up pages share this one builder.
std::string emailPage(const Form& form, std::string_view heading, std::string_view action) {
  return page(heading, "<h1>" + escapeHtml(heading) + "</h1>\n" +
                           "<p class=\"hint\">We send a 6-digit code to this address. A new "
                           "address gets its account on the first login.</p>\n" +
                           formStart(form, action) + emailField() +
                           "<button type=\"submit\">Send code</button>\n</form>\n");
}

std::string codePage(const Form& form, std::string_view email) {
  const std::string hint = email.empty() ? "Enter the address and the 6-digit code we sent to it."
                                         : "We sent a 6-digit code to " + escapeHtml(email) +
                                               ". It is valid for 10 minutes.";
  return page("Enter your code", "<h1>Enter your code</h1>\n<p class=\"hint\">" + hint + "</p>\n" +
                                     formStart(form, "/user/login/otp") +
                                     (email.empty() ? emailField() : hidden("email", email)) +
                                     codeField() +
                                     "<button type=\"submit\">Sign in</button>\n</form>\n");
}

std::string deviceEmailPage(const Form& form, std::string_view deviceId, std::string_view session) {
  return page("Sign in this device",
              "<h1>Sign in this device</h1>\n<p class=\"hint\">Enter your e-mail address; we "
              "send you a code to finish the sign-in of the program that opened this "
              "page.</p>\n" +
                  formStart(form, "/device/register") + hidden("deviceId", deviceId) +
                  hidden("session", session) + emailField() +
                  "<button type=\"submit\">Send code</button>\n</form>\n");
}

// Now the address is hidden too, so this post carries deviceId, session, email and otp together.
std::string deviceCodePage(const Form& form, std::string_view deviceId, std::string_view session,
                           std::string_view email) {
  return page("Enter your code",
              "<h1>Enter your code</h1>\n<p class=\"hint\">We sent a 6-digit code to " +
                  escapeHtml(email) + ". It is valid for 10 minutes.</p>\n" +
                  formStart(form, "/device/register") + hidden("deviceId", deviceId) +
                  hidden("session", session) + hidden("email", email) + codeField() +
                  "<button type=\"submit\">Sign in</button>\n</form>\n");
}

// Has no form and therefore no CSRF field; both texts are escaped.
std::string messagePage(std::string_view heading, std::string_view text) {
  return page(heading, "<h1>" + escapeHtml(heading) + "</h1>\n<p>" + escapeHtml(text) + "</p>\n");
}

}  // namespace qbm::service::pages
