#pragma once
// Delivery of login codes. By default a development outbox: one JSON line per message in
// DATA/outbox.jsonl ({"time", "to", "subject", "code"}, the file 0600), with a log line that
// names the recipient and the file but never the code (the log is not a delivery channel).
// With an smtp:// or smtps:// address, mail through libcurl.
//
// Thread-safety: `send` may be called from any thread (the outbox serialises its appends).

#include <filesystem>
#include <memory>
#include <string>

namespace qbm::service {

struct MailMessage {
  std::string to;
  std::string subject;
  std::string code;
};

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Raises std::runtime_error when the message could not be handed on.
  virtual void send(const MailMessage& message) = 0;
};

std::unique_ptr<Mailer> makeOutboxMailer(std::filesystem::path outbox);
// `url` is smtp[s]://[user:password@]host:port; `from` the sender address.
std::unique_ptr<Mailer> makeSmtpMailer(std::string url, std::string from);

}  // namespace qbm::service
