#include "app/DownloadFlow.h"

#include <optional>

#include "download/WebRTCDownloader.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "util/Console.h"
#include "util/ErrorReport.h"

namespace qbm::app {

int processDownload(const cli::Arguments& args) {
  static const kernel::Logger logger = kernel::getLogger("Download");
  download::Credentials credentials;
  if (args.authPassword && !args.authPassword->empty()) {
    credentials = std::make_pair(args.authUser, *args.authPassword);
  }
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
    const std::string path =
        downloader->downloadFile(args.url.value_or(""), args.output, credentials, args.resume);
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
    util::sendException(logger, std::string("Download failed: ") + e.what());
    return 1;
  }
}

}  // namespace qbm::app
