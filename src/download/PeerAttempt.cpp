// The peer-to-peer receive path of WebRTCDownloader: the attempt, its message handling, its
// signalling helpers and the caller's interruptible wait.
#include <algorithm>
#include <array>
#include <filesystem>
#include <variant>

#include "download/AttemptState.h"
#include "download/ResumeValidator.h"
#include "download/StatusWatcher.h"
#include "download/WebRTCDownloader.h"
#include "kernel/BoundedJson.h"
#include "kernel/Shutdown.h"
#include "rtc/PeerConnection.h"
#include "rtc/Stack.h"
#include "settings/Constants.h"
#include "util/Sizes.h"
#include "webrtc/CandidateJson.h"
#include "webrtc/SignallingTasks.h"
#include "webrtc/WebRTCSettings.h"

namespace qbm::download {
namespace fs = std::filesystem;
using webrtc::signallingClient;
using namespace std::chrono_literals;

namespace {

// Delays before the next candidate poll after consecutive failures, indexed by failure count minus
// one: the first failure waits 200 ms, the second 400 ms, the third 800 ms.
constexpr std::array<std::chrono::milliseconds, 4> kIcePollRetryDelays = {200ms, 400ms, 800ms,
                                                                          1600ms};
// How long each wait for the attempt, or for the caller's check of the future, lasts before
// cancellation, watcher errors and the time-out are checked again.
constexpr auto kWaitSlice = 100ms;
// How long an interrupted caller waits for the attempt thread before leaving it for close() to
// join.
constexpr auto kCancelWait = 2s;
// How long the attempt's teardown waits for the completion notice before handing its thread to the
// lingering list.
constexpr auto kCompletionNoticeWait = 2s;
// Room for a frame's header and tag around one chunk of plaintext.
constexpr std::uint64_t kFrameAllowance = 64 * 1024;
// Passed as the extra text of every peer-to-peer progress update.
constexpr std::string_view kPeerExtraText = "WebRTC P2P";
// A STUN name that never resolves: with it ICE has no server-reflexive route.
constexpr std::string_view kUnresolvableStun = "stun:stun.invalid:19302";

// Sent as "clientInfo" in the answer body posted to the sender.
nlohmann::json clientInfo() {
  return {{"browser", "cli"},
          {"domain", "cli"},
          {"protocol", "webrtc"},
          {"userAgent", "quillbeam-cli"}};
}

// Renders a delay in seconds with the shortest form that "{:g}" gives: 1600 ms becomes "1.6" and
// 2000 ms becomes "2".
std::string seconds(std::chrono::milliseconds delay) {
  return fmt::format("{:g}", std::chrono::duration<double>(delay).count());
}

// The owned copy of a transfer request that the attempt's thread works on, so that the caller
// may leave (Ctrl+C) while the attempt is still ending.
struct AttemptRequest {
  std::string link;
  std::optional<std::string> outputPath;
  Credentials credentials;
  bool resume = false;
  // Held by value here, so the pointer that the attempt's TransferRequest takes to it stays valid
  // for as long as this copy lives.
  std::optional<EncryptionContext> encryption;
  // Always filled: taken from the request, or parsed from the link when the request has none.
  URLInfo info;
};

}  // namespace

// --- the caller's side -------------------------------------------------------------------------

std::string WebRTCDownloader::_downloadViaWebRTC(const TransferRequest& request) {
  // Reassigning a joinable std::thread terminates the program, so an attempt left running by an
  // earlier interrupt is joined first.
  if (attemptThread_.joinable()) attemptThread_.join();
  auto owned = std::make_shared<AttemptRequest>();
  owned->link = request.link;
  owned->outputPath = request.outputPath;
  owned->credentials = request.credentials;
  owned->resume = request.resume;
  if (request.encryption) owned->encryption = *request.encryption;
  if (request.info) {
    owned->info = *request.info;
  } else {
    owned->info = extractURLInfo(request.link, request.credentials);
  }

  // Shared between this caller and the attempt thread: the caller sets `cancelled` under its
  // mutex, and the attempt and its callbacks read it there.
  auto state = std::make_shared<AttemptState>();
  std::promise<std::string> promise;
  std::future<std::string> pending = promise.get_future();
  // The thread captures `owned`, `state` and the promise by value, so it keeps working on its own
  // copies even after the caller has thrown UserInterrupt and left.
  attemptThread_ = std::thread([this, owned, state, promise = std::move(promise)]() mutable {
    // The pointers in this request point into *owned, which the lambda keeps alive until the
    // thread ends.
    const TransferRequest attempt{owned->link,
                                  owned->outputPath,
                                  owned->credentials,
                                  owned->resume,
                                  owned->encryption ? &*owned->encryption : nullptr,
                                  &owned->info};
    try {
      // The future becomes ready only once the thread exits. The AttemptScope inside
      // runWebRTCAttempt has been destroyed by then, so every part of the attempt is ended before
      // the caller sees a value or an error.
      promise.set_value_at_thread_exit(runWebRTCAttempt(attempt, state));
    } catch (...) {
      promise.set_exception_at_thread_exit(std::current_exception());
    }
  });

  try {
    // Throws UserInterrupt as soon as a shutdown is requested, even while the attempt thread is
    // still running.
    std::string path = waitFutureInterruptibly(pending);
    attemptThread_.join();
    return path;
  } catch (const UserInterrupt&) {
    {
      std::lock_guard lock(state->mutex);
      // Setting the flag under the mutex means the next display change or wait slice in the
      // attempt sees it and throws UserInterrupt. Message handling stops drawing progress once it
      // is set.
      state->cancelled = true;
    }
    state->changed.notify_all();
    // An invalid future means get() already rethrew the attempt's own UserInterrupt, so the thread
    // has exited. Otherwise the caller waits up to kCancelWait before deciding whether to join.
    if (!pending.valid() || pending.wait_for(kCancelWait) == std::future_status::ready) {
      logger()->debug("WebRTC attempt ended after the interrupt");
      attemptThread_.join();
    } else {
      logger()->debug("WebRTC attempt still ending {}s after the interrupt; close() joins it",
                      seconds(kCancelWait));
    }
    {
      // The cancelled attempt no longer touches the display.
      std::lock_guard lock(state->mutex);
      // Taken under the state's mutex so that it cannot interleave with a progress update that a
      // channel message is drawing at that moment.
      finishProgress(false);
    }
    throw;
  } catch (...) {
    // Every other error has already made the future ready, which happens at thread exit, so this
    // join returns promptly.
    if (attemptThread_.joinable()) attemptThread_.join();
    // A request cut short by Ctrl+C may surface as another error; it still means the user asked
    // to stop, so there is no fallback.
    if (kernel::Shutdown::requested()) {
      finishProgress(false);
      throw UserInterrupt();
    }
    throw;
  }
}

std::string WebRTCDownloader::waitFutureInterruptibly(std::future<std::string>& pending,
                                                       std::chrono::milliseconds interval) {
  // Polls in slices of `interval`, checking for a shutdown between slices. The caller therefore
  // reacts to Ctrl+C within one slice, whatever the attempt is blocked on.
  while (pending.wait_for(interval) != std::future_status::ready) {
    kernel::Shutdown::throwIfRequested();
  }
  return pending.get();
}

void WebRTCDownloader::close() {
  // Joins an attempt thread left running after an interrupt, and then any completion-notice
  // threads that earlier teardowns handed over.
  if (attemptThread_.joinable()) attemptThread_.join();
  for (std::thread& thread : lingeringThreads_) {
    if (thread.joinable()) thread.join();
  }
  lingeringThreads_.clear();
}

// --- the attempt (its own thread) ---------------------------------------------------------------

namespace {

// Ends every part of an attempt in a safe order, whichever way the attempt leaves: the helper
// threads first, then the output file, the peer connection (its callbacks stop with it), the
// completion notice (waited for briefly) and last the candidate pump the callbacks fed.
struct AttemptScope {
  // Held by shared_ptr, so the state outlives the attempt for callbacks that still lock their
  // weak_ptr to it.
  std::shared_ptr<AttemptState> state;
  const kernel::Logger& logger;
  // The downloader's own list, which close() joins later; a notice thread that outlasts
  // kCompletionNoticeWait is moved here.
  std::vector<std::thread>& lingering;
  std::unique_ptr<CandidatePump> pump;
  std::unique_ptr<rtc::PeerConnection> connection;
  std::unique_ptr<StatusWatcher> watcher;
  std::unique_ptr<BackgroundTask> polling;

