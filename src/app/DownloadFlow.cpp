#include "app/DownloadFlow.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "download/OutputFile.h"
#include "download/WebRTCDownloader.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "net/HttpClient.h"
#include "util/Console.h"
#include "util/ErrorReport.h"
#include "util/TerminalInput.h"

namespace qbm::app {
namespace {

// A failure and the causes nested in it (std::nested_exception), outermost first.
std::vector<std::exception_ptr> causeChain(std::exception_ptr error) {
  std::vector<std::exception_ptr> chain;
  while (error) {
    chain.push_back(error);
    std::exception_ptr next;
    try {
      std::rethrow_exception(error);
    } catch (const std::nested_exception& nested) {
      next = nested.nested_ptr();
    } catch (...) {
    }
    error = next;
  }
  return chain;
}

// "host[:port]" of a link, for messages; the link itself when it has no scheme.
std::string authorityOf(std::string_view link) {
  const auto scheme = link.find("://");
  if (scheme == std::string_view::npos) return std::string(link);
  std::string_view rest = link.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

// What went wrong, in the user's terms, when a cause of `failure` is one the user can act on:
// the line printed before the standard report. Nothing for other failures.
std::optional<std::string> causeLine(const std::exception_ptr& failure, std::string_view link) {
  const std::vector<std::exception_ptr> chain = causeChain(failure);
  bool probing = false;  // the link could not be probed: nothing was transferred yet
  for (const auto& cause : chain) {
    try {
      std::rethrow_exception(cause);
    } catch (const download::LinkProbeError&) {
      probing = true;
    } catch (...) {
    }
  }
  const std::string host = authorityOf(link);
  // The innermost cause is the most precise one.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    try {
      std::rethrow_exception(*it);
    } catch (const download::AuthenticationRequired& e) {
      return e.credentialsGiven()
                 ? "The password was not accepted for this share."
                 : "This share needs a password: give it with --auth-password, or set "
                   "QBM_AUTH_PASSWORD.";
    } catch (const download::LocalFileError& e) {
      return "Cannot write " + e.path() + ": " + e.code().message();
    } catch (const std::filesystem::filesystem_error& e) {
      return "Cannot use " + e.path1().string() + ": " + e.code().message();
    } catch (const net::HttpStatusError& e) {
      if (e.status() == 404 || e.status() == 410) {
        return "Nothing is shared at this link on " + host +
               ": the share has ended, or the link is wrong.";
      }
    } catch (const ConnectionError& e) {
      return (probing ? "Cannot reach " : "The connection to ") + host +
             (probing ? ": " : " was lost: ") + e.what();
    } catch (...) {
    }
  }
  return std::nullopt;
}

// Asks for the share's password without echo; nothing when the user gives none.
std::optional<std::string> askPassword() {
  auto password = util::readSecretLine("Password: ");
  if (!password || password->empty()) return std::nullopt;
  return password;
}

}  // namespace

int processDownload(const cli::Arguments& args) {
  static const kernel::Logger logger = kernel::getLogger("Download");
  download::Credentials credentials;
  if (args.authPassword && !args.authPassword->empty()) {
    credentials = std::make_pair(args.authUser, *args.authPassword);
  }
  const std::string link = args.url.value_or("");
  std::optional<download::WebRTCDownloader> downloader;
  // The downloader is closed on every way out, a Ctrl+C included.
  struct Closer {
    std::optional<download::WebRTCDownloader>& downloader;
    ~Closer() {
      if (downloader) downloader->close();
    }
  } closer{downloader};
  try {
    downloader.emplace([](std::string_view line) { util::flushPrint(line); });
    std::string path;
    try {
      path = downloader->downloadFile(link, args.output, credentials, args.resume);
    } catch (const download::AuthenticationRequired& e) {
      // On a terminal the user can answer the question right away.
      if (e.credentialsGiven() || !util::standardInputIsTerminal()) throw;
      util::flushPrint("This share needs a password.");
      const auto password = askPassword();
      if (!password) throw;
      credentials = std::make_pair(args.authUser, *password);
      path = downloader->downloadFile(link, args.output, credentials, args.resume);
    }
    logger->debug("File downloaded successfully: {}", path);
    util::flushPrint("Downloaded: " + path);
    return 0;
  } catch (const FolderChangedException& e) {
    util::sendException(logger,
                        std::string(e.what()) +
                            "\n\nThe shared folder contents changed during the transfer.\n"
                            "Please contact the person who shared the file and ask them to share "
                            "it again.");
    return 1;
  } catch (const std::exception& e) {
    if (const auto line = causeLine(std::current_exception(), link)) util::flushPrint(*line);
    util::sendException(logger, std::string("Download failed: ") + e.what());
    return 1;
  }
}

}  // namespace qbm::app
