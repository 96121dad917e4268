/*
 * Runs one chunked upload across threads: a producer reads chunks (sealing them when encrypting)
 * into a bounded deque, consumer threads pop them and send each through a retrying attempt loop,
 * and a monitor drains per-chunk progress reports to print throughput and request a pause. All of
 * them share one Run object, whose single mutex and condition variable guard the queue, the
 * counters, the cancellation flag and the recorded failure, pause or producer error.
 * runPushPipeline starts the threads and waits for the producer under a size-based time limit. It
 * then waits for the queue to drain and the monitor to end, cancels and joins every thread, and
 * only then turns the recorded state into an exception or an outcome. Every change of shared state
 * notifies all waiters, so each loop sees cancellation promptly.
 */
#include "addons/upload/PushPipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

#include "addons/api/DefaultAPIHandler.h"
#include "e2ee/UploadStreamEncryptor.h"
#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "kernel/Shutdown.h"
#include "net/HttpClient.h"
#include "util/Console.h"
#include "util/Sizes.h"

namespace qbm::addons::upload {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

kernel::Logger logger() { return kernel::getLogger("Upload"); }

// One chunk as it will be sent: the bytes (sealed when encrypting) and, when encrypting, its tag
// record for the resume state.
struct ChunkData {
  // The producer passes index - 1 to the encryptor and chunkRequest picks endpoints[index - 1],
  // while the tracker, the tag lookup and the request fields use this 1-based value.
  std::uint64_t chunkIndex = 0;  // 1-based
  // Kept by the worker until its last attempt ends; requests send views of it, never copies.
  e2ee::Bytes data;
  // Copied from the job so each request can send the total without reaching back into PushJob.
  std::uint64_t totalChunks = 0;
  // Stays empty when not encrypting or when the encryptor has no tag for the index; on success it
  // is handed to the tracker together with the reply.
  std::optional<Json> tag;
};
// Pushed once per worker after the producer ends, so a consumer waiting on an empty queue pops it
// and returns instead of idling until cancellation.
struct EndMarker {};
using QueueItem = std::variant<ChunkData, EndMarker>;

// Consumers post one report per finished chunk; endMonitor posts the only report with end set,
// queued behind any pending ones.
struct ProgressReport {
  bool success = false;
  bool end = false;
};

// Built in the same shape as a service reply, so succeeded and messageOf treat local errors and
// server answers alike.
Json failed(const std::string& message) { return {{"success", false}, {"message", message}}; }

// A reply that is not an object or has no "success" field counts as failed.
bool succeeded(const Json& reply) {
  return reply.is_object() && reply.contains("success") && reply["success"] == true;
}

// A non-string message is returned as its JSON text, e.g. {"message": 42} gives "42"; a missing
// message gives "Unknown error".
std::string messageOf(const Json& reply) {
  if (reply.is_object() && reply.contains("message") && reply["message"].is_string()) {
    return reply["message"].get<std::string>();
  }
  return reply.is_object() && reply.contains("message") ? reply["message"].dump() : "Unknown error";
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Everything the threads of one run share. Guarded by `mutex` unless noted.
class Run {
 public:
  // The capacity is at least workers + 2, e.g. queueSize 2 with 8 workers gives 10, so a small
  // configured queue cannot starve the workers.
  Run(const PushJob& job, const PushSettings& settings, std::int64_t workers)
      : job_(job),
        settings_(settings),
        workers_(workers),
        capacity_(static_cast<std::size_t>(std::max<std::int64_t>(settings.queueSize, workers + 2))) {}

  void producer();
  void consumer();
  void monitor();

  // The main thread's side.
  bool waitProducerOrCancel(Clock::time_point deadline);
  void waitDrained();
  void endMonitor();
  bool waitMonitor(std::chrono::milliseconds limit);
  void cancel();
  bool waitThreadsDone(std::chrono::milliseconds limit);
  void threadStarted();
  void threadEnded();

  // These getters copy under the lock; the main thread reads them only after every thread has been
  // joined.
  std::optional<std::pair<std::uint64_t, std::string>> failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
  }
  std::exception_ptr producerError() const {
    std::lock_guard lock(mutex_);
    return producerError_;
  }
  std::optional<PauseUploadError> pause() const {
    std::lock_guard lock(mutex_);
    return pause_;
  }
  // Moves the results out, so a second call returns an empty vector.
  std::vector<Json> takeResults() {
    std::lock_guard lock(mutex_);
    return std::move(results_);
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  bool push(QueueItem item, std::chrono::milliseconds limit);
  Json attemptLoop(ChunkData& chunk);
  Json chunkRequest(const ChunkData& chunk);
  void report(bool success);
  void recordFailure(std::uint64_t chunk, const std::string& message);
  bool waitCancelled(std::chrono::milliseconds limit);
  bool trackerDone(std::uint64_t chunk);

  // Held by reference: runPushPipeline keeps the job and settings alive until all threads are
  // joined.
  const PushJob& job_;
  const PushSettings& settings_;
  const std::int64_t workers_;
  const std::size_t capacity_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<QueueItem> queue_;
  std::deque<ProgressReport> progress_;
  // waitDrained compares this with processed_; end markers are not counted here, so they never
  // hold the drain back.
  std::uint64_t queued_ = 0;     // chunks put into the queue
  std::uint64_t processed_ = 0;  // chunks a consumer finished (or dropped)
  bool cancelled_ = false;
  bool producerDone_ = false;
  bool monitorDone_ = false;
  // Raised by threadStarted and lowered by threadEnded; waitThreadsDone waits for zero.
  int running_ = 0;
  // Only the first permanent failure is kept; later ones just keep the run cancelled.
  std::optional<std::pair<std::uint64_t, std::string>> failure_;
  std::exception_ptr producerError_;
  std::optional<PauseUploadError> pause_;
  std::vector<Json> results_;

  // Separate from mutex_, so saving the resume state does not block the queue; it guards isDone,
  // markDone with save, and getCompletedCount.
  std::mutex trackerMutex_;  // the resume state: one chunk recorded and saved at a time
};

// Can be called any number of times; it wakes every waiter so the queue, drain and monitor loops
// re-check the flag.
void Run::cancel() {
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  changed_.notify_all();
}

// Called on the main thread before the thread is created, so waitThreadsDone cannot see zero while
// a thread is still starting.
void Run::threadStarted() {
  std::lock_guard lock(mutex_);
  ++running_;
}

void Run::threadEnded() {
  std::lock_guard lock(mutex_);
  --running_;
  changed_.notify_all();
}

// Returns true as soon as the run is cancelled and false when the limit passes first; this is the
// retry wait used when the job gives none.
bool Run::waitCancelled(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return cancelled_; });
}