  // After this body, the remaining members are destroyed in reverse order (polling, watcher,
  // connection, pump), so the pump's object is destroyed last.
  ~AttemptScope() {
    if (watcher) watcher->stop();
    if (polling) polling->cancel();
    {
      std::lock_guard lock(state->mutex);
      // Messages that still arrive are ignored from now on.
      if (!state->completed) state->failed = true;
      if (state->outputFile) {
        try {
          state->outputFile->close();
        } catch (const std::exception& e) {
          logger->debug("Closing the output file failed: {}", e.what());
        }
        state->outputFile.reset();
      }
    }
    if (connection) {
      try {
        connection->close();
      } catch (const std::exception& e) {
        logger->debug("Closing the peer connection failed: {}", e.what());
      }
    }
    // The connection's callbacks have stopped: no notice can start any more.
    std::thread notice;
    std::future<void> noticeDone;
    {
      std::lock_guard lock(state->mutex);
      // Dropping the channel here, under the lock, releases the attempt's reference to it only
      // after the connection has been closed.
      state->channel.reset();
      notice = std::move(state->completionTask);
      noticeDone = std::move(state->completionDone);
    }
    if (notice.joinable()) {
      // A notice that finishes within kCompletionNoticeWait is joined here. A slower one is handed
      // to `lingering`, so that teardown never blocks on the sender's reply.
      if (noticeDone.wait_for(kCompletionNoticeWait) == std::future_status::ready) {
        notice.join();
      } else {
        logger->debug("Completion notice still pending; not waiting for its reply");
        lingering.push_back(std::move(notice));
      }
    }
    connection.reset();
    // Stopped last because the connection's candidate callbacks hold a raw pointer to the pump.
    // Those callbacks have ended with the connection.
    if (pump) pump->stop();
  }
};

}  // namespace

std::string WebRTCDownloader::runWebRTCAttempt(const TransferRequest& request,
                                                const std::shared_ptr<AttemptState>& state) {
  // Display changes take the state's lock and stop the attempt once the caller has given up.
  auto display = [&state](auto change) {
    // Every display change takes the state's lock. It also doubles as a cancellation point: once
    // the caller has given up, the attempt ends here with UserInterrupt.
    std::lock_guard lock(state->mutex);
    if (state->cancelled) throw UserInterrupt();
    change();
  };

  // Without the stack there is nothing to offer for: fail before the sender sets up a peer.
  rtc::stack();
  const URLInfo& info = *request.info;
  const net::Headers headers = createAuthHeaders(request.credentials);
  const RemoteItem remote = getRemoteItem(info.baseURL, headers, false);
  const std::uint64_t size = remote.size;
  const std::string outputFile = resolveOutputPath(request.outputPath, remote.name);
  print(fmt::format("Downloading {} ({} bytes)", remote.name, withThousandsSeparators(size)));

  // Returns the byte offset to continue from; zero means a fresh download.
  std::uint64_t position = handleResumeLogic(outputFile, remote, request.resume);
  std::error_code existsError;
  // A file already holding at least the announced size is treated as finished, with no peer set
  // up. For example, size 1000 with 1000 bytes on disk takes this branch. An unknown size never
  // does.
  if (remote.sizeKnown && fs::exists(outputFile, existsError) && position >= size) {
    std::string path;
    display([&] { path = finishAlreadyComplete(size, outputFile); });
    return path;
  }
  // The validator the saved bytes belong to; the sender continues them only for that item.
  const std::optional<std::string> remembered =
      position > 0 ? rememberedValidator(outputFile) : std::nullopt;
  if (position > 0) {
    print(fmt::format("Resuming WebRTC download from {} / {}", util::formatSize(double(position)),
                      util::formatSize(double(size))));
  }
  display([&] {
    ensureProgress(size, STATUS_CONNECTING, position);
    updateProgressStatus(STATUS_REQUESTING);
  });

  // Parameters whose value is empty are dropped by buildURL. A fresh download with no debug
  // options therefore asks for plain "base/offer", and a resume at byte 5000 adds "offset=5000"
  // plus the remembered etag, if there is one.
  QueryParameters query{
      {"offset", position > 0 ? std::optional(std::to_string(position)) : std::nullopt},
      {"etag", remembered}};
  if (simulateIceFailure_) query.emplace_back("simulate-ice-failure", "true");
  if (simulateStall_) {
    query.emplace_back("simulate-stall", "true");
    query.emplace_back("stall-after", std::to_string(stallAfterBytes_));
  }
  const std::string offerURL = buildURL(info.baseURL, "offer", false, query);
  // More than the two standard parameters means a debug option was added; the URL is logged then,
  // or when resuming.
  if (query.size() > 2 || position > 0) logger()->debug("Using offer URL: {}", offerURL);

  net::HttpClient client = signallingClient();
  const auto [offer, offerStatus] = sendHTTPRequest(client, offerURL, "GET", {}, headers, 30s);
  // A 404 comes back from sendHTTPRequest as a status, not as an exception, so it is checked here
  // explicitly.
  if (offerStatus == 404) throw QbmError("WebRTC not supported (/offer endpoint returned 404)");
  if (!offer.is_object() || !offer.contains("sdp") || !offer["sdp"].is_string() ||
      !offer.contains("peerId") || !offer["peerId"].is_string()) {
    throw QbmError("Invalid WebRTC offer from server");
  }
  // Only an unsigned "offset" that differs from ours matters. Resuming at 5000 with an offer
  // offset of 0 restarts from scratch, while an offer offset of 3000 is rejected.
  if (position > 0 && offer.contains("offset") && offer["offset"].is_number_unsigned() &&
      offer["offset"].get<std::uint64_t>() != position) {
    // The sender refused to continue these bytes (another item, or one without ranges).
    if (offer["offset"].get<std::uint64_t>() != 0) {
      throw QbmError("Invalid WebRTC offer from server");
    }
    print("The remote item changed since the partial download: starting over");
    position = 0;
    display([&] {
      finishProgress(false);
      ensureProgress(size, STATUS_REQUESTING, 0);
    });
  }
  // Runs both for a fresh download and after a restart. The offer's etag, made strong, takes
  // precedence over the validator from the item's metadata.
  if (position == 0) {
    // Remembered before the first byte, so that a broken transfer resumes only this item.
    std::optional<std::string> validator = remote.validator;
    if (offer.contains("etag") && offer["etag"].is_string()) {
      validator = strongValidator(offer["etag"].get<std::string>());
    }
    rememberValidator(outputFile, validator);
  }
  const std::string peerId = offer["peerId"].get<std::string>();
  const std::string offerType = offer.value("type", std::string("offer"));
  // An offer without "type" counts as "offer"; any other value is refused.
  if (offerType != "offer") throw QbmError(fmt::format("Unexpected description '{}'", offerType));

  display([&] { updateProgressStatus(STATUS_SETUP_WEBRTC); });
  rtc::Configuration config;
  // A piece is up to one chunk of plaintext, and an encrypted piece is a frame around it.
  config.maxMessageSize = std::max<std::uint64_t>(
      config.maxMessageSize, settings::TRANSFER_CHUNK_SIZE() + kFrameAllowance);
  if (simulateIceFailure_) {
    logger()->debug("Simulating ICE failure with invalid STUN servers");
    config.iceServers = {std::string(kUnresolvableStun)};
  } else {
    config.iceServers = webrtc::iceServersFromEnvironment();
  }

  // Built only now, so that everything from here on is torn down by its destructor however the
  // attempt leaves, including by an exception.
  AttemptScope scope{state, logger(), lingeringThreads_, {}, {}, {}, {}};
  scope.connection = std::make_unique<rtc::PeerConnection>(std::move(config));
  rtc::PeerConnection& connection = *scope.connection;
  {
    std::lock_guard lock(state->mutex);
    // Set before the channel handlers exist, so the EOF size check always sees the final value.
    state->sizeKnown = remote.sizeKnown;
  }
  // The handlers are installed before the remote description is set, so they are in place before
  // negotiation begins.
  setupDataChannelHandling(connection, outputFile, size, info.baseURL, peerId, headers, position,
                            request.encryption, state);
  // The pump is connected to the local candidate callbacks before createAnswer, so candidates
  // gathered from that point on go into it.
  scope.pump = pumpLocalIceCandidates(connection, info.baseURL, peerId, headers);

  display([&] { updateProgressStatus(STATUS_ESTABLISHING); });
  connection.setRemoteDescription(offer["sdp"].get<std::string>(), rtc::DescriptionType::Offer);
  const std::string answer = connection.createAnswer();

  display([&] { updateProgressStatus(STATUS_NEGOTIATING); });
  const nlohmann::json answerBody = {
      {"peerId", peerId}, {"type", "answer"}, {"sdp", answer}, {"clientInfo", clientInfo()}};
  sendHTTPRequest(client, buildURL(info.baseURL, "answer"), "POST", answerBody, headers, 30s);
  // Called only after the answer POST has returned, so whatever the pump does once released
  // happens after the sender holds the answer.
  scope.pump->release();

  display([&] { updateProgressStatus(STATUS_WAITING_CHANNEL); });
  scope.watcher = std::make_unique<StatusWatcher>(buildURL(info.baseURL, "status"), headers);
  scope.polling = std::make_unique<BackgroundTask>();
  if (simulateConnectionHang_) {
    // The hang leaves the sender's candidates unread as well; the task only waits to be stopped.
    scope.polling->start([](BackgroundTask& task) {
      while (!task.sleepFor(1h)) {
      }
    });
  } else {
    const std::string baseURL = info.baseURL;
    // The connection is captured by reference. This is sound only because ~AttemptScope cancels
    // this task before it closes and resets the connection.
    scope.polling->start([this, &connection, baseURL, peerId, headers](BackgroundTask& task) {
      pollRemoteIceCandidates(connection, baseURL, peerId, headers, task);
    });
  }

  const auto began = std::chrono::steady_clock::now();
  const std::chrono::seconds limit(connectionTimeout());
  // A connectionTimeout() of zero or less disables the time-out; it is measured from `began`.
  bool timeoutOn = connectionTimeout() > 0;
  // Declared after `scope`, so this lock is released before ~AttemptScope runs. That destructor
  // locks the same mutex.
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (state->cancelled) {
      logger()->debug("WebRTC download cancelled, cleaning up...");
      throw UserInterrupt();
    }
    if (state->downloadStarted && !state->statusUpdated) {
      updateProgressStatus(STATUS_DOWNLOADING);
      state->statusUpdated = true;
      // Once data flows the connection time-out no longer applies; a stalled channel is ended by
      // its close or error callbacks instead.
      timeoutOn = false;
    }
    // Errors from the status watcher end the attempt just as channel errors do.
    if (std::exception_ptr reported = scope.watcher->takeError()) {
      std::rethrow_exception(reported);
    }
    // `completed` is checked before `failed`, so a finished download wins over a failure reported
    // after it.
    if (state->completed) break;
    if (state->failed) {
      if (state->error) std::rethrow_exception(state->error);
      throw QbmError("Download failed due to error in data channel");
    }
    if (timeoutOn && std::chrono::steady_clock::now() - began > limit) {
      throw WebRTCConnectionTimeout(
          fmt::format("WebRTC connection timeout after {} seconds", connectionTimeout()));
    }
    // Releases the lock while waiting, wakes on notify_all from the handlers, and otherwise
    // rechecks after kWaitSlice.
    state->changed.wait_for(lock, kWaitSlice);
  }
  finishProgress(true);
  // Once the file is complete, its remembered validator is forgotten, so no later resume relies on
  // it.
  forgetValidator(outputFile);
  return outputFile;
}

