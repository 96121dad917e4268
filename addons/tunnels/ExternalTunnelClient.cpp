/*
 * Runs a configured tunnel program and learns its public URL from what it prints. buildCommand
 * resolves the binary by name and fills placeholders into its arguments. connect spawns it as a
 * ChildProcess, and waitForUrl reads its merged output through readSome and the LineSplitter until
 * a line matches the URL pattern or the time-out passes. listen then drains the output and watches
 * for the program's end. stop, shutdown and cleanup, callable from other threads, coordinate
 * through mutex_ and the running_ and cancelled_ flags; cleanup ends the process and wakes
 * waitReleased.
 */
#include "addons/tunnels/ExternalTunnelClient.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <regex>
#include <thread>

#include "kernel/Errors.h"
#include "kernel/Logging.h"

namespace qbm::addons::tunnels {
namespace {

using namespace std::chrono_literals;

kernel::Logger logger() { return kernel::getLogger("Tunnels"); }

// How many of the last output lines the time-out message shows.
constexpr std::size_t KEPT_LINES = 200;
// How much one read pass takes before the caller looks at its clocks again.
constexpr std::size_t READ_PASS_LIMIT = 64 * 1024;
// Each wait on the pipe lasts at most this long, which is also how soon listen notices stop.
constexpr std::chrono::milliseconds READ_SLICE{200};
// How long cleanup waits after SIGKILL before logging the process as not ended.
constexpr std::chrono::milliseconds KILL_WAIT{10'000};

// A failure to read the program's output (not the program's own failure).
class OutputReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string trimBlanks(std::string_view text) {
  // The cast to unsigned char keeps bytes of 0x80 and above valid input to isspace; carriage
  // returns count as blanks, so CRLF lines lose their \r.
  const auto isBlank = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::chrono::milliseconds timeoutOf(const TunnelEntry& config) {
  const auto it = config.find("timeout");
  if (it == config.end() || !it->is_number()) return DEFAULT_URL_TIMEOUT;
  // Negative values clamp to zero and fractions survive: 2.5 gives 2500 ms, and 0 makes waitForUrl
  // time out on its first pass without reading.
  const double seconds = std::max(0.0, it->get<double>());
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

std::string patternOf(const TunnelEntry& config) {
  const auto it = config.find("url_pattern");
  // A url_pattern that is not a string falls back to the default, as an absent one does.
  return it != config.end() && it->is_string() ? it->get<std::string>() : DEFAULT_URL_PATTERN;
}

}  // namespace

bool isProgramName(std::string_view binary) {
  // Only a bare name passes: empty text, "." and "..", and anything holding a slash, a backslash
  // or a NUL byte are refused.
  return !binary.empty() && binary != "." && binary != ".." &&
         binary.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// ---- output lines ---------------------------------------------------------------------------

std::string toValidUtf8(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      min = 0x10000;
    }
    bool valid = length != 0 && i + length <= bytes.size();
    // 0x7F >> length keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07. For C3 A9 this gives
    // (0x03 << 6) | 0x29 = 0xE9, at least 0x80, so both bytes are copied.
    std::uint32_t code = length == 0 ? 0 : c & (0x7F >> length);
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 (RFC 3629).
    if (valid && (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) {
      valid = false;
    }
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // Only one byte is replaced before decoding resumes, so the overlong pair C0 80 becomes two
      // replacement characters: C0 fails its minimum and the lone 80 has no length.
      out.append(REPLACEMENT);
      ++i;
    }
  }
  return out;
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (char c : bytes) {
    // A line also ends once MAX_LINE bytes have gathered; the byte that overflows starts the next
    // piece, while a newline arriving at that moment ends just the one line.
    if (c == '\n' || partial_.size() >= MAX_LINE) {
      // Blank lines are still emitted, as empty strings.
      lines.push_back(trimBlanks(toValidUtf8(partial_)));
      partial_.clear();
      if (c == '\n') continue;
    }
    partial_.push_back(c);
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  // Used after end of file: bytes after the last newline become a final line; with none left there
  // is nothing.
  if (partial_.empty()) return std::nullopt;
  std::string line = trimBlanks(toValidUtf8(partial_));
  partial_.clear();
  return line;
}

// ---- client ---------------------------------------------------------------------------------

ExternalTunnelClient::ExternalTunnelClient(TunnelEntry config, std::uint16_t localPort,
                                           ProgramLookup which)
    : config_(std::move(config)), localPort_(localPort), which_(std::move(which)) {}

// Runs cleanup, so a program still held is signalled and waited for before the client goes.
ExternalTunnelClient::~ExternalTunnelClient() { cleanup(); }

std::vector<std::string> ExternalTunnelClient::buildCommand() const {
  const auto binary = config_.find("binary");
  if (binary == config_.end() || !binary->is_string() || binary->get<std::string>().empty()) {
    throw QbmError("no 'binary' configured");
  }
  const std::string name = binary->get<std::string>();
  if (!isProgramName(name)) {
    throw QbmError(fmt::format("binary '{}' is not a program name (a path is not accepted)", name));
  }
  // Without a lookup function every binary is reported as not found.
  const auto path = which_ ? which_(name) : std::nullopt;
  if (!path) throw QbmError(fmt::format("binary '{}' not found in PATH", name));
  std::vector<std::string> command{path->string()};
  // A null args means none; any other non-list, or any non-text item, refuses the whole command.
  if (const auto args = config_.find("args"); args != config_.end() && !args->is_null()) {
    if (!args->is_array()) throw QbmError("'args' must be a list of texts");
    for (const auto& arg : *args) {
      if (!arg.is_string()) throw QbmError("'args' must be a list of texts");
      command.push_back(substitutePlaceholders(arg.get<std::string>(), localPort_, true));
    }
  }
  return command;
}

bool ExternalTunnelClient::connect() {
  try {
    const std::vector<std::string> command = buildCommand();
    std::shared_ptr<ChildProcess> process;
    {
      // Spawning under the lock settles the race with shutdown: either cancelled_ is already set
      // and nothing starts, or process_ is set before shutdown's cleanup looks for it.
      std::lock_guard lock(mutex_);
      if (cancelled_) throw QbmError("the tunnel was stopped");
      process_ = ChildProcess::spawn(command);
      process = process_;
    }
    logger()->debug("Started tunnel program {} (pid {})", command.front(), process->pid());
    // A URL found after shutdown still fails the connect; running_ is set only for a client that
    // was not cancelled.
    if (waitForUrl(*process)) {
      std::unique_lock lock(mutex_);
      if (!cancelled_) {
        running_ = true;
        return true;
      }
    }
    // Time-outs and cancellations end the program here. Exceptions, including a program that
    // exited before printing its URL, get the same cleanup and are rethrown wrapped.
    cleanup();
    return false;
  } catch (const std::exception& e) {
    cleanup();
    throw QbmError(fmt::format("Failed to start external tunnel: {}", e.what()));
  }
}

bool ExternalTunnelClient::readSome(ChildProcess& process, std::chrono::milliseconds wait,
                                    std::vector<std::string>& lines) {
  // After end of file the pipe is not polled again; sleeping for the wait keeps the callers' loops
  // from spinning.
  if (outputEnded_) {
    std::this_thread::sleep_for(wait);
    return false;
  }
  pollfd fd{process.outputFd(), POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(wait.count()));
  if (ready < 0 && errno != EINTR) throw OutputReadError(std::strerror(errno));
  // An interrupted poll counts as a quiet one: no lines, output still open.
  if (ready <= 0) return true;
  char buffer[8192];
  // One pass stops after about READ_PASS_LIMIT bytes or once the non-blocking pipe is empty, so a
  // chatty program cannot keep the caller from its deadline.
  for (std::size_t taken = 0; taken < READ_PASS_LIMIT;) {
    const ssize_t n = ::read(process.outputFd(), buffer, sizeof(buffer));
    if (n > 0) {
      auto completed = splitter_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
      lines.insert(lines.end(), std::make_move_iterator(completed.begin()),
                   std::make_move_iterator(completed.end()));
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      outputEnded_ = true;
      if (auto last = splitter_.finish()) lines.push_back(std::move(*last));
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    throw OutputReadError(std::strerror(errno));
  }
  return true;
}

bool ExternalTunnelClient::waitForUrl(ChildProcess& process) {
  // The pattern and deadline are taken once per connect; an invalid pattern throws
  // std::regex_error, which connect wraps.
  const std::regex pattern(patternOf(config_));
  const auto deadline = std::chrono::steady_clock::now() + timeoutOf(config_);
  std::deque<std::string> collected;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The last KEPT_LINES lines that did not match go into the time-out message as one JSON array.
    if (left <= 0ms) {
      logger()->error("Timeout waiting for tunnel URL. Output: {}",
                      nlohmann::json(std::vector<std::string>(collected.begin(), collected.end()))
                          .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      return false;
    }
    std::vector<std::string> lines;
    bool open = true;
    try {
      open = readSome(process, std::min(left, READ_SLICE), lines);
    } catch (const OutputReadError& e) {
      logger()->error("Error reading tunnel output: {}", e.what());
      return false;
    }
    for (auto& line : lines) {
      std::smatch match;
      if (std::regex_search(line, match, pattern)) {
        std::string url = match.str(0);
        while (!url.empty() && url.back() == '/') url.pop_back();
        logger()->debug("Extracted tunnel URL: {}", url);
        std::lock_guard lock(mutex_);
        publicUrl_ = std::move(url);
        return true;
      }
      collected.push_back(std::move(line));
      if (collected.size() > KEPT_LINES) collected.pop_front();
    }
    // Output already in the pipe is read before the end of the program counts.
    if (!open || lines.empty()) {
      // An exit becomes an error, which connect reports as a failed start, not as a time-out.
      if (const auto code = process.poll()) {
        throw QbmError(fmt::format("Tunnel process exited with code: {}", *code));
      }
    }
  }
}

void ExternalTunnelClient::listen() {
  std::shared_ptr<ChildProcess> process;
  {
    std::lock_guard lock(mutex_);
    process = process_;
    // Nothing to watch unless connect succeeded and stop has not been called.
    if (!process || !running_) return;
  }
  bool readFailed = false;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
    }
    // The program keeps writing after its URL (ngrok logs to standard output); its output is
    // read and dropped so it never blocks on a full pipe.
    std::vector<std::string> discarded;
    try {
      // After a read error the output is no longer read, but the loop keeps polling so the
      // program's exit is still noticed.
      if (readFailed) {
        std::this_thread::sleep_for(READ_SLICE);
      } else {
        readSome(*process, READ_SLICE, discarded);
      }
    } catch (const OutputReadError& e) {
      logger()->error("Error reading tunnel output: {}", e.what());
      readFailed = true;
    }
    if (const auto code = process->poll()) {
      std::lock_guard lock(mutex_);
      // An exit after stop is the expected end and returns quietly; an exit while running is
      // reported by throwing.
      if (!running_) return;
      running_ = false;
      throw QbmError(fmt::format("Tunnel process exited with code: {}", *code));
    }
  }
}

void ExternalTunnelClient::stop() {
  std::lock_guard lock(mutex_);
  // Only the flag: listen notices within one READ_SLICE, and the program keeps running until
  // cleanup.
  running_ = false;
}

void ExternalTunnelClient::shutdown() {
  {
    std::lock_guard lock(mutex_);
    // Setting cancelled_ first makes a connect that has not spawned yet refuse to, and one still
    // waiting for its URL give up after it.
    cancelled_ = true;
  }
  stop();
  cleanup();
}

void ExternalTunnelClient::cleanup() {
  // The local copy keeps the ChildProcess alive while it is signalled and waited for without
  // holding mutex_.
  std::shared_ptr<ChildProcess> process;
  {
    std::lock_guard lock(mutex_);
    process = process_;
  }
  if (process) {
    try {
      process->signal(SIGTERM);
      // SIGTERM first, with terminateGrace_ to end; SIGKILL only if the program is still there.
      if (!process->waitFor(terminateGrace_)) {
        logger()->debug("Tunnel program {} ignored SIGTERM; killing it", process->pid());
        process->signal(SIGKILL);
        if (!process->waitFor(KILL_WAIT)) {
          throw QbmError(fmt::format("process {} did not end after SIGKILL", process->pid()));
        }
      }
    } catch (const std::exception& e) {
      logger()->error("Error cleaning up tunnel process: {}", e.what());
    }
    std::lock_guard lock(mutex_);
    // Reset only if no newer process replaced it meanwhile; the ChildProcess destructor reaps the
    // process once the last copy goes.
    if (process_ == process) process_.reset();
  }
  // Waiters are woken even when there was no process.
  released_.notify_all();
}

std::optional<std::string> ExternalTunnelClient::getTunnelURL() const {
  std::lock_guard lock(mutex_);
  return publicUrl_;
}

bool ExternalTunnelClient::waitReleased(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so a client holding no program answers true at once.
  return released_.wait_for(lock, timeout, [this] { return process_ == nullptr; });
}

std::optional<pid_t> ExternalTunnelClient::processId() const {
  std::lock_guard lock(mutex_);
  // Empty before connect and after cleanup.
  if (!process_) return std::nullopt;
  return process_->pid();
}

}  // namespace qbm::addons::tunnels
