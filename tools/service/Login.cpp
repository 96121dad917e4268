/*
 * Runs the e-mail code login and the device binding that follows it. handle routes each path to a
 * page or a post handler. sendCode stores a login with an HMAC of a random six-digit code and
 * mails the code, and checkCode marks a matching login verified. A program then polls until it
 * gets a ticket, binds its device key with that ticket to get a session token, and can later
 * re-authorise with a signed, encrypted payload to get a new ticket. Every page issues a CSRF
 * token that checkedForm verifies on the following post, and all times come from the injected
 * clock.
 */
#include "tools/service/Login.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "e2ee/Bytes.h"
#include "kernel/Logging.h"
#include "tools/service/JsonBody.h"
#include "tools/service/LoginPages.h"
#include "tools/service/ServiceCrypto.h"
#include "tools/service/Tokens.h"

namespace qbm::service {

namespace http = boost::beast::http;
using Json = nlohmann::ordered_json;

namespace {

// These are upper bounds on the identifier, re-authorisation payload and signature text taken from
// requests, plus the number of recent logins of one address that checkCode examines.
constexpr std::size_t kMaxIdentifier = 64;
constexpr std::size_t kMaxPayload = 8 * 1024;
constexpr std::size_t kMaxSignature = 256;
constexpr std::size_t kMaxLoginsChecked = 16;
// Re-authorisation payloads carry no time, so their signatures are remembered for this long.
constexpr std::int64_t kReplayMemory = 10LL * 365 * 24 * 3600;

kernel::Logger logger() { return kernel::getLogger("service"); }

// Allows 1 to 64 characters, each an alphanumeric, '-' or '_'. The lambda takes unsigned char so
// that bytes above 0x7F are valid arguments to isalnum.
bool isIdentifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifier) return false;
  return std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_'; });
}