std::shared_ptr<AttemptState> WebRTCDownloader::setupDataChannelHandling(
    rtc::PeerConnection& peerConnection, const std::string& outputPath, std::uint64_t size,
    const std::string& baseURL, const std::string& peerId, const net::Headers& headers,
    std::uint64_t resumePosition, const EncryptionContext* encryption,
    std::shared_ptr<AttemptState> state) {
  {
    std::lock_guard lock(state->mutex);
    // Starts at the resume offset, so the EOF check compares the file's total length and not just
    // this session's bytes.
    state->bytesReceived = resumePosition;
    state->expectedSize = size;
    state->baseURL = baseURL;
    state->peerId = peerId;
    state->headers = headers;
    if (encryption) {
      if (!encryption->createWebRTCDecryptor) {
        throw QbmError("No decryptor is available for the peer-to-peer stream");
      }
      // The decryptor is created for the resume offset, so it continues the stream where the saved
      // bytes end.
      state->streamDecryptor = encryption->createWebRTCDecryptor(resumePosition);
    }
  }
  // Callbacks hold only a weak reference: a callback that fires after the attempt has ended finds
  // nothing and returns.
  const std::weak_ptr<AttemptState> weak = state;

  peerConnection.onStateChange([this, weak](rtc::PeerState peerState) {
    // Only terminal or lost connection states end the attempt; every other state change is
    // ignored.
    if (peerState != rtc::PeerState::Failed && peerState != rtc::PeerState::Closed &&
        peerState != rtc::PeerState::Disconnected) {
      return;
    }
    const auto attempt = weak.lock();
    if (!attempt) return;
    std::lock_guard lock(attempt->mutex);
    if (attempt->completed || attempt->failed) return;
    const std::string text =
        fmt::format("WebRTC connection {} before download completed", rtc::toString(peerState));
    logger()->warn(text);
    failDownload(*attempt, std::make_exception_ptr(QbmError(text)));
  });

  peerConnection.onDataChannel(
      [this, weak, outputPath, resumePosition](std::shared_ptr<rtc::DataChannel> channel) {
        if (simulateConnectionHang_) {
          logger()->debug("Simulating connection hang - ignoring data channel");
          return;
        }
        const auto attempt = weak.lock();
        if (!attempt) return;
        std::lock_guard lock(attempt->mutex);
        // Only the first channel is used, and none after the attempt has ended.
        if (attempt->completed || attempt->failed || attempt->channel) return;
        try {
          // The output file is opened only when the channel arrives: it is appended to when
          // resuming, and otherwise truncated.
          attempt->outputFile = std::make_unique<OutputFile>(outputPath, resumePosition > 0);
        } catch (const std::exception& e) {
          // The LocalFileError from OutputFile reaches the waiting attempt through `error`.
          failDownload(*attempt, std::current_exception());
          return;
        }
        attempt->channel = channel;
        channel->onMessage([this, weak](rtc::Message message) {
          if (const auto current = weak.lock()) handleChannelMessage(current, std::move(message));
        });
        channel->onClose([this, weak] {
          const auto current = weak.lock();
          if (!current) return;
          std::lock_guard closeLock(current->mutex);
          if (current->completed || current->failed) return;
          // A channel that closes without "EOF" would otherwise leave the attempt waiting for ever
          // once data has flowed (the connection time-out is off by then).
          failDownload(*current, std::make_exception_ptr(QbmError(
                                      "WebRTC data channel closed before download completed")));
        });
      });
  return state;
}

