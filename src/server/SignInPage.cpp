/*
 * Builds the sign-in page that a password-protected share serves, together with its
 * Content-Security-Policy header. signInPage assembles the document from fixed markup, the shared
 * notice style, the escaped default user name, an optional failure message and the inline script
 * kScript. The policy admits that script only by its SHA-256 hash, which scriptHash computes from
 * the same kScript bytes. The embedded text and the hashed text must therefore stay byte-for-byte
 * identical, or the browser blocks the script.
 */
#include "server/SignInPage.h"

#include <openssl/evp.h>

#include <array>

#include "kernel/HtmlEscaping.h"
#include "kernel/NoticePage.h"

namespace qbm::server {
namespace {

// Signs in on "/status" (served at the root, so the browser keeps the credentials for every path
// of the share), then reloads. A refused password is reported on the page, never in a dialog.
constexpr std::string_view kScript = R"JS(
"use strict";
const form = document.getElementById("sign-in");
const message = document.getElementById("message");
form.addEventListener("submit", (event) => {
  event.preventDefault();
  const user = document.getElementById("user").value || form.dataset.defaultUser;
  const password = document.getElementById("password").value;
  if (!password) { message.textContent = "Please enter the password."; return; }
  message.textContent = "Checking…";
  const xhr = new XMLHttpRequest();
  xhr.open("GET", "/status?qbm-sign-in=1", true, user, password);
  xhr.onload = () => {
    if (xhr.status === 200) { location.reload(); return; }
    message.textContent = xhr.status === 429
        ? "Too many wrong attempts. Wait a minute, then try again."
        : "That password is not right. Please check it and try again.";
    document.getElementById("password").select();
  };
  xhr.onerror = () => { message.textContent = "The sender could not be reached. Try again."; };
  xhr.send();
});
)JS";

// Digests kScript with SHA-256 and Base64-encodes the digest, the form that a CSP 'sha256-…'
// source expects. Any edit to kScript, even to whitespace, changes the result. Because the page
// embeds the same constant, the page and the hash stay in step.
std::string scriptHash() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(kScript.data(), kScript.size(), digest.data(), &length, EVP_sha256(), nullptr);
  // Base64 makes 4 characters of each started group of 3 bytes, plus 1 for the NUL that
  // EVP_EncodeBlock appends. For the 32-byte SHA-256 digest that is 11 groups, so 44 characters
  // are used.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  // The return value counts the encoded characters without the trailing NUL, so the string built
  // below excludes it.
  const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(length));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

}  // namespace

SignInPage signInPage(std::string_view defaultUser, bool failed) {
  // Escaped once and placed in two double-quoted attributes: the form's data-default-user and the
  // user field's value.
  const std::string user = kernel::escapeHtml(defaultUser);
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<title>Password needed · Quillbeam</title><style>";
  html += kernel::noticePageStyle();
  html +=
      "details{margin-top:0.2rem;font-size:0.9rem;text-align:left}"
      "summary{cursor:pointer;color:#6b7280}details input{width:100%;margin-top:0.4rem}"
      "</style></head><body><main>"
      "<svg class=\"mark\" viewBox=\"0 0 16 16\" aria-hidden=\"true\"><path d=\"M5 7V5a3 3 0 0 1 6 "
      "0v2\" fill=\"none\" stroke=\"#2f6fde\" stroke-width=\"1.6\"/><rect x=\"3\" y=\"7\" "
      "width=\"10\" height=\"8\" rx=\"1.5\" fill=\"#2f6fde\"/></svg>"
      "<h1>This share needs a password</h1>"
      "<p>Enter the password the sender gave you to see the download.</p>"
      "<form id=\"sign-in\" data-default-user=\"";
  // The script falls back to this value (form.dataset.defaultUser) when the user name field is
  // left empty.
  html += user;
  html +=
      "\"><input id=\"password\" type=\"password\" autocomplete=\"current-password\" "
      "placeholder=\"Password\" aria-label=\"Password\" autofocus required>"
      "<details><summary>The sender also gave you a user name?</summary>"
      "<input id=\"user\" type=\"text\" autocomplete=\"username\" aria-label=\"User name\" "
      "value=\"";
  html += user;
  html +=
      "\"></details><button type=\"submit\">Continue</button></form>"
      "<p class=\"error\" id=\"message\" role=\"alert\">";
  // Shows, on first render, the same wording the script uses for a refused password, so a rejected
  // attempt reads alike either way.
  if (failed) html += "That password is not right. Please check it and try again.";
  html +=
      "</p><p class=\"detail\">401 Unauthorized: Authentication required to access this "
      "resource.</p></main><script>";
  // Must match kScript exactly, since the policy below allows only the script whose hash
  // scriptHash computes.
  html += kScript;
  html += "</script></body></html>\n";
  // Blocks everything by default, allows inline styles for the page's style block and only the
  // hashed script, and limits XMLHttpRequest to the same origin for the /status request. Native
  // form submission is also refused, so only the script's handler acts on the form.
  std::string csp = "default-src 'none'; style-src 'unsafe-inline'; script-src 'sha256-" +
                    scriptHash() +
                    "'; connect-src 'self'; form-action 'none'; base-uri 'none'; "
                    "frame-ancestors 'none'";
  return {std::move(html), std::move(csp)};
}

}  // namespace qbm::server
