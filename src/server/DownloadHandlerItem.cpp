// DownloadHandler, item routes: the download of the shared item (whole, ranged, by sendfile(2)
// or sealed chunk by chunk), its HEAD answer and the download hooks.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "kernel/Errors.h"
#include "reader/SourceReader.h"
#include "server/DownloadHandler.h"
#include "server/HandlerInternals.h"
#include "server/Server.h"
#include "server/Socket.h"

namespace qbm::server {

namespace {

using handler::FileDescriptor;
using handler::log;

// The shared file ended before the length its answer announced: it was truncated or replaced
// while being sent.
class ItemChangedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// sendfile(2) moves this much per call; progress is updated after each call.
constexpr std::uint64_t kSendfileSlice = 2 * 1024 * 1024;

bool isConnectionErrno(int code) {
  switch (code) {
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ECONNREFUSED:
    case ENOTCONN:
    case ESHUTDOWN:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETRESET:
      return true;
    default:
      return false;
  }
}

}  // namespace

void DownloadHandler::_handleStartDownloadActions(std::uint64_t /*size*/) {
  // Appended piece by piece: GCC 12's -Wrestrict misfires on "[" + std::string.
  std::string line(1, '[');
  line += localTimeText(std::chrono::system_clock::now());
  line += "] Downloading by user";
  server_.print(line);
}

void DownloadHandler::_handlePostDownloadActions(std::uint64_t size) {
  server_.print(
      "File sending is complete. Please wait for the recipient to finish downloading before you "
      "close the application.\n");
  if (EncryptionEngine* e2ee = activeEncryption()) {
    server_.awaitFinalTagsBeforeLimit((size + e2ee->chunkSize() - 1) / e2ee->chunkSize());
  }
  server_.doAfterDownload();
}

void DownloadHandler::_handleDownloadExceptionActions(std::exception_ptr error) {
  auto connectionLost = [this] { server_.print("\nConnection disconnected, wait retrying.\n"); };
  auto ioFailed = [this] { server_.print("\nUser closes the connection, please try again.\n"); };
  try {
    std::rethrow_exception(error);
  } catch (const FolderChangedException& e) {
    server_.print(std::string("\n⚠️  TRANSFER ABORTED: ") + e.what());
    server_.print("The shared folder contents changed during the transfer.");
    server_.print("Please ensure the folder contents remain stable and try sharing again.\n");
    nlohmann::ordered_json record;
    record["type"] = "folder_changed";
    record["detail"] = e.what();
    if (auto* at = dynamic_cast<const reader::FolderChangedAt*>(&e)) {
      record["filePath"] = at->filePath();
    } else {
      record["filePath"] = nullptr;
    }
    record["exceptionClass"] = FolderChangedException::kClassName;
    server_.setLastError(std::move(record));
  } catch (const ItemChangedError& e) {
    server_.print(std::string("\n⚠️  TRANSFER ABORTED: ") + e.what());
    server_.print("Please keep the shared file unchanged while it is downloaded.\n");
    nlohmann::ordered_json record;
    record["type"] = "item_changed";
    record["detail"] = e.what();
    record["filePath"] = nullptr;
    record["exceptionClass"] = "QbmError";
    server_.setLastError(std::move(record));
  } catch (const ConnectionError&) {
    connectionLost();
  } catch (const std::system_error& e) {
    if (e.code().category() == std::generic_category() ||
        e.code().category() == std::system_category()) {
      if (isConnectionErrno(e.code().value())) {
        connectionLost();
        return;
      }
    }
    ioFailed();
  } catch (const std::exception& e) {
    log()->debug("Download ended by {}", e.what());
  } catch (...) {
    log()->debug("Download ended by an unknown error");
  }
}

void DownloadHandler::_handleDownload(const QueryArgs& /*args*/) {
  FileInfo info = getFileInfo(false);
  const std::uint64_t size = info.size;
  try {
    _handleStartDownloadActions(size);
  } catch (const PermissionDeniedError&) {
    sendEmpty(403);
    return;
  }
  try {
    std::uint64_t first = 0;
    std::uint64_t end = size;  // exclusive
    const bool bounded = info.item->size().has_value();
    itemTag_ = info.item->contentTag();
    if (rangeHeaderPresent_ && !ifRangeHolds()) {
      // The client's bytes are of another item (or of one we cannot identify): the whole body.
      log()->info("If-Range does not match the item: answering with the whole item");
      rangeHeaderPresent_ = false;
    }
    if (rangeHeaderPresent_) {
      if (!info.item->supportsRange() || !request_.range || request_.range->first >= size) {
        sendRangeNotSatisfiable(size);
        return;
      }
      first = request_.range->first;
      std::uint64_t last = std::min(request_.range->last.value_or(size - 1), size - 1);
      end = last + 1;
      sendResponse(206);
      sendHeader("Content-Length", std::to_string(end - first));
      sendHeader("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) +
                                      "/" + std::to_string(size));
    } else {
      sendResponse(200);
      if (size > 0) sendHeader("Content-Length", std::to_string(size));
    }
    sendHeader("Content-type", info.contentType);
    sendHeader("Content-Disposition", attachmentDisposition(info.name));
    endHeaders();
    streamItem(info, first, end, bounded);
    // Counted only once the peer has taken the last byte: a recipient that aborts while bytes
    // are still queued here has not received the item.
    if (socket_ != nullptr) {
      socket_->waitUntilDelivered();
      socket_->markDelivered();
    }
    _handlePostDownloadActions(size);
  } catch (const FolderChangedException&) {
    _handleDownloadExceptionActions(std::current_exception());
  } catch (const ItemChangedError&) {
    _handleDownloadExceptionActions(std::current_exception());
  } catch (const ConnectionError&) {
    _handleDownloadExceptionActions(std::current_exception());
  } catch (const std::system_error&) {
    _handleDownloadExceptionActions(std::current_exception());
  }
}

void DownloadHandler::streamItem(FileInfo& info, std::uint64_t first, std::uint64_t end,
                                 bool bounded) {
  const auto& settings = server_.settings();
  std::unique_ptr<DownloadProgress> progress;
  if (settings.progress) progress = settings.progress(info.size, settings.cliMode);
  std::uint64_t written = first;
  auto shortBody = [&] {
    return ItemChangedError("The shared file changed while it was sent: it ended after " +
                            std::to_string(written) + " of " + std::to_string(end) + " bytes");
  };
  EncryptionEngine* e2ee = activeEncryption();
  auto plainPath = info.item->plainFilePath();

  if (e2ee == nullptr && plainPath && bounded && socket_ != nullptr && request_.method != "HEAD") {
    // Zero-copy path: the kernel moves the file's pages to the socket.
    FileDescriptor file(*plainPath);
    std::int64_t offset = static_cast<std::int64_t>(first);
    while (written < end) {
      std::uint64_t n =
          socket_->sendFile(file.get(), &offset, std::min(end - written, kSendfileSlice));
      if (n == 0) throw shortBody();  // the file shrank after its size was announced
      written += n;
      if (progress) progress->update(written, false);
    }
  } else {
    const std::uint64_t blockSize = e2ee != nullptr ? e2ee->chunkSize() : settings.chunkSize;
    // An encrypted body is sealed from the chunk boundary at or below `first` and its leading
    // bytes dropped, so every byte goes out exactly as in the aligned body: a chunk's nonce
    // never seals anything but that chunk (or, at a range end, a prefix of it, whose tag is
    // discarded).
    const std::uint64_t sealFrom = e2ee != nullptr ? first - first % blockSize : first;
    std::uint64_t skip = first - sealFrom;
    std::unique_ptr<ChunkEncryptor> encryptor;
    if (e2ee != nullptr) {
      encryptor = e2ee->createEncryptor(info.name, info.size, sealFrom / blockSize, true);
    }
    if (!bounded || written < end) {
      auto cursor = info.item->iterChunks(blockSize, sealFrom);
      std::uint64_t position = sealFrom;  // of the next block in the item
      for (;;) {
        std::span<const std::byte> block = cursor->next();
        if (block.empty()) break;
        if (bounded && position + block.size() > end) block = block.first(end - position);
        position += block.size();
        if (encryptor) {
          const std::span<const std::byte> sealed = encryptor->encryptChunk(block);
          const std::size_t dropped =
              static_cast<std::size_t>(std::min<std::uint64_t>(skip, sealed.size()));
          skip -= dropped;
          writeBody(sealed.subspan(dropped));
        } else {
          writeBody(block);
        }
        written = std::max(written, position);
        if (progress) progress->update(written, false);
        if (bounded && written >= end) break;
      }
    }
    if (bounded && written < end) throw shortBody();
  }
  if (progress) progress->update(written, true);
}

bool DownloadHandler::ifRangeHolds() const {
  const auto condition = request_.header("If-Range");
  if (!condition) return true;
  // Only a strong tag identifies the bytes; a date (or a weak tag) never does here.
  return itemTag_ && *condition == *itemTag_;
}

void DownloadHandler::_handleDownloadHead(const QueryArgs& /*args*/) {
  FileInfo info = getFileInfo(false);
  itemTag_ = info.item->contentTag();
  sendResponse(200);
  // An unknown length (a folder deflated while sent) is not announced as 0.
  if (info.item->size()) sendHeader("Content-Length", std::to_string(info.size));
  sendHeader("Content-type", info.contentType);
  sendHeader("Content-Disposition", attachmentDisposition(info.name));
  endHeaders();
}

}  // namespace qbm::server
