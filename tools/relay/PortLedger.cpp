/*
 * Records which relay ports are taken, keyed by port, each with the SHA-256 token id and client
 * address that holds it. An entry is active until `release` stamps it; a released entry is still
 * held for `grace_` and then dropped. Every query first calls `forgetExpired` with the caller's
 * `now`, so expiry depends only on the times passed in. `grant` and `release` save the whole table
 * to a JSON state file, and `load` reads it back at start-up.
 */
#include "tools/relay/PortLedger.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "kernel/Logging.h"
#include "tunnel/Authenticator.h"

namespace qbm::relay {

namespace {

constexpr std::uint16_t kFirstPort = 20000;
// Ports come from 20000 to 59999 inclusive, which fits in uint16_t.
constexpr std::uint16_t kPortCount = 40000;

// Whole seconds since the clock's epoch, as written to "released"; `load` turns them back into a
// time point.
long long unixSeconds(PortLedger::Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

}  // namespace

PortLedger::PortLedger(std::chrono::seconds grace, std::filesystem::path stateFile)
    : grace_(grace), stateFile_(std::move(stateFile)) {}

// Only this SHA-256 digest, hex-encoded by `tunnel::toHex`, is stored and compared, never the
// token itself.
std::string PortLedger::tokenId(const std::string& token) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(token.data(), token.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  return tunnel::toHex(digest);
}

void PortLedger::load(Clock::time_point now) {
  // An empty path turns persistence off: both `load` and `save` return at once.
  if (stateFile_.empty()) return;
  std::ifstream in(stateFile_, std::ios::binary);
  if (!in) {
    std::error_code ec;
    // A missing file means a fresh start, while an existing but unreadable one throws. Malformed
    // JSON or a missing required key also throws; "address" alone is optional and defaults to
    // empty.
    if (!std::filesystem::exists(stateFile_, ec)) return;
    throw std::runtime_error(fmt::format("cannot read {}", stateFile_.string()));
  }
  const auto state = nlohmann::json::parse(in);
  for (const auto& item : state.at("ports")) {
    const auto port = item.at("port").get<std::uint16_t>();
    Entry entry{item.at("token").get<std::string>(), item.value("address", std::string()),
                std::nullopt};
    const auto& released = item.at("released");
    // A port that was running when the relay stopped: its links are fresh, hold it fully.
    entry.releasedAt = released.is_null()
                           ? now
                           : Clock::time_point(std::chrono::seconds(released.get<long long>()));
    // If the file lists a port twice, the later item wins.
    entries_[port] = std::move(entry);
  }
  forgetExpired(now);
}

void PortLedger::forgetExpired(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto& releasedAt = it->second.releasedAt;
    // Active entries never expire. With a grace of 3600 s, a port released at time t is dropped at
    // any query from t+3600 s on.
    if (releasedAt && now - *releasedAt >= grace_) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool PortLedger::heldFor(std::uint16_t port, const std::string& tokenId, Clock::time_point now) {
  forgetExpired(now);
  const auto it = entries_.find(port);
  return it != entries_.end() && it->second.tokenId == tokenId;
}

bool PortLedger::knowsToken(const std::string& tokenId, Clock::time_point now) {
  return heldByToken(tokenId, now) > 0;
}

// The port is only picked here and not reserved; it becomes held when the caller calls `grant`.
// Example: a draw of 65535 gives 65535 % 40000 = 25535, so port 45535. After 1000 draws that all
// hit held ports, it gives up.
std::optional<std::uint16_t> PortLedger::allocate(Clock::time_point now) {
  forgetExpired(now);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::uint16_t candidate = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&candidate), sizeof(candidate));
    candidate = static_cast<std::uint16_t>(kFirstPort + candidate % kPortCount);
    if (!entries_.contains(candidate)) return candidate;
  }
  return std::nullopt;
}

void PortLedger::grant(std::uint16_t port, const std::string& tokenId, const std::string& address,
                       Clock::time_point now) {
  forgetExpired(now);
  // Granting an already held port overwrites its holder and clears any release time.
  entries_[port] = Entry{tokenId, address, std::nullopt};
  save();
}

void PortLedger::release(std::uint16_t port, Clock::time_point now) {
  // An unknown port is ignored. A released port keeps its owner, so `heldFor` still matches its
  // token and `allocate` skips it until the grace ends; with a grace of zero it is dropped at
  // once.
  if (const auto it = entries_.find(port); it != entries_.end()) it->second.releasedAt = now;
  forgetExpired(now);
  save();
}

std::size_t PortLedger::heldByToken(const std::string& tokenId, Clock::time_point now) {
  forgetExpired(now);
  std::size_t count = 0;
  // Released entries still within the grace count as well as active ones.
  for (const auto& [port, entry] : entries_) count += entry.tokenId == tokenId ? 1 : 0;
  return count;
}

std::size_t PortLedger::heldByAddress(const std::string& address, Clock::time_point now) {
  forgetExpired(now);
  std::size_t count = 0;
  for (const auto& [port, entry] : entries_) count += entry.address == address ? 1 : 0;
  return count;
}

void PortLedger::save() const {
  if (stateFile_.empty()) return;
  nlohmann::json ports = nlohmann::json::array();
  for (const auto& [port, entry] : entries_) {
    ports.push_back({{"port", port},
                     {"token", entry.tokenId},
                     {"address", entry.address},
                     {"released", entry.releasedAt ? nlohmann::json(unixSeconds(*entry.releasedAt))
                                                   : nlohmann::json(nullptr)}});
  }
  const nlohmann::json state = {{"version", 1}, {"ports", std::move(ports)}};
  // Written beside the target and renamed: a crash never leaves half a ledger. A failure
  // costs only the memory of this change across a restart, so it is logged, not raised.
  const std::filesystem::path temp = stateFile_.string() + ".tmp";
  try {
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << state.dump() << '\n';
      if (!out) throw std::runtime_error(fmt::format("cannot write {}", temp.string()));
    }
    // The ledger holds token ids and addresses, so it is made owner-only before it replaces the
    // target.
    std::filesystem::permissions(
        temp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::rename(temp, stateFile_);
  } catch (const std::exception& e) {
    kernel::getLogger("relay")->error("Could not save the port ledger: {}", e.what());
  }
}

}  // namespace qbm::relay
