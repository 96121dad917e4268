#pragma once
// The login side of the service: e-mail login with one-time codes (console and browser), the
// polls that hand a device its session token, device binding and silent re-authorisation.
//
// Routes: user/login, user/signup, user/login/otp, device/register (pages with CSRF-guarded
// forms; a program's form post gets JSON), GET and POST user/authentication, POST
// api/device/login.
//
// Flow: a code request makes a login (the code is only kept as an HMAC); the right code within
// its lifetime and tries verifies it; the poll of the query token (console) or of the browser
// session then hands out, once, a binding ticket: a session token whose only use is one
// api/device/login, which binds the device's key and answers the session token signed requests
// carry. Re-authorisation proves the bound key and answers a new ticket.
//
// Thread-safety: any thread may call `handle` (the state lives in the storage).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "tools/service/Csrf.h"
#include "tools/service/HttpMessages.h"
#include "tools/service/Mailer.h"
#include "tools/service/ServiceKeys.h"
#include "tools/service/Storage.h"

namespace qbm::service {

struct LoginOptions {
  std::int64_t codeLifetime = 600;       // seconds a code is accepted
  std::int64_t maxTries = 5;             // wrong codes before a code is dead
  std::int64_t codesPerAddress = 3;      // code mails per address within codeLifetime
  std::int64_t maxOpenLogins = 10000;    // unfinished logins of all addresses together
  std::int64_t loginLifetime = 1800;     // seconds a login can be polled
  std::int64_t ticketLifetime = 600;     // seconds a binding ticket stays usable
  std::int64_t sessionLifetime = 86400;  // seconds a session token stays valid
};

class LoginService {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds

  LoginService(Storage& storage, const ServiceKeys& keys, Mailer& mailer, Clock clock,
               LoginOptions options = {});

  // The answer when the request's path is one of the login routes; none otherwise.
  std::optional<HttpResponse> handle(const HttpRequest& request);

 private:
  struct Refused {
    HttpStatus status;
    std::string message;
  };
  enum class CodeOutcome { Verified, Wrong, Expired, Exhausted };

  HttpResponse loginPage(const HttpRequest& request, bool signup);
  HttpResponse loginPost(const HttpRequest& request);
  HttpResponse otpPage(const HttpRequest& request);
  HttpResponse otpPost(const HttpRequest& request);
  HttpResponse devicePage(const HttpRequest& request);
  HttpResponse devicePost(const HttpRequest& request);
  HttpResponse poll(const HttpRequest& request);
  HttpResponse reauthorise(const HttpRequest& request);
  HttpResponse bindDevice(const HttpRequest& request);

  using Form = std::map<std::string, std::string>;
  // The posted form once it parsed and its CSRF token passed; otherwise the refusal to send.
  std::variant<Form, HttpResponse> checkedForm(const HttpRequest& request, bool html);
  // A page with the form token of the request's CSRF cookie (set when it had none).
  HttpResponse page(const HttpRequest& request, HttpStatus status,
                    const std::function<std::string(const std::string& formToken)>& render);
  std::optional<Refused> sendCode(const std::string& email, const std::string& sessionHash,
                                  const std::string& deviceId, const std::string& queryTokenHash);
  CodeOutcome checkCode(const std::string& email, const std::string& code,
                        const std::string& sessionHash);
  static std::string outcomeMessage(CodeOutcome outcome);
  // A binding ticket for the account of `email` and device `deviceId`, with the service key and
  // the voucher over both: {"token", "serverPublicKey", "voucher"}.
  nlohmann::ordered_json issueTicket(const std::string& email, const std::string& deviceId);
  Account keepAccountOf(const std::string& email);
  std::string issueToken(const Account& account, const std::string& deviceId,
                         std::int64_t lifetime);

  Storage& storage_;
  const ServiceKeys& keys_;
  Mailer& mailer_;
  Clock clock_;
  LoginOptions options_;
  std::string codeKey_;
  CsrfGuard csrf_;
};

// The address in lower case when it is a plain ASCII address; none otherwise.
std::optional<std::string> normaliseEmail(std::string_view text);

}  // namespace qbm::service