void WebRTCDownloader::handleChannelMessage(const std::shared_ptr<AttemptState>& state,
                                             rtc::Message message) {
  // Set under the lock but closed only after it is released, for the reason given below.
  std::shared_ptr<rtc::DataChannel> closeAfter;
  {
    std::lock_guard lock(state->mutex);
    if (state->completed || state->failed) return;
    AttemptState& attempt = *state;
    // Progress is drawn only while the caller is still waiting and a progress display exists.
    auto show = [&attempt, this](std::uint64_t bytes, bool force) {
      if (!attempt.cancelled && progress_) progress_->update(bytes, force, kPeerExtraText);
    };
    try {
      if (const auto* text = std::get_if<std::string>(&message)) {
        // A failing flush, write or close throws and is caught below, which turns the EOF into a
        // failure.
        if (*text == "EOF") {
          if (!attempt.cancelled && progress_) progress_->write("File transfer completed");
          if (attempt.outputFile) {
            if (attempt.streamDecryptor) {
              const std::span<const std::uint8_t> rest = attempt.streamDecryptor->flush();
              attempt.outputFile->write(rest);
              attempt.bytesReceived += rest.size();
            }
            attempt.outputFile->close();
            attempt.outputFile.reset();
          }
          // Example: with 1000 bytes expected and 800 received, the attempt fails instead of
          // completing. An unknown size skips this check.
          if (attempt.sizeKnown && attempt.bytesReceived != attempt.expectedSize) {
            // An "EOF" after too few bytes must not pass for a finished download.
            throw QbmError(fmt::format("WebRTC transfer ended at {} of {} bytes",
                                       attempt.bytesReceived, attempt.expectedSize));
          }
          show(attempt.bytesReceived, true);
          std::promise<void> done;
          attempt.completionDone = done.get_future();
          // The notice runs on its own thread so that the channel callback does not block on HTTP.
          // `done` lets ~AttemptScope wait for it with a time limit.
          attempt.completionTask =
              std::thread([this, baseURL = attempt.baseURL, peerId = attempt.peerId,
                           headers = attempt.headers, done = std::move(done)]() mutable {
                notifyCompletionSafely(baseURL, peerId, headers);
                done.set_value();
              });
          // Set only after the file is closed and checked, so the waiting thread never returns a
          // path to a file that is still open.
          attempt.completed = true;
          attempt.changed.notify_all();
        } else if (*text == "ERROR") {
          if (!attempt.cancelled && progress_) {
            progress_->write("Server reported error during transfer");
          }
          failDownload(attempt,
                        std::make_exception_ptr(QbmError("Server reported error during transfer")));
        }
        // Text other than "EOF" or "ERROR" is ignored.
        return;
      }
      const auto& binary = std::get<rtc::Binary>(message);
      // Binary data is dropped when there is no open output file.
      if (!attempt.outputFile) return;
      const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(binary.data()),
                                               binary.size());
      if (attempt.streamDecryptor) {
        const std::span<const std::uint8_t> plain = attempt.streamDecryptor->decrypt(data);
        attempt.outputFile->write(plain);
        attempt.bytesReceived += plain.size();
      } else {
        attempt.outputFile->write(data);
        attempt.bytesReceived += data.size();
      }
      // The first piece wakes the waiting thread, which switches the status to downloading and
      // turns the time-out off.
      if (!attempt.downloadStarted) {
        attempt.downloadStarted = true;
        attempt.changed.notify_all();
      }
      // Example: with stallAfterBytes_ at 1,000,000, the first piece that brings the total to
      // 1,000,000 or more fails the attempt and closes the channel. stallSimulated keeps this to a
      // single time.
      if (simulateStall_ && !attempt.stallSimulated && attempt.bytesReceived >= stallAfterBytes_) {
        attempt.stallSimulated = true;
        closeAfter = attempt.channel;
        failDownload(attempt,
                      std::make_exception_ptr(QbmError(fmt::format(
                          "Debug: Simulated network stall at {} bytes", attempt.bytesReceived))));
      } else {
        show(attempt.bytesReceived, false);
      }
    } catch (const std::exception& e) {
      logger()->error("Error in onMessage callback: {}", e.what());
      failDownload(attempt, std::current_exception());
    }
  }
  // Closing may report the channel closed at once, which takes the state's lock.
  if (closeAfter) closeAfter->close();
}

