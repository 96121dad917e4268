#pragma once
// An external tunnel program (cloudflared, ngrok, lt, ...) run as a child process: started on
// `connect`, its merged output read line by line until a line matches the entry's URL pattern,
// then drained while the share runs so the program never blocks on a full pipe.
//
// Owns its entry and the child process. Thread-safety: `connect` and `listen` run on the tunnel
// thread (they alone read the output); `stop`, `shutdown`, `getTunnelURL` and `waitReleased` may
// run on any thread. `mutex_` guards `process_` and `publicUrl_`; the process object is shared
// with the reading thread, so the clean-up never closes a descriptor that is being read.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "addons/tunnels/ChildProcess.h"
#include "addons/tunnels/ExternalClient.h"

namespace qbm::addons::tunnels {

// The program lookup on the search path (the settings' `which`).
using ProgramLookup = std::function<std::optional<std::filesystem::path>(std::string_view)>;

// True for the bare name of a program ("ngrok"), to be looked up on the search path; false for
// anything with a directory part, which a configuration file could point at a program of its own.
bool isProgramName(std::string_view binary);

inline constexpr const char* DEFAULT_URL_PATTERN = R"(https?://[^\s]+)";
inline constexpr std::chrono::seconds DEFAULT_URL_TIMEOUT{30};

// Splits a byte stream into lines; each line is made valid UTF-8 (invalid bytes become U+FFFD)
// and stripped of surrounding blanks. Over-long lines are cut, so one line never grows without
// bound. Thread-safety: none (one reader).
class LineSplitter {
 public:
  static constexpr std::size_t MAX_LINE = 16 * 1024;
  // Appends bytes; answers the lines they completed.
  std::vector<std::string> feed(std::string_view bytes);
  // The unterminated rest, as a line (at end of stream); empty when none.
  std::optional<std::string> finish();

 private:
  std::string partial_;
};

std::string toValidUtf8(std::string_view bytes);

class ExternalTunnelClient : public ExternalClient {
 public:
  ExternalTunnelClient(TunnelEntry config, std::uint16_t localPort, ProgramLookup which);
  ~ExternalTunnelClient() override;

  // Starts the program and waits for its URL. False when none came within the entry's
  // time-out; throws QbmError "Failed to start external tunnel: {error}" otherwise.
  bool connect() override;
  // Drains the output while running; throws "Tunnel process exited with code: {code}" when the
  // program ended by itself.
  void listen() override;
  void stop() override;
  // stop, then end the program: SIGTERM, up to 5 s, then SIGKILL; always reaped.
  void shutdown() override;
  std::optional<std::string> getTunnelURL() const override;
  bool waitReleased(std::chrono::milliseconds timeout) override;

  // The command line: the program's path and the arguments with placeholders replaced.
  std::vector<std::string> buildCommand() const;
  // The process id while a program runs (tests).
  std::optional<pid_t> processId() const;

  // Tests only: shortens the wait between SIGTERM and SIGKILL.
  void setTerminateGraceForTesting(std::chrono::milliseconds grace) { terminateGrace_ = grace; }

 private:
  bool waitForUrl(ChildProcess& process);
  // Reads what is available within `wait`; answers false at end of stream.
  bool readSome(ChildProcess& process, std::chrono::milliseconds wait,
                std::vector<std::string>& lines);
  void cleanup();

  TunnelEntry config_;
  std::uint16_t localPort_;
  ProgramLookup which_;
  std::chrono::milliseconds terminateGrace_{5000};
  LineSplitter splitter_;     // tunnel thread only
  bool outputEnded_ = false;  // tunnel thread only

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::shared_ptr<ChildProcess> process_;  // guarded by mutex_
  std::optional<std::string> publicUrl_;   // guarded by mutex_
  bool running_ = false;                   // guarded by mutex_
  bool cancelled_ = false;                 // guarded by mutex_; shutdown during connect
};

}  // namespace qbm::addons::tunnels