// Without a tracker every chunk counts as not done, so all of them are sent.
bool Run::trackerDone(std::uint64_t chunk) {
  if (job_.tracker == nullptr) return false;
  std::lock_guard lock(trackerMutex_);
  return job_.tracker->isDone(chunk);
}

// Blocks up to the limit for room below capacity and returns false if none appeared; a successful
// push wakes consumers waiting on an empty queue.
bool Run::push(QueueItem item, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, limit, [&] { return queue_.size() < capacity_; })) return false;
  if (std::holds_alternative<ChunkData>(item)) ++queued_;
  queue_.push_back(std::move(item));
  changed_.notify_all();
  return true;
}

void Run::producer() {
  // Declared outside the try so the cancellation message and the short-item check can name the
  // chunk reached.
  std::uint64_t index = 1;
  try {
    const std::uint64_t total = job_.totalChunks;
    std::uint64_t start = 1;
    // Starts at the first chunk the tracker lacks; e.g. total 10 with chunks 1-3 done gives start
    // 4 and reading from offset 3 * chunkSize. If all are done, start becomes total + 1 and no
    // stream is opened.
    if (job_.tracker != nullptr) {
      start = total + 1;
      for (std::uint64_t i = 1; i <= total; ++i) {
        if (!trackerDone(i)) {
          start = i;
          break;
        }
      }
    }
    index = start;
    std::unique_ptr<reader::ChunkStream> stream;
    if (start <= total) {
      stream = job_.reader->iterChunks(job_.chunkSize,
                                       static_cast<std::int64_t>((start - 1) * job_.chunkSize));
    }
    bool stopped = false;
    // With no stream (everything already done) the loop is skipped and nothing is queued.
    while (stream) {
      if (cancelled()) {
        util::flushPrint(fmt::format("Cancellation detected, stopping at chunk {}", index));
        stopped = true;
        break;
      }
      const reader::Bytes piece = stream->next();
      // An empty piece means the reader has run out.
      if (piece.empty()) break;
      // More pieces than totalChunks means the chunk count and the data disagree, so the run fails
      // rather than sending data past the last endpoint.
      if (index > total) {
        throw QbmError(fmt::format("The item holds more data than its {} chunks", total));
      }
      // A later chunk already done (a gap after a resume) is still read, to keep the stream
      // aligned with the index, but is not sent.
      if (trackerDone(index)) {
        ++index;
        continue;
      }
      ChunkData chunk;
      chunk.chunkIndex = index;
      chunk.totalChunks = total;
      if (job_.encryptor != nullptr) {
        // Sealed once here, so every attempt of this index sends the very same bytes.
        chunk.data = job_.encryptor->encryptChunk(e2ee::ByteView(piece), index - 1);
        // The tag is looked up by the 1-based index, while encryptChunk above took the 0-based
        // one.
        if (const auto tag = job_.encryptor->getTagForChunk(index)) {
          chunk.tag = Json{{"chunkIndex", tag->chunkIndex}, {"tag", tag->tag}};
        }
      } else {
        chunk.data.assign(piece.begin(), piece.end());
      }
      QueueItem item(std::move(chunk));
      while (!push(std::move(item), 5s)) {
        if (cancelled()) {
          stopped = true;
          break;
        }
      }
      if (stopped) break;
      ++index;
    }
    // A short item would otherwise look complete with chunks missing at its end.
    if (!stopped && stream && index <= total && !cancelled()) {
      throw QbmError(fmt::format("The item ended before chunk {} of {}", index, total));
    }
  } catch (const UserInterrupt&) {
    cancel();
  } catch (const std::exception& error) {
    util::flushPrint(fmt::format("Error in chunk producer: {}", error.what()));
    {
      std::lock_guard lock(mutex_);
      producerError_ = std::current_exception();
    }
    cancel();
  }
  {
    std::lock_guard lock(mutex_);
    producerDone_ = true;
    changed_.notify_all();
  }
  // On a full queue each marker gets one second and then one immediate try before the loop gives
  // up; consumers left without a marker end when the main thread cancels the run.
  for (std::int64_t i = 0; i < workers_; ++i) {
    if (!push(EndMarker{}, 1s) && !push(EndMarker{}, 0ms)) break;
  }
}