// The browser session a device opened the page with: 16 to 32 random bytes in hex.
bool isSession(std::string_view text) {
  // Requires 32 to 64 hex digits in either case, which is 16 to 32 bytes.
  return text.size() >= 32 && text.size() <= 64 &&
         std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Requires exactly six digits. A malformed code never matches in checkCode, yet it still costs a
// try of every open login.
bool isCode(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(),
                                         [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string newCode() {
  // Uniform over 000000..999999: draws above the largest multiple of 10^6 are redrawn.
  constexpr std::uint32_t kLimit = 4294000000U;
  for (;;) {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
      throw e2ee::CryptoError("secure random source failed");
    }
    // For example, a draw of 123456789 gives "456789", and a draw of 42 gives "42", which is
    // padded to "000042".
    if (value < kLimit) {
      std::string code = std::to_string(value % 1000000U);
      return std::string(6 - code.size(), '0') + code;
    }
  }
}

// A missing field reads as empty, which the validators that follow then reject.
std::string field(const std::map<std::string, std::string>& form, const std::string& name) {
  const auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// An absent, non-string or overlong member all come back as "", so callers treat them alike. For
// example, a 65-character deviceId becomes "" and then fails the comparison with the ticket.
std::string stringMember(const Json& body, const char* name, std::size_t maxLength) {
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return {};
  const auto& text = it->get_ref<const std::string&>();
  return text.size() > maxLength ? std::string() : text;
}

}  // namespace

std::optional<std::string> normaliseEmail(std::string_view text) {
  std::string email = trim(std::string(text));
  const auto at = email.find('@');
  if (email.size() < 3 || email.size() > 254 || at == std::string::npos || at == 0 ||
      at + 1 == email.size() || email.find('@', at + 1) != std::string::npos) {
    return std::nullopt;
  }
  constexpr std::string_view kLocalExtra = ".!#$%&'*+/=?^_`{|}~-";
  for (std::size_t i = 0; i < email.size(); ++i) {
    const auto c = static_cast<unsigned char>(email[i]);
    if (i == at) continue;
    const bool ok = std::isalnum(c) != 0 ||
                    (i < at ? kLocalExtra.find(static_cast<char>(c)) != std::string_view::npos
                            : c == '.' || c == '-');
    // The 0x80 check rejects non-ASCII bytes even where the current locale's isalnum accepts them.
    if (!ok || c >= 0x80) return std::nullopt;
    email[i] = static_cast<char>(std::tolower(c));
  }
  // Rejects a domain that starts or ends with a dot, such as "a@.b" or "a@b.".
  if (email[at + 1] == '.' || email.back() == '.') return std::nullopt;
  return email;
}

// Both codeKey_ and csrf_ are derived from tunnelTokenKey with different labels, so code hashes
// and CSRF tokens use separate keys taken from one secret.
LoginService::LoginService(Storage& storage, const ServiceKeys& keys, Mailer& mailer, Clock clock,
                           LoginOptions options)
    : storage_(storage),
      keys_(keys),
      mailer_(mailer),
      clock_(std::move(clock)),
      options_(options),
      codeKey_(hmacSha256Hex(std::span<const std::uint8_t>(keys.tunnelTokenKey), "login codes")),
      csrf_(hmacSha256Hex(std::span<const std::uint8_t>(keys.tunnelTokenKey), "csrf tokens")) {}

// Routes on the path without its query and answers none for paths it does not own. HEAD counts as
// GET for the pages, and any other method on a known path gets 405.
std::optional<HttpResponse> LoginService::handle(const HttpRequest& request) {
  const std::string_view target = request.target();
  const std::string_view path = target.substr(0, target.find('?'));
  const bool get = request.method() == http::verb::get || request.method() == http::verb::head;
  const bool post = request.method() == http::verb::post;
  auto notAllowed = [&] {
    return jsonFailure(request, http::status::method_not_allowed, "Method not allowed");
  };
  if (path == "/user/login")
    return get ? loginPage(request, false) : post ? loginPost(request) : notAllowed();
  if (path == "/user/signup") return get ? loginPage(request, true) : notAllowed();
  if (path == "/user/login/otp")
    return get ? otpPage(request) : post ? otpPost(request) : notAllowed();
  if (path == "/device/register")
    return get ? devicePage(request) : post ? devicePost(request) : notAllowed();
  if (path == "/user/authentication") {
    // GET only: a poll may hand out a token once, which a HEAD answer would drop.
    if (request.method() == http::verb::get) return poll(request);
    return post ? reauthorise(request) : notAllowed();
  }
  if (path == "/api/device/login") return post ? bindDevice(request) : notAllowed();
  return std::nullopt;
}

// The CSRF token is issued before rendering so the form can embed it. A cookie is set only when
// issue supplies one.
HttpResponse LoginService::page(
    const HttpRequest& request, HttpStatus status,
    const std::function<std::string(const std::string& formToken)>& render) {
  const auto issued = csrf_.issue(request);
  HttpResponse response = htmlReply(request, status, render(issued.formToken));
  if (issued.setCookie) response.set(http::field::set_cookie, *issued.setCookie);
  return response;
}

// ---- code requests and checks ----------------------------------------------------------------

std::optional<LoginService::Refused> LoginService::sendCode(const std::string& email,
                                                            const std::string& sessionHash,
                                                            const std::string& deviceId,
                                                            const std::string& queryTokenHash) {
  // First drops logins older than twice loginLifetime. Then it applies a per-address limit over
  // the last codeLifetime and a global cap on unfinished logins. For example, with codesPerAddress
  // at 3, a fourth request within codeLifetime gets 429.
  const std::int64_t now = clock_();
  storage_.forgetLoginsBefore(now - 2 * options_.loginLifetime);
  if (storage_.countLogins(email, now - options_.codeLifetime) >= options_.codesPerAddress) {
    return Refused{http::status::too_many_requests,
                   "Too many codes requested for this address; try again in a few minutes"};
  }
  if (storage_.countUnfinishedLogins(now - options_.loginLifetime) >= options_.maxOpenLogins) {
    return Refused{http::status::service_unavailable, "Too many logins in progress; try later"};
  }
  LoginRequest login;
  login.id = randomHex(16);
  login.email = email;
  const std::string code = newCode();
  // Only an HMAC of "id:code" is stored. Binding the login id means the same code entered against
  // another login hashes differently.
  login.codeHash = hmacSha256Hex(codeKey_, login.id + ":" + code);
  login.codeExpiresAt = now + options_.codeLifetime;
  login.queryTokenHash = queryTokenHash;
  login.sessionHash = sessionHash;
  login.deviceId = deviceId;
  login.createdAt = now;
  // The login is stored before mailing. If delivery fails it stays in storage and still counts
  // toward the per-address limit.
  storage_.putLoginRequest(login);
  try {
    mailer_.send({email, "Your Quillbeam login code", code});
  } catch (const std::exception& e) {
    logger()->error("Login code for {} not delivered: {}", email, e.what());
    return Refused{http::status::bad_gateway, "The code could not be sent; try again later"};
  }
  return std::nullopt;
}

LoginService::CodeOutcome LoginService::checkCode(const std::string& email, const std::string& code,
                                                  const std::string& sessionHash) {
  // Looks at up to kMaxLoginsChecked logins of the address within loginLifetime. It skips verified
  // and finished logins and, when sessionHash is given, logins of other sessions.
  const std::int64_t now = clock_();
  bool sawExpired = false;
  bool sawExhausted = false;
  std::vector<LoginRequest> open;
  for (auto& login : storage_.loginsOf(email, now - options_.loginLifetime, kMaxLoginsChecked)) {
    if (login.verified || login.finished) continue;
    if (!sessionHash.empty() && login.sessionHash != sessionHash) continue;
    // Each login has its own code: a second request for the same address (perhaps a
    // stranger's) never lets one code verify the other login.
    const bool matches =
        isCode(code) &&
        constantTimeEquals(hmacSha256Hex(codeKey_, login.id + ":" + code), login.codeHash);
    // Exhaustion is checked before expiry, and expiry before a match. So a correct code entered
    // after maxTries wrong ones, or after expiry, does not verify.
    if (login.tries >= options_.maxTries) {
      sawExhausted = true;
    } else if (login.codeExpiresAt <= now) {
      sawExpired = true;
    } else if (matches) {
      // Returns at the first match, so the other open logins of the address are not charged a try.
      storage_.markVerified(login.id);
      keepAccountOf(email);  // a login that succeeded, even one no program polls for
      return CodeOutcome::Verified;
    } else {
      open.push_back(std::move(login));
    }
  }
  // A wrong code costs a try of every open code of the address, so guessing across several
  // pending logins gains nothing.
  for (const auto& login : open) storage_.countWrongCode(login.id);
  // Exhausted or Expired is reported only when no open login remained. For example, one expired
  // login beside one open login with a wrong code gives Wrong.
  if (open.empty() && sawExhausted) return CodeOutcome::Exhausted;
  if (open.empty() && sawExpired) return CodeOutcome::Expired;
  return CodeOutcome::Wrong;
}

std::string LoginService::outcomeMessage(CodeOutcome outcome) {
  switch (outcome) {
    case CodeOutcome::Verified:
      return "OTP verified";
    case CodeOutcome::Expired:
      return "The code has expired; request a new code";
    case CodeOutcome::Exhausted:
      return "Too many wrong codes; request a new code";
    case CodeOutcome::Wrong:
      break;
  }
  return "Invalid OTP code";
}

// ---- pages and form posts --------------------------------------------------------------------

HttpResponse LoginService::loginPage(const HttpRequest& request, bool signup) {
  // signup only changes the heading; both forms post to /user/login.
  return page(request, http::status::ok, [signup](const std::string& token) {
    return pages::emailPage({token, ""}, signup ? "Create your account" : "Sign in", "/user/login");
  });
}

// Answers either the parsed form or a finished refusal. A malformed body always gets JSON 400,
// while a CSRF refusal follows the caller's html choice.
std::variant<LoginService::Form, HttpResponse> LoginService::checkedForm(
    const HttpRequest& request, bool html) {
  auto form = parseForm(request.body());
  if (!form) return jsonFailure(request, http::status::bad_request, "Malformed form");
  if (const auto refusal = csrf_.refusal(request, field(*form, CsrfGuard::kField))) {
    if (html)
      return htmlReply(request, http::status::forbidden, pages::messagePage("Refused", *refusal));
    return jsonFailure(request, http::status::forbidden, *refusal);
  }
  return std::move(*form);
}

// A program gets a 32-byte hex query token, of which only the SHA-256 is stored, and later polls
// with it. A browser goes straight on to the code page instead.
HttpResponse LoginService::loginPost(const HttpRequest& request) {
  const bool html = wantsHtml(request);
  auto checked = checkedForm(request, html);
  if (auto* refusal = std::get_if<HttpResponse>(&checked)) return std::move(*refusal);
  const auto form = &std::get<Form>(checked);
  const auto email = normaliseEmail(field(*form, "email"));
  if (!email) {
    if (!html) return jsonFailure(request, http::status::bad_request, "Invalid e-mail address");
    return page(request, http::status::bad_request, [](const std::string& token) {
      return pages::emailPage({token, "Please enter a valid e-mail address."}, "Sign in",
                              "/user/login");
    });
  }
  // Only a program can poll; a person in the browser continues on the code page.
  const std::string queryToken = html ? std::string() : randomHex(32);
  // The login is tied to neither a session nor a device, so any deviceId may later poll with this
  // token.
  if (const auto refused = sendCode(*email, "", "", html ? "" : sha256Hex(queryToken))) {
    if (!html) return jsonFailure(request, refused->status, refused->message);
    return page(request, refused->status, [&](const std::string& token) {
      return pages::emailPage({token, refused->message}, "Sign in", "/user/login");
    });
  }
  if (!html) return jsonReply(request, http::status::ok, Json{{"token", queryToken}});
  return page(request, http::status::ok, [&](const std::string& token) {
    return pages::codePage({token, ""}, *email);
  });
}

HttpResponse LoginService::otpPage(const HttpRequest& request) {
  // Without a valid address in the link the page asks for it beside the code.
  const std::string email =
      normaliseEmail(queryValue(request.target(), "email").value_or("")).value_or("");
  return page(request, http::status::ok, [&](const std::string& token) {
    return pages::codePage({token, ""}, email);
  });
}

// Passes an empty sessionHash, so an open login of the address may be verified whichever session
// started it.
HttpResponse LoginService::otpPost(const HttpRequest& request) {
  const bool html = wantsHtml(request);
  auto checked = checkedForm(request, html);
  if (auto* refusal = std::get_if<HttpResponse>(&checked)) return std::move(*refusal);
  const auto form = &std::get<Form>(checked);
  const auto email = normaliseEmail(field(*form, "email"));
  if (!email) return jsonFailure(request, http::status::bad_request, "Invalid e-mail address");
  const auto outcome = checkCode(*email, trim(field(*form, "otp")), "");
  const bool verified = outcome == CodeOutcome::Verified;
  if (!html) {
    // 200 either way: the console asks again on "success": false.
    return jsonReply(request, http::status::ok,
                     Json{{"success", verified}, {"message", outcomeMessage(outcome)}});
  }
  // On success the browser gets a plain message page without a form, so no new CSRF token is
  // issued.
  if (verified) {
    return htmlReply(request, http::status::ok,
                     pages::messagePage("Signed in",
                                        "You can close this page and return to "
                                        "the program."));
  }
  return page(request, http::status::ok, [&](const std::string& token) {
    return pages::codePage({token, outcomeMessage(outcome)}, *email);
  });
}

// The program opens this page with its deviceId and session. Without both in valid form the page
// refuses instead of offering a form.
HttpResponse LoginService::devicePage(const HttpRequest& request) {
  const auto deviceId = queryValue(request.target(), "deviceId").value_or("");
  const auto session = queryValue(request.target(), "session").value_or("");
  if (!isIdentifier(deviceId) || !isSession(session)) {
    return htmlReply(request, http::status::bad_request,
                     pages::messagePage("Sign in this device",
                                        "This link is incomplete: open it from the program."));
  }
  return page(request, http::status::ok, [&](const std::string& token) {
    return pages::deviceEmailPage({token, ""}, deviceId, session);
  });
}

// One form serves both steps: an "otp" field asks for verification, and its absence asks for a
// code. The session is stored only as its SHA-256, which ties the login to the browser session the
// program polls with.
HttpResponse LoginService::devicePost(const HttpRequest& request) {
  const bool html = wantsHtml(request);
  auto checked = checkedForm(request, html);
  if (auto* refusal = std::get_if<HttpResponse>(&checked)) return std::move(*refusal);
  const auto form = &std::get<Form>(checked);
  const std::string deviceId = field(*form, "deviceId");
  const std::string session = field(*form, "session");
  const auto email = normaliseEmail(field(*form, "email"));
  if (!isIdentifier(deviceId) || !isSession(session) || !email) {
    if (!html)
      return jsonFailure(request, http::status::bad_request, "Invalid e-mail address or link");
    return page(request, http::status::bad_request, [&](const std::string& token) {
      return pages::deviceEmailPage({token, "Please enter a valid e-mail address."}, deviceId,
                                    isSession(session) ? session : "");
    });
  }
  const std::string sessionHash = sha256Hex(session);
  if (form->contains("otp")) {
    // Passes the session hash, so only logins started from this browser session can be verified
    // here.
    const auto outcome = checkCode(*email, trim(field(*form, "otp")), sessionHash);
    const bool verified = outcome == CodeOutcome::Verified;
    if (!html) {
      return jsonReply(request, http::status::ok,
                       Json{{"success", verified}, {"message", outcomeMessage(outcome)}});
    }
    if (verified) {
      return htmlReply(request, http::status::ok,
                       pages::messagePage("Device signed in",
                                          "You can close this page and return to the program."));
    }
    return page(request, http::status::ok, [&](const std::string& token) {
      return pages::deviceCodePage({token, outcomeMessage(outcome)}, deviceId, session, *email);
    });
  }
  if (const auto refused = sendCode(*email, sessionHash, deviceId, "")) {
    if (!html) return jsonFailure(request, refused->status, refused->message);
    return page(request, refused->status, [&](const std::string& token) {
      return pages::deviceEmailPage({token, refused->message}, deviceId, session);
    });
  }
  if (!html)
    return jsonReply(request, http::status::ok, Json{{"success", true}, {"message", "Code sent"}});
  return page(request, http::status::ok, [&](const std::string& token) {
    return pages::deviceCodePage({token, ""}, deviceId, session, *email);
  });
}

// ---- tokens ------------------------------------------------------------------------------------

std::string LoginService::issueToken(const Account& account, const std::string& deviceId,
                                     std::int64_t lifetime) {
  const std::int64_t now = clock_();
  return signSessionToken(keys_.signingKeyPem, Json{{"email", account.email},
                                                    {"deviceId", deviceId},
                                                    {"serialNumber", account.serialNumber},
                                                    {"nonce", randomHex(16)},
                                                    {"iat", rfc3339(now)},
                                                    {"exp", rfc3339(now + lifetime)}});
}

// Offers a new random serial number and the local part of the address as a name. Callers use the
// account that keepAccount answers.
Account LoginService::keepAccountOf(const std::string& email) {
  // The account exists from the first successful login of its address on; its serial number is
  // 128 random bits.
  return storage_.keepAccount({randomHex(16), email.substr(0, email.find('@')), email});
}

// Stores only the SHA-256 of the ticket, with the serial number, device and expiry that bindDevice
// later checks. The voucher is made from the endorsement key over the token and the signing public
// key.
Json LoginService::issueTicket(const std::string& email, const std::string& deviceId) {
  const Account account = keepAccountOf(email);
  const std::string token = issueToken(account, deviceId, options_.ticketLifetime);
  storage_.putTicket(
      {sha256Hex(token), account.serialNumber, deviceId, clock_() + options_.ticketLifetime});
  return Json{{"token", token},
              {"serverPublicKey", keys_.signingPublicKey},
              {"voucher", makeVoucher(keys_.endorsementKeyPem, token, keys_.signingPublicKey)}};
}

// ---- polls, binding, re-authorisation
// ------------------------------------------------------------

HttpResponse LoginService::poll(const HttpRequest& request) {
  const std::string_view target = request.target();
  const auto deviceId = queryValue(target, "deviceId").value_or("");
  const auto token = queryValue(target, "token");
  const auto email = queryValue(target, "email");
  const auto session = queryValue(target, "session");
  const std::int64_t now = clock_();
  const Json pending{{"status", "pending"}};
  if (!isIdentifier(deviceId)) {
    return jsonFailure(request, http::status::bad_request, "deviceId missing or malformed");
  }

  if (token && email) {
    const auto login = storage_.findLoginByQueryToken(sha256Hex(*token));
    const auto address = normaliseEmail(*email);
    // Unknown, mismatched, finished and stale logins all get the same 404, so the answer does not
    // say which part was wrong.
    if (!login || !address || login->email != *address || login->finished ||
        login->createdAt + options_.loginLifetime <= now) {
      return jsonFailure(request, http::status::not_found, "Unknown or finished login");
    }
    // Device-flow logins pin their deviceId. Logins from loginPost have an empty one and accept
    // any deviceId.
    if (!login->deviceId.empty() && login->deviceId != deviceId) {
      return jsonFailure(request, http::status::not_found, "Unknown or finished login");
    }
    if (!login->verified) return jsonReply(request, http::status::ok, pending);
    // When two polls arrive together, only the one for which finishLogin succeeds gets a ticket.
    if (!storage_.finishLogin(login->id)) {
      return jsonFailure(request, http::status::not_found, "Unknown or finished login");
    }
    return jsonReply(request, http::status::ok, issueTicket(login->email, deviceId));
  }

  if (session) {
    if (!isSession(*session)) {
      return jsonFailure(request, http::status::bad_request, "session malformed");
    }
    const auto login = storage_.findLoginBySession(sha256Hex(*session));
    // Nothing yet: the person has not entered an address on the page.
    if (!login || login->createdAt + options_.loginLifetime <= now) {
      return jsonReply(request, http::status::ok, pending);
    }
    if (login->deviceId != deviceId) {
      return jsonFailure(request, http::status::not_found, "Unknown or finished login");
    }
    if (!login->verified) return jsonReply(request, http::status::ok, pending);
    // The query token goes to the one poll that holds the browser session, once.
    const std::string queryToken = randomHex(32);
    if (!storage_.assignQueryToken(login->id, sha256Hex(queryToken))) {
      return jsonFailure(request, http::status::not_found, "Unknown or finished login");
    }
    return jsonReply(request, http::status::ok,
                     Json{{"email", login->email}, {"token", queryToken}});
  }
  return jsonFailure(request, http::status::bad_request,
                     "Poll with session, or with token and email");
}

// The bearer ticket must carry a valid signature, be found by its hash and be unexpired. The
// body's deviceId and serialNumber must then equal the ticket's, and clientPublicKey must have
// signed nonce+deviceId+serialNumber. Only then is the ticket consumed, the device stored and a
// session token issued.
HttpResponse LoginService::bindDevice(const HttpRequest& request) {
  constexpr std::string_view kBearer = "Bearer ";
  const std::string authorization = headerValue(request, "Authorization");
  if (!authorization.starts_with(kBearer)) {
    return jsonFailure(request, http::status::unauthorized, "Missing session token");
  }
  const std::string token = authorization.substr(kBearer.size());
  const std::int64_t now = clock_();
  const auto claims = openSessionToken(keys_.signingKeyPem, token);
  // Storage is consulted only for tokens whose signature opens.
  const auto ticket = claims ? storage_.findTicket(sha256Hex(token)) : std::nullopt;
  if (!ticket || ticket->expiresAt <= now) {
    return jsonFailure(request, http::status::unauthorized,
                       "Invalid, expired or already used login token");
  }
  const auto body = parseJsonBody(request.body());
  if (!body || !body->is_object()) {
    return jsonFailure(request, http::status::bad_request, "JSON body expected");
  }
  const std::string deviceId = stringMember(*body, "deviceId", kMaxIdentifier);
  const std::string serialNumber = stringMember(*body, "serialNumber", kMaxIdentifier);
  const std::string publicKey = stringMember(*body, "clientPublicKey", 1024);
  const std::string signature = stringMember(*body, "signature", kMaxSignature);
  if (deviceId != ticket->deviceId || serialNumber != ticket->serialNumber) {
    return jsonFailure(request, http::status::bad_request,
                       "deviceId and serialNumber must be the token's");
  }
  const auto nonce = claims->find("nonce");
  if (nonce == claims->end() || !nonce->is_string()) {
    return jsonFailure(request, http::status::unauthorized, "Token without nonce");
  }
  bool valid = false;
  try {
    // The three texts are joined without separators. For example, nonce "ab", deviceId "d1" and
    // serial "s9" give the message "abd1s9".
    valid = verifyEcdsaSha256(publicKey, nonce->get<std::string>() + deviceId + serialNumber,
                              e2ee::base64Decode(signature));
  } catch (const e2ee::CryptoError&) {
    return jsonFailure(request, http::status::bad_request,
                       "clientPublicKey (P-384) and signature must be Base64 DER");
  }
  if (!valid) {
    return jsonFailure(request, http::status::unauthorized,
                       "The binding signature was not made with clientPublicKey");
  }
  // The ticket is taken only after the signature checks, so a failed binding attempt leaves it
  // usable. A false answer means another request took it first.
  if (!storage_.takeTicket(ticket->tokenHash)) {
    return jsonFailure(request, http::status::unauthorized,
                       "Invalid, expired or already used login token");
  }
  const auto account = storage_.findAccount(serialNumber);
  if (!account) return jsonFailure(request, http::status::unauthorized, "Unknown account");
  storage_.putDevice({deviceId, serialNumber, publicKey});
  const std::string session = issueToken(*account, deviceId, options_.sessionLifetime);
  // The session is stored by hash with the same expiry that is written into its claims.
  storage_.putSession({sha256Hex(session), serialNumber, deviceId, now + options_.sessionLifetime});
  logger()->info("[LOGIN] Device bound to account {}", serialNumber);
  return jsonReply(request, http::status::ok,
                   Json{{"success", true}, {"token", session}, {"serverTime", now}});
}

// Decrypts with the current signing key. If only a retired key opens the payload, the answer is
// 403 so the client fetches the new key. The payload names a bound device whose stored key must
// match, and that key must have signed the encrypted text. The signature is then claimed for
// kReplayMemory, so the same request cannot be replayed.
HttpResponse LoginService::reauthorise(const HttpRequest& request) {
  const auto body = parseJsonBody(request.body());
  if (!body || !body->is_object()) {
    return jsonFailure(request, http::status::bad_request, "JSON body expected");
  }
  const std::string payload = stringMember(*body, "encryptedPayload", kMaxPayload);
  const std::string signatureText = stringMember(*body, "signature", kMaxSignature);
  if (payload.empty() || signatureText.empty()) {
    return jsonFailure(request, http::status::bad_request,
                       "encryptedPayload and signature are required");
  }
  std::string text;
  try {
    const e2ee::Bytes plain = eciesOpen(keys_.signingKeyPem, payload);
    text.assign(plain.begin(), plain.end());
  } catch (const e2ee::CryptoError&) {
    for (const auto& retired : keys_.retiredSigningKeysPem) {
      try {
        eciesOpen(retired, payload);
        return jsonFailure(request, http::status::forbidden,
                           "Encrypted to a retired service key; fetch api/server/key");
      } catch (const e2ee::CryptoError&) {
      }
    }
    return jsonFailure(request, http::status::bad_request,
                       "encryptedPayload does not open with the service key");
  }
  // "{publicDeviceId}:{serialNumber}:{clientVersion}:{publicKey}"; Base64 has no ":".
  const auto first = text.find(':');
  const auto second = first == std::string::npos ? first : text.find(':', first + 1);
  const auto last = text.rfind(':');
  if (second == std::string::npos || last <= second) {
    return jsonFailure(request, http::status::bad_request, "Malformed payload");
  }
  const std::string deviceId = text.substr(0, first);
  const std::string serialNumber = text.substr(first + 1, second - first - 1);
  const std::string publicKey = text.substr(last + 1);
  const auto device = isIdentifier(deviceId) ? storage_.findDevice(deviceId) : std::nullopt;
  if (!device || device->serialNumber != serialNumber || device->publicKey != publicKey) {
    return jsonFailure(request, http::status::unauthorized,
                       "No device is bound with this key to this account");
  }
  bool valid = false;
  std::string identity;
  try {
    const e2ee::Bytes der = e2ee::base64Decode(signatureText);
    // signatureIdentity is taken from the DER bytes, and that identity, not the Base64 text, is
    // what the replay claim is keyed on.
    identity = signatureIdentity(der);
    valid = verifyEcdsaSha256(device->publicKey, payload, der);
  } catch (const e2ee::CryptoError&) {
    return jsonFailure(request, http::status::bad_request,
                       "signature must be Base64 of a DER ECDSA signature");
  }
  if (!valid) {
    return jsonFailure(request, http::status::unauthorized,
                       "The signature was not made with the bound device key");
  }
  const std::int64_t now = clock_();
  // The "reauth:" prefix keeps these claims apart from any other kind of claim kept in the same
  // storage.
  if (!storage_.claimSignature("reauth:" + identity, now + kReplayMemory, now)) {
    return jsonFailure(request, http::status::unauthorized,
                       "This re-authorisation was used already");
  }
  const auto account = storage_.findAccount(serialNumber);
  if (!account) return jsonFailure(request, http::status::unauthorized, "Unknown account");
  return jsonReply(request, http::status::ok, issueTicket(account->email, deviceId));
}

}  // namespace qbm::service