// Every caller holds state.mutex. The error is stored first, and a failing close is only logged,
// so that the original cause is kept.
void WebRTCDownloader::failDownload(AttemptState& state, std::exception_ptr error) {
  state.error = std::move(error);
  if (state.outputFile) {
    try {
      state.outputFile->close();
    } catch (const std::exception& e) {
      logger()->debug("Closing the output file failed: {}", e.what());
    }
    state.outputFile.reset();
  }
  state.failed = true;
  state.changed.notify_all();
}

std::unique_ptr<CandidatePump> WebRTCDownloader::pumpLocalIceCandidates(
    rtc::PeerConnection& peerConnection, const std::string& baseURL, const std::string& peerId,
    const net::Headers& headers) {
  const std::string url = buildURL(baseURL, "candidate");
  auto pump = std::make_unique<CandidatePump>(
      [this, url, headers](net::HttpClient& client, const nlohmann::json& body) {
        try {
          sendHTTPRequest(client, url, "POST", body, headers, 30s);
        } catch (const std::exception& e) {
          logger()->warn("Failed to send ICE candidate: {}", e.what());
        }
      });
  // A raw pointer: the pump outlives these callbacks, because ~AttemptScope stops it only after
  // the connection is closed and reset.
  CandidatePump* target = pump.get();
  peerConnection.onLocalCandidate([target, peerId](rtc::IceCandidate candidate) {
    nlohmann::json body = webrtc::candidateJson(candidate);
    body["peerId"] = peerId;
    target->push(std::move(body));
  });
  // The end of gathering goes through the same pump, as an end-of-candidates body carrying the
  // peer id.
  peerConnection.onGatheringDone([target, peerId] {
    nlohmann::json body = webrtc::endOfCandidatesJson();
    body["peerId"] = peerId;
    target->push(std::move(body));
  });
  return pump;
}