void Run::consumer() {
  // Loops until an end marker, cancellation or a permanent failure.
  while (true) {
    std::optional<QueueItem> item;
    {
      std::unique_lock lock(mutex_);
      while (!cancelled_ && queue_.empty()) changed_.wait_for(lock, 2s);
      // Cancellation wins over queued work; chunks left in the queue are never sent, and
      // waitDrained stops on the same flag.
      if (cancelled_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      // Wakes a producer blocked in push now that there is room.
      changed_.notify_all();
    }
    if (std::holds_alternative<EndMarker>(*item)) return;
    ChunkData& chunk = std::get<ChunkData>(*item);
    // A chunk popped just as the run was cancelled is counted as processed without being sent.
    if (cancelled()) {
      std::lock_guard lock(mutex_);
      ++processed_;
      return;
    }
    try {
      Json result = attemptLoop(chunk);
      // attemptLoop's final failure carries both the flag and the "FAILED PERMANENTLY" text; any
      // other failure, such as cancellation before an attempt, is stored and the worker moves on.
      const bool permanent =
          !succeeded(result) &&
          ((result.is_object() && result.value("permanent_failure", false) == true) ||
           contains(messageOf(result), "FAILED PERMANENTLY"));
      {
        std::lock_guard lock(mutex_);
        results_.push_back(result);
        ++processed_;
        changed_.notify_all();
      }
      // A permanent failure cancels the whole run and ends this worker; only the first one is kept
      // as the run's failure.
      if (permanent) {
        recordFailure(chunk.chunkIndex, messageOf(result));
        return;
      }
    } catch (const UserInterrupt&) {
      cancel();
      return;
    } catch (const std::exception& error) {
      const std::string message =
          fmt::format("Consumer error for chunk {}: {}", chunk.chunkIndex, error.what());
      {
        std::lock_guard lock(mutex_);
        results_.push_back(
            {{"success", false}, {"message", message}, {"permanent_failure", true}});
        ++processed_;
      }
      recordFailure(chunk.chunkIndex, message);
      return;
    }
  }
}

void Run::recordFailure(std::uint64_t chunk, const std::string& message) {
  std::lock_guard lock(mutex_);
  if (!failure_) failure_ = std::make_pair(chunk, message);
  cancelled_ = true;
  changed_.notify_all();
}

void Run::report(bool success) {
  std::lock_guard lock(mutex_);
  progress_.push_back({success, false});
  changed_.notify_all();
}

// Makes up to maxRetriesPerChunk attempts with a growing delay between them; e.g. with a 2 s
// initial delay, factor 2 and 0.5 s jitter, the waits are about 2, 4 and 8 s, each ±0.5 s and
// never below zero.
Json Run::attemptLoop(ChunkData& chunk) {
  const std::uint64_t i = chunk.chunkIndex;
  const auto maxAttempts = settings_.maxRetriesPerChunk;
  double delay = static_cast<double>(settings_.initialRetryDelaySeconds);
  // Each worker thread seeds its own generator once, so the jitter needs no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string lastMessage;
  for (std::int64_t n = 1; n <= maxAttempts; ++n) {
    if (cancelled()) {
      util::flushPrint(fmt::format("Chunk #{}: Upload cancelled before attempt {}", i, n));
      report(false);
      return failed(fmt::format("Chunk #{} cancelled before attempt {}", i, n));
    }
    if (n > 1) {
      std::uniform_real_distribution<double> jitter(-settings_.retryJitterSeconds,
                                                    settings_.retryJitterSeconds);
      const double wait = std::max(0.0, delay + jitter(random));
      util::flushPrint(fmt::format("Retrying chunk #{} (attempt {}/{}) in {:.2f}s...", i, n,
                                   maxAttempts, wait));
      const auto waitFor = std::chrono::milliseconds(static_cast<std::int64_t>(wait * 1000));
      // A job-supplied wait takes precedence; otherwise the wait ends early on cancellation.
      const bool stop = job_.retryWait ? job_.retryWait(waitFor) : waitCancelled(waitFor);
      if (stop || cancelled()) {
        report(false);
        return failed(fmt::format("Chunk #{} cancelled during retry delay", i));
      }
      delay *= static_cast<double>(settings_.retryBackoffFactor);
    }
    const auto started = Clock::now();
    Json answer;
    try {
      answer = chunkRequest(chunk);
    } catch (const UserInterrupt&) {
      throw;
    } catch (const std::exception& error) {
      answer = failed(fmt::format("Executor error for chunk #{}: {}", i, error.what()));
    }
    if (succeeded(answer)) {
      // The chunk is marked done and the state saved before the success report, so a crash after
      // this point never re-sends it.
      if (job_.tracker != nullptr) {
        std::lock_guard lock(trackerMutex_);
        job_.tracker->markDone(i, answer, chunk.tag);
        job_.tracker->save();
      }
      report(true);
      return answer;
    }
    lastMessage = messageOf(answer);
    // When a timeout reply came only after the full executor limit, its text is replaced and
    // nothing is printed for that attempt; a last attempt taking this branch has its message
    // folded into the final permanent one.
    if (Clock::now() - started >= std::chrono::seconds(settings_.chunkExecutorTimeout) &&
        contains(lastMessage, "Timeout for chunk")) {
      // The attempt as a whole ran out of its limit; this text is kept, not printed.
      lastMessage = fmt::format("Chunk #{} executor timeout after {} seconds", i,
                                settings_.chunkExecutorTimeout);
    } else if (n == maxAttempts) {
      util::flushPrint(fmt::format("Chunk #{} attempt {} failed (FINAL): {}", i, n, lastMessage));
    } else {
      util::flushPrint(fmt::format("Chunk #{} attempt {} failed: {}", i, n, lastMessage));
    }
  }
  // Reached only when every attempt failed; the result's text and permanent_failure flag are what
  // the consumer tests.
  const std::string message = fmt::format(
      "Chunk #{} FAILED PERMANENTLY after {} attempts. Last error: {}", i, maxAttempts, lastMessage);
  util::flushPrint(message);
  report(false);
  return {{"success", false}, {"message", message}, {"permanent_failure", true}};
}

Json Run::chunkRequest(const ChunkData& chunk) {
  const std::uint64_t i = chunk.chunkIndex;
  // The checksum covers the bytes actually sent, so with encryption it is over the sealed chunk.
  const std::string checksum = calculateChunkChecksum(chunk.data);
  // A view into the chunk kept by the consumer; it stays valid until attemptLoop returns.
  const std::string_view body(reinterpret_cast<const char*>(chunk.data.data()), chunk.data.size());
  // This runs before the try below, so an index past the endpoints throws out_of_range, which
  // attemptLoop turns into an executor-error attempt.
  const std::string& endpoint = job_.endpoints.at(i - 1);
  // Read again for each attempt, so a context taken from an earlier reply is sent on retries.
  const auto context = job_.context ? job_.context() : std::nullopt;
  settings::RequestOptions options;
  options.ns = "";
  options.connectTimeout = std::chrono::seconds(settings_.chunkUploadTimeout);
  options.readTimeout = std::chrono::seconds(settings_.chunkUploadTimeout);
  // Connect and read limits apply per operation, while the whole request is bounded by the
  // executor limit.
  options.totalTimeout = std::chrono::seconds(settings_.chunkExecutorTimeout);
  const auto started = Clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - started).count(); };
  try {
    Json reply;
    // PUT sends the raw body with all metadata in headers; any other method sends a multipart form
    // with the same fields.
    if (job_.method == "PUT") {
      options.dataView = body;
      // The file name is percent-encoded because header values cannot carry arbitrary bytes.
      options.headers = {{"Content-Type", "application/octet-stream"},
                         {"X-Upload-UID", job_.uid},
                         {"X-Upload-T", job_.retention},
                         {"X-Upload-Filename", encodeUploadFilename(job_.fileName)},
                         {"X-Upload-Size", std::to_string(job_.fileSize)},
                         {"X-Upload-Serial", job_.serialNumber},
                         {"X-Upload-Chunk-Index", std::to_string(i)},
                         {"X-Upload-Total-Chunks", std::to_string(chunk.totalChunks)},
                         {"X-Upload-Checksum", checksum}};
      if (context) options.headers["X-Upload-Context"] = *context;
      reply = job_.transport->put(endpoint, options);
    } else {
      // The file part is named "file" and carries the chunk index as its file name.
      options.files.push_back({"file", std::to_string(i), "application/octet-stream", {}, body});
      options.form = {{"uid", job_.uid},
                      {"t", job_.retention},
                      {"filename", job_.fileName},
                      {"size", std::to_string(job_.fileSize)},
                      {"serialNumber", job_.serialNumber},
                      {"chunkIndex", std::to_string(i)},
                      {"totalChunks", std::to_string(chunk.totalChunks)},
                      {"checksum", checksum}};
      if (context) options.form["context"] = *context;
      reply = job_.transport->post(endpoint, options);
    }
    // Every reply, success or not, is handed over before the checksum check.
    if (job_.takeContext) job_.takeContext(reply);
    // Checked only on success with a non-null echo; a numeric echo is compared as its JSON text,
    // so 12345 matches "12345".
    if (succeeded(reply) && reply.contains("checksum") && !reply["checksum"].is_null()) {
      const std::string echoed = reply["checksum"].is_string()
                                     ? reply["checksum"].get<std::string>()
                                     : reply["checksum"].dump();
      if (echoed != checksum) return failed(fmt::format("Checksum mismatch for chunk {}", i));
    }
    return reply;
  } catch (const UserInterrupt&) {
    throw;
  } catch (const net::HttpStatusError& error) {
    return failed(fmt::format("HTTP error {} for chunk {} after {:.1f}s", error.status(), i,
                              elapsed()));
  } catch (const ServerReturnError& error) {
    return failed(
        fmt::format("JSON decode error for chunk {} after {:.1f}s: {}", i, elapsed(), error.what()));
  } catch (const ConnectionError& error) {
    const std::string text = error.what();
    // Any of these spellings yields "Timeout for chunk", the text attemptLoop looks for.
    if (contains(text, "timed out") || contains(text, "Timeout") || contains(text, "timeout")) {
      return failed(fmt::format("Timeout for chunk {} after {:.1f}s", i, elapsed()));
    }
    if (contains(text, "SSL") || contains(text, "TLS") || contains(text, "certificate")) {
      return failed(fmt::format("SSL error for chunk {} after {:.1f}s: {}", i, elapsed(), text));
    }
    return failed(fmt::format("Connection error for chunk {} after {:.1f}s: {}", i, elapsed(), text));
  } catch (const QbmError& error) {
    return failed(
        fmt::format("Request error for chunk {} after {:.1f}s: {}", i, elapsed(), error.what()));
  } catch (const std::exception& error) {
    return failed(
        fmt::format("Unexpected error for chunk {} after {:.1f}s: {}", i, elapsed(), error.what()));
  }
}

