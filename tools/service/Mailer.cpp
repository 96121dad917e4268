/*
 * Two Mailer implementations sit behind the factory functions. OutboxMailer appends each message
 * as one JSON line to a file; SmtpMailer hands it to libcurl as an SMTP upload. Both report
 * failure by throwing std::runtime_error, and after a successful hand-off both log the recipient
 * but not the code. SmtpMailer feeds its prepared text to libcurl through readUpload and a stack
 * Upload cursor that only lives for the duration of curl_easy_perform.
 */
#include "tools/service/Mailer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "kernel/Logging.h"

namespace qbm::service {
namespace {

class OutboxMailer final : public Mailer {
 public:
  explicit OutboxMailer(std::filesystem::path outbox) : outbox_(std::move(outbox)) {}

  // The time field is Unix seconds taken from the system clock.
  void send(const MailMessage& message) override {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::string line =
        nlohmann::ordered_json{
            {"time", now}, {"to", message.to}, {"subject", message.subject}, {"code", message.code}}
            .dump() +
        "\n";
    {
      // The mutex serialises appends within this process. The file is opened per message, so it is
      // created on the first send.
      std::lock_guard lock(mutex_);
      // One write() of the whole line with O_APPEND: relays sharing the directory never
      // interleave their lines.
      const int fd = ::open(outbox_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd < 0) throw std::runtime_error("cannot open the outbox");
      // A write interrupted by a signal is retried; a short write is reported as a failure after
      // the descriptor has been closed.
      ssize_t written = 0;
      do {
        written = ::write(fd, line.data(), line.size());
      } while (written < 0 && errno == EINTR);
      ::close(fd);
      if (written != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("cannot write the outbox");
      }
    }
    kernel::getLogger("service")->info("[MAIL] Login code for {} written to {}", message.to,
                                       outbox_.string());
  }

 private:
  std::filesystem::path outbox_;
  std::mutex mutex_;
};

// Cursor for the upload: `offset` counts the bytes libcurl has already taken from `data`.
struct Upload {
  std::string data;
  std::size_t offset = 0;
};

// Copies at most size*count bytes per call and returns 0 once the offset reaches the end, which
// libcurl takes as the end of the upload. For example, a 100-byte message with a 64-byte buffer
// gives 64, then 36, then 0.
std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
  std::copy_n(upload->data.data() + upload->offset, n, buffer);
  upload->offset += n;
  return n;
}

class SmtpMailer final : public Mailer {
 public:
  SmtpMailer(std::string url, std::string from) : url_(std::move(url)), from_(std::move(from)) {}

  void send(const MailMessage& message) override {
    // Addresses were checked by the caller (no CR, LF or angle brackets), so they cannot
    // inject headers or SMTP commands.
    Upload upload;
    // Headers and body use CRLF line ends; the blank line separates the headers from the one-line
    // body.
    upload.data = "From: <" + from_ + ">\r\nTo: <" + message.to +
                  ">\r\nSubject: " + message.subject +
                  "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nYour Quillbeam login code "
                  "is " +
                  message.code + ". It is valid for 10 minutes.\r\n";
    // The handle is freed by the unique_ptr on every path, including the throws below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("libcurl unavailable");
    const std::string from = "<" + from_ + ">";
    const std::string to = "<" + message.to + ">";
    // libcurl keeps this list by pointer, so it must stay alive until curl_easy_perform returns.
    curl_slist* recipients = curl_slist_append(nullptr, to.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_URL, url_.c_str());
    // Limits the transfer to SMTP, so the configured URL cannot select any other protocol.
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(curl.get(), CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, readUpload);
    curl_easy_setopt(curl.get(), CURLOPT_READDATA, &upload);
    curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
    // Uses TLS when the server offers it and continues without it otherwise.
    curl_easy_setopt(curl.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
    // Stops libcurl from using signals for its timeouts, which matters when several threads send
    // at once.
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    const CURLcode result = curl_easy_perform(curl.get());
    // The list is freed before the result is checked, so the failure path does not keep it.
    curl_slist_free_all(recipients);
    if (result != CURLE_OK) {
      throw std::runtime_error(std::string("SMTP delivery failed: ") + curl_easy_strerror(result));
    }
    kernel::getLogger("service")->info("[MAIL] Login code for {} sent by SMTP", message.to);
  }

 private:
  std::string url_;
  std::string from_;
};

}  // namespace

std::unique_ptr<Mailer> makeOutboxMailer(std::filesystem::path outbox) {
  return std::make_unique<OutboxMailer>(std::move(outbox));
}

std::unique_ptr<Mailer> makeSmtpMailer(std::string url, std::string from) {
  return std::make_unique<SmtpMailer>(std::move(url), std::move(from));
}

}  // namespace qbm::service