void WebRTCDownloader::pollRemoteIceCandidates(rtc::PeerConnection& peerConnection,
                                                const std::string& baseURL,
                                                const std::string& peerId,
                                                const net::Headers& headers, BackgroundTask& task) {
  net::HttpClient client = signallingClient();
  const std::string url = buildURL(baseURL, "candidate", false, {{"peer", peerId}});
  // Counts consecutive failures only; any reply resets it to zero.
  int failures = 0;
  while (!task.stopRequested()) {
    try {
      const auto [body, status] = sendHTTPRequest(client, url, "GET", {}, headers, 10s);
      failures = 0;
      // 204 means no candidate is waiting yet: the task sleeps ICE_IDLE_SLEEP and asks again,
      // unless a stop was requested.
      if (status == 204) {
        if (task.sleepFor(ICE_IDLE_SLEEP)) return;
        continue;
      }
      if (status == 404) {
        logger()->debug("Peer not found (404), stopping ICE polling");
        return;
      }
      // A malformed reply throws and counts as a failure, just like a transport error.
      if (!body.is_object() || !body.contains("candidate") || !body["candidate"].is_string()) {
        throw QbmError(fmt::format("Unexpected candidate reply: {}", body.dump()));
      }
      const std::string line = body["candidate"].get<std::string>();
      // The sender's end-of-candidates marker is passed to the connection, and polling ends.
      if (line == webrtc::END_OF_CANDIDATES) {
        peerConnection.addRemoteEndOfCandidates();
        return;
      }
      const rtc::IceCandidate candidate = webrtc::candidateFromJson(body, line);
      if (!peerConnection.addRemoteCandidate(candidate)) {
        logger()->debug("Skipping unusable remote candidate: {}", line);
      }
    } catch (const UserInterrupt&) {
      return;
    } catch (const std::exception& e) {
      ++failures;
      if (failures >= MAX_ICE_RETRIES) {
        logger()->warn("Max retries ({}) reached for ICE polling, stopping: {}", MAX_ICE_RETRIES,
                       e.what());
        return;
      }
      // The failure count is between 1 and MAX_ICE_RETRIES minus one here, so the first failure
      // uses 200 ms and the second 400 ms.
      const auto delay = kIcePollRetryDelays[static_cast<std::size_t>(failures - 1)];
      logger()->debug("ICE polling failed (attempt {}/{}), retrying in {}s: {}", failures,
                      MAX_ICE_RETRIES, seconds(delay), e.what());
      if (task.sleepFor(delay)) return;
    }
  }
}