void Run::monitor() {
  // Starts from the tracker's completed count so a resumed run shows overall progress, while the
  // speed counts only chunks from this run.
  const std::uint64_t total = job_.totalChunks;
  const std::uint64_t size = job_.fileSize;
  std::uint64_t done = 0;
  if (job_.tracker != nullptr) {
    std::lock_guard lock(trackerMutex_);
    done = job_.tracker->getCompletedCount();
  }
  const std::uint64_t startCount = done;
  const auto started = Clock::now();
  bool pauseRequested = false;
  while (true) {
    ProgressReport next;
    {
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, 1s, [&] { return !progress_.empty() || cancelled_; });
      // On cancellation the monitor ends only once the reports already queued have been shown.
      if (progress_.empty()) {
        if (cancelled_) break;
        continue;
      }
      next = progress_.front();
      progress_.pop_front();
    }
    if (next.end) break;
    if (!next.success) continue;  // failures are counted by their chunks, not shown
    ++done;
    // Progress is estimated per chunk; the last chunk may be shorter, so the total is capped at
    // the size, e.g. 10 MiB in 3 chunks gives 3.33 MiB per chunk and exactly 10 MiB after the
    // third.
    const double perChunk = total == 0 ? 0.0 : static_cast<double>(size) / static_cast<double>(total);
    const double uploaded = std::min(static_cast<double>(done) * perChunk, static_cast<double>(size));
    const double seconds =
        std::max(std::chrono::duration<double>(Clock::now() - started).count(), 0.001);
    const double speed = static_cast<double>(done - startCount) * perChunk / seconds;
    // An empty item shows 100%.
    const double percent = size == 0 ? 100.0 : uploaded * 100.0 / static_cast<double>(size);
    util::flushPrint(fmt::format("Progress: {}/{} chunks. {}/{} ({:.2f}%), {}/sec", done, total,
                                 util::formatSize(uploaded), util::formatSize(static_cast<double>(size)),
                                 percent, util::formatSize(speed)));
    // Pause is judged by chunk count, and at most once; e.g. total 8 with pause at 50 triggers
    // after the 4th confirmed chunk.
    if (job_.pausePercentage && !pauseRequested && total > 0) {
      const double reached = static_cast<double>(done) * 100.0 / static_cast<double>(total);
      if (reached >= static_cast<double>(*job_.pausePercentage)) {
        pauseRequested = true;
        util::flushPrint(fmt::format(
            "Pause requested at {:.1f}%, allowing in-flight chunks to complete...", reached));
        std::lock_guard lock(mutex_);
        // The pause is recorded and the run cancelled; requests already running finish their
        // current attempt, and runPushPipeline throws the pause after the join.
        pause_.emplace(reached, done, total);
        cancelled_ = true;
        changed_.notify_all();
        break;
      }
    }
  }
  std::lock_guard lock(mutex_);
  monitorDone_ = true;
  changed_.notify_all();
}

