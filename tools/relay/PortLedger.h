#pragma once
// Which public ports the relay granted and to whom. A port stays held while its tunnel runs and
// for a grace period after the tunnel ended, so that a link that may still be in use never leads
// to someone else's content: during the grace period only the token the port was granted to
// (known by its digest) can take it back. With a state file the ledger outlives a restart;
// without one, a restarted relay grants only ports it allocates itself.
//
// Threading: used under the relay server's state mutex only. Owns its entries; writes the state
// file (replacing it) after every change.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace qbm::relay {

class PortLedger {
 public:
  // Wall-clock time: release times are kept across restarts.
  using Clock = std::chrono::system_clock;

  PortLedger(std::chrono::seconds grace, std::filesystem::path stateFile);

  // The digest that stands for a token in the ledger and in the state file.
  static std::string tokenId(const std::string& token);

  // Reads the state file when there is one. Ports that were running when the previous process
  // ended are held for a full grace period from `now`. A missing file is an empty ledger; an
  // unreadable one is reported by the exception.
  void load(Clock::time_point now = Clock::now());

  // True when `port` is held (running or in its grace period) for this token.
  bool heldFor(std::uint16_t port, const std::string& tokenId,
               Clock::time_point now = Clock::now());
  // True when anything is held for this token: a token the relay accepted before.
  bool knowsToken(const std::string& tokenId, Clock::time_point now = Clock::now());
  // A random port in [20000, 60000) that nobody holds; nothing when none was found.
  std::optional<std::uint16_t> allocate(Clock::time_point now = Clock::now());

  void grant(std::uint16_t port, const std::string& tokenId, const std::string& address,
             Clock::time_point now = Clock::now());
  // Starts the grace period of a running port.
  void release(std::uint16_t port, Clock::time_point now = Clock::now());

  std::size_t heldByToken(const std::string& tokenId, Clock::time_point now = Clock::now());
  std::size_t heldByAddress(const std::string& address, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    std::string tokenId;
    std::string address;
    std::optional<Clock::time_point> releasedAt;  // nothing while the tunnel runs
  };
  void forgetExpired(Clock::time_point now);
  void save() const;

  std::chrono::seconds grace_;
  std::filesystem::path stateFile_;
  std::map<std::uint16_t, Entry> entries_;
};

}  // namespace qbm::relay