// Runs on the notice thread and never throws: every failure is logged, since the download itself
// has already succeeded.
void WebRTCDownloader::notifyCompletionSafely(const std::string& baseURL,
                                               const std::string& peerId,
                                               const net::Headers& headers) {
  try {
    net::HttpClient client = signallingClient();
    // A 404 means the sender has already cleaned the peer up: nothing to report.
    sendHTTPRequest(client, buildURL(baseURL, "complete"), "POST",
                     nlohmann::json{{"peerId", peerId}}, headers, 30s);
  } catch (const net::HttpStatusError& e) {
    logger()->warn("Failed to notify completion: HTTP {}", e.status());
  } catch (const std::exception& e) {
    logger()->warn("Failed to notify completion: {}", e.what());
  } catch (const UserInterrupt&) {
    // A helper thread: the download thread handles the interrupt.
    logger()->debug("Completion notice cut short by Ctrl+C");
  }
}

void WebRTCDownloader::cancelTasks(std::vector<BackgroundTask*> tasks) {
  for (BackgroundTask* task : tasks) {
    // Null entries are skipped. An exception thrown from cancel() is logged, and the remaining
    // tasks are still cancelled.
    if (task == nullptr) continue;
    try {
      task->cancel();
    } catch (const std::exception& e) {
      logger()->debug("Task ended with: {}", e.what());
    }
  }
}