// Wakes at least every second to check for a requested shutdown; returns false only when the
// deadline passes first.
bool Run::waitProducerOrCancel(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  while (!producerDone_ && !cancelled_) {
    if (Clock::now() >= deadline) return false;
    changed_.wait_until(lock, std::min(deadline, Clock::now() + 1s));
    if (kernel::Shutdown::requested()) {
      cancelled_ = true;
      changed_.notify_all();
    }
  }
  return true;
}

// Waits until every queued chunk is processed, or until cancellation or shutdown.
void Run::waitDrained() {
  std::unique_lock lock(mutex_);
  while (!cancelled_ && processed_ < queued_) {
    changed_.wait_for(lock, 1s);
    if (kernel::Shutdown::requested()) cancelled_ = true;
  }
}

// Queued behind any pending reports, so all of them are printed before the monitor stops.
void Run::endMonitor() {
  std::lock_guard lock(mutex_);
  progress_.push_back({false, true});
  changed_.notify_all();
}

bool Run::waitMonitor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return monitorDone_; });
}

bool Run::waitThreadsDone(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return running_ == 0; });
}

}  // namespace

// Uses the POSIX localtime_r, so concurrent calls do not share a buffer.
std::string stampedLine(const std::string& message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return fmt::format("[{}] {}", text, message);
}

PipelineOutcome runPushPipeline(const PushJob& job, const PushSettings& settings) {
  // A job-supplied memory reading replaces the /proc/meminfo one.
  const auto available = job.memory ? job.memory() : availableMemory();
  const Concurrency concurrency =
      pipelineConcurrency(job.fileSize, job.chunkSize, available, settings);
  if (concurrency.budgetLimited) {
    logger()->info("Concurrency limited to {} by the in-flight budget of {} MiB",
                   concurrency.workers, settings.inflightBudgetMB);
  }
  util::flushPrint(stampedLine(uploadMessages(job.fileSize).second));

  Run run(job, settings, concurrency.workers);
  std::vector<std::thread> threads;
  // Each thread is counted before it is created; the lambda holds run by reference, which is sound
  // only because every thread is joined before run goes out of scope.
  const auto start = [&](void (Run::*body)()) {
    run.threadStarted();
    threads.emplace_back([&run, body] {
      (run.*body)();
      run.threadEnded();
    });
  };
  std::exception_ptr error;
  try {
    // The monitor starts first, so it is already waiting when the first reports arrive.
    start(&Run::monitor);
    start(&Run::producer);
    for (std::int64_t i = 0; i < concurrency.workers; ++i) start(&Run::consumer);

    const auto limit = pipelineTimeLimit(job.fileSize, settings);
    // The limit covers only the producer; the drain that follows ends on completion, cancellation
    // or shutdown.
    if (!run.waitProducerOrCancel(Clock::now() + limit)) {
      util::flushPrint(fmt::format(
          "Upload timed out after {} seconds. Cancelling remaining operations.", limit.count()));
      util::flushPrint("Error during upload: Operation timed out");
      error = std::make_exception_ptr(QbmError("Operation timed out"));
    } else {
      run.waitDrained();
      run.endMonitor();
      // If the monitor does not end within 5 s, the run is cancelled so it stops.
      if (!run.waitMonitor(5s)) run.cancel();
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Always cancelled, so workers waiting on an empty queue leave.
  run.cancel();
  if (!run.waitThreadsDone(10s)) util::flushPrint("Cleanup timeout, forcing cleanup");
  // A request still running ends at its own time-out; nothing it touches may go away first.
  for (auto& thread : threads) thread.join();

  // Precedence: shutdown, then timeout or start error, then pause, then producer error, then the
  // chunk-failure status.
  if (kernel::Shutdown::requested()) throw UserInterrupt();
  if (error) std::rethrow_exception(error);
  if (auto paused = run.pause()) throw *paused;
  if (auto producerError = run.producerError()) {
    try {
      std::rethrow_exception(producerError);
    } catch (const std::exception& e) {
      util::flushPrint(fmt::format("Error during upload: {}", e.what()));
      throw;
    }
  }
  PipelineOutcome outcome;
  // Results are returned even when a chunk failure cancelled the run.
  outcome.results = run.takeResults();
  if (const auto failure = run.failure()) {
    util::flushPrint("");
    util::flushPrint(
        fmt::format("Upload cancelled due to chunk {} failure: {}", failure->first, failure->second));
    outcome.status = UploadStatus::CANCELLED_BY_CHUNK_FAILURE;
  }
  return outcome;
}

}  // namespace qbm::addons::upload