std::pair<nlohmann::json, long> WebRTCDownloader::sendHTTPRequest(
    net::HttpClient& client, const std::string& url, const std::string& method,
    const std::optional<nlohmann::json>& data, const net::Headers& headers,
    std::chrono::milliseconds timeout) {
  net::HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = headers;
  request.totalTimeout = timeout;
  // A JSON body is sent only when data is given and the method is not GET; GET data is ignored.
  const bool json = data.has_value() && method != "GET";
  if (json) {
    request.body = data->dump();
    // Erasing first makes sure that any Content-Type from the caller's headers is replaced, not
    // duplicated.
    request.headers.erase("Content-Type");
    request.headers.emplace("Content-Type", "application/json");
  }
  const net::HttpResponse response = client.request(request);
  // 204 and 404 come back as a null body with their status, so that callers can treat them as
  // normal outcomes.
  if (response.status == 204 || response.status == 404) return {nullptr, response.status};
  if (response.status >= 400) {
    throw net::HttpStatusError(response.status,
                               fmt::format("HTTP {} for url: {}", response.status, url));
  }
  // Only a GET reply or a reply to a JSON POST is parsed, within kernel's bounds; any other body,
  // or one that fails to parse, is returned as a JSON string.
  if (method == "GET" || json) {
    nlohmann::json parsed = kernel::parseBoundedJsonOrDiscarded(response.body);
    if (!parsed.is_discarded()) return {std::move(parsed), response.status};
  }
  return {nlohmann::json(response.body), response.status};
}

}  // namespace qbm::download
