// The account add-on's refinements of the share flow and the tunnel choice, without a network:
// the probe and the validation are replaced by tables.
#include "addons/features/ShareRefinements.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "addons/features/AccountFeatureManager.h"
#include "addons/features/TunnelSelection.h"
#include "kernel/Errors.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

using namespace qbm;
using namespace qbm::addons::features;
using nlohmann::json;

// Only ASCII letters, digits and `_ . - ~` pass through unchanged. Every other byte, including
// each byte of a multi-byte UTF-8 character, becomes `%` with two uppercase hex digits; for
// example `é` (C3 A9) becomes `%C3%A9`.
TEST(PercentEncodeAll, EncodesEverythingButUnreservedCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"cool", "cool"},
      {"a b/c", "a%20b%2Fc"},
      {"_.-~AZaz09", "_.-~AZaz09"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {"?#%&=+", "%3F%23%25%26%3D%2B"},
  };
  for (const auto& [alias, encoded] : cases) {
    SCOPED_TRACE(alias);
    EXPECT_EQ(percentEncodeAll(alias), encoded);
  }
}

// Returns a constant so that a result coming from the base generator can be told apart from an
// encoded alias.
class FixedGenerator : public kernel::UIDGenerator {
 public:
  std::string generate() override { return "BASE1234"; }
};

TEST(EnhancedUIDGenerator, AnswersTheAliasOrTheBaseIdentifier) {
  const kernel::UIDGeneratorFactory base = [] { return std::make_unique<FixedGenerator>(); };
  // The refined factory ignores the base generator when an alias is given and returns the alias
  // percent-encoded; with nullopt it returns the base generator's output.
  EXPECT_EQ(refineUIDGenerator(base, std::string("a b/c"))()->generate(), "a%20b%2Fc");
  EXPECT_EQ(refineUIDGenerator(base, std::nullopt)()->generate(), "BASE1234");
}

TEST(TunnelDomain, OnlyHostNamesWithAnOptionalPortAreUsable) {
  // Usable means dot-separated host labels, optionally followed by a port from 1 to 65535. A
  // scheme, path, user part, empty label, leading hyphen, whitespace, bracketed IPv6 address,
  // empty port or empty string makes the domain unusable.
  const std::vector<std::pair<std::string, bool>> cases{
      {"tunnel.localhost", true},
      {"tunnel.localhost:8443", true},
      {"a-b.example.test", true},
      {"https://tunnel.localhost", false},
      {"tunnel.localhost/path", false},
      {"user@tunnel.localhost", false},
      {"tunnel.localhost:0", false},
      {"tunnel.localhost:65536", false},
      {"tunnel.localhost:", false},
      {"tunnel..localhost", false},
      {"-tunnel.localhost", false},
      {"tunnel localhost", false},
      {"tunnel\nlocalhost", false},
      {"[::1]:443", false},
      {"", false},
  };
  for (const auto& [domain, usable] : cases) {
    SCOPED_TRACE(domain);
    EXPECT_EQ(isPlainTunnelDomain(domain), usable);
  }
}

// A table of latencies (none: unreachable) and of valid domains; records what was validated.
struct FakeNetwork {
  std::map<std::string, std::optional<double>> latency;
  std::set<std::string> valid;
  std::mutex mutex;
  std::vector<std::string> validated;

  LatencyProbe probe() {
    // at() throws for a domain missing from the table, so any probe of a domain the test did not
    // list shows up as an exception.
    return [this](const std::string& domain) { return latency.at(domain); };
  }
  TunnelValidator validator() {
    return [this](const std::string& domain) {
      // The lock keeps the list of validated domains consistent if validation runs on more than
      // one thread.
      std::lock_guard lock(mutex);
      validated.push_back(domain);
      return valid.count(domain) > 0;
    };
  }
};

// Builds the list in the shape selection expects: one object per record with a `domain` member.
json records(std::initializer_list<const char*> domains) {
  json list = json::array();
  for (const char* domain : domains) list.push_back({{"domain", domain}});
  return list;
}

TEST(TunnelSelection, ARecordWithinTheThresholdWins) {
  FakeNetwork net;
  net.latency = {{"a.test", 80.0}, {"b.test", 35.0}, {"c.test", 120.0}};
  net.valid = {"a.test", "b.test", "c.test"};
  // With a threshold of 40, b.test at 35 is the only record at or below it, and the chosen record
  // carries its measured latency.
  const json chosen =
      selectLowLatencyTunnel(records({"a.test", "b.test", "c.test"}), 40, net.probe(),
                             net.validator());
  EXPECT_EQ(chosen["domain"], "b.test");
  EXPECT_DOUBLE_EQ(chosen["latency"].get<double>(), 35.0);
}

TEST(TunnelSelection, AboveTheThresholdTheLowestValidRecordWins) {
  FakeNetwork net;
  net.latency = {{"a.test", 90.0}, {"b.test", 50.0}, {"c.test", 70.0}, {"d.test", std::nullopt}};
  net.valid = {"a.test", "c.test", "d.test"};  // b.test answers no HTTPS request
  // None is within 40, so the reachable records are tried in ascending latency: b.test (50) is
  // validated and refused, then c.test (70) passes. a.test (90) is never validated, and d.test is
  // dropped as unreachable before validation.
  const json chosen = selectLowLatencyTunnel(records({"a.test", "b.test", "c.test", "d.test"}),
                                             40, net.probe(), net.validator());
  EXPECT_EQ(chosen["domain"], "c.test");
  EXPECT_EQ(net.validated, (std::vector<std::string>{"b.test", "c.test"}));
}

TEST(TunnelSelection, NothingReachableOrUsableFails) {
  FakeNetwork net;
  net.latency = {{"a.test", std::nullopt}, {"b.test", std::nullopt}};
  qbm::testing::LogCapture log("TunnelSelection");
  // Three ways to fail: every record unreachable, every domain unusable, and an empty list. Each
  // ends in the same ConnectionError message.
  for (const json& list : {records({"a.test", "b.test"}),
                           records({"https://a.test/", "a.test/x", "u@a.test"}), json::array()}) {
    SCOPED_TRACE(list.dump());
    try {
      selectLowLatencyTunnel(list, 40, net.probe(), net.validator());
      FAIL() << "a tunnel was chosen";
    } catch (const ConnectionError& error) {
      EXPECT_STREQ(error.what(), "Cannot connect to any Quillbeam server.");
    }
  }
  // The validator is never reached in any of the three cases.
  EXPECT_TRUE(net.validated.empty());
  std::size_t skipped = 0;
  for (const auto& line : log.lines()) {
    skipped += line.find("Skipping a tunnel record") != std::string::npos;
  }
  // The three unusable domains are logged and skipped before probing; they are not in the latency
  // table, so probing them would have thrown.
  EXPECT_EQ(skipped, 3U);
}

TEST(TunnelSelection, ProbesAtMostTheCappedNumberOfRecords) {
  FakeNetwork net;
  json list = json::array();
  // Ten more records than the cap, all unreachable, so selection probes as many as it is allowed
  // to and then fails.
  for (std::size_t i = 0; i < MAX_TUNNEL_RECORDS + 10; ++i) {
    const std::string domain = "r" + std::to_string(i) + ".test";
    net.latency[domain] = std::nullopt;
    list.push_back({{"domain", domain}});
  }
  // An atomic count keeps the number exact if probes run in parallel.
  std::atomic<std::size_t> probes{0};
  const LatencyProbe counting = [&](const std::string&) -> std::optional<double> {
    ++probes;
    return std::nullopt;
  };
  EXPECT_THROW(selectLowLatencyTunnel(list, 40, counting, net.validator()), ConnectionError);
  // Exactly MAX_TUNNEL_RECORDS probes: records beyond the cap are never probed.
  EXPECT_EQ(probes.load(), MAX_TUNNEL_RECORDS);
}

class StubClient : public tunnel::TunnelClient {
 public:
  std::optional<std::string> getTunnelURL() const override { return std::nullopt; }
};

// Stands in for the runner beneath the refinement and remembers which port it was asked to serve.
class BuiltinRunner : public tunnel::TunnelRunner {
 public:
  using TunnelRunner::TunnelRunner;
  std::unique_ptr<tunnel::TunnelClient> createClient(std::uint16_t port) override {
    lastPort = port;
    return std::make_unique<StubClient>();
  }
  std::string getTunnelType() const override { return "builtin-stub"; }
  std::uint16_t lastPort = 0;
};

TEST(EnhancedTunnelRunner, AFailedSelectionFallsBackToTheRunnerUnderneath) {
  BuiltinRunner* builtin = nullptr;
  const tunnel::TunnelRunnerFactory base = [&](std::uint64_t size,
                                               const std::optional<net::ProxyConfig>& proxy) {
    auto runner = std::make_unique<BuiltinRunner>(size, proxy);
    builtin = runner.get();
    return runner;
  };
  bool tokenAsked = false;
  // The first function, which fetches the tunnel list, throws. The second would supply a token and
  // records whether it was called.
  TunnelSource source{[](std::uint64_t) -> std::string { throw ConnectionError("no list"); },
                      [&] {
                        tokenAsked = true;
                        return std::string("token");
                      }};
  qbm::testing::LogCapture log("Features");
  auto runner = refineTunnelRunner(base, source)(1234, std::nullopt);
  // The file size passed to the refined factory reaches the runner underneath unchanged.
  EXPECT_EQ(runner->fileSize(), 1234U);
  EXPECT_EQ(runner->getTunnelType(), "builtin-stub");
  auto client = runner->createClient(4321);
  EXPECT_NE(dynamic_cast<StubClient*>(client.get()), nullptr);
  ASSERT_NE(builtin, nullptr);
  // createClient is forwarded to the base runner with the same port.
  EXPECT_EQ(builtin->lastPort, 4321);
  // Selection failed before the token was needed, so it is never requested.
  EXPECT_FALSE(tokenAsked);
  // Exactly one warning is logged, with the failure's message appended.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"WARNING Server tunnel selection failed, using builtin: "
                                      "no list"}));
}

TEST(WebRTCRefinement, ForceRelayRefusesEveryOffer) {
  bool baseUsed = false;
  const server::PeerEngineFactory base = [&](server::WebRTCCallbacks callbacks) {
    baseUsed = true;
    return std::make_unique<server::PeerEngine>(std::move(callbacks));
  };
  // With force-relay on, the base factory is not called at all, and any offer is refused with
  // FORCE_RELAY_REFUSAL as its reason.
  auto refused = refineWebRTCManager(base, true)({});
  EXPECT_FALSE(baseUsed);
  try {
    refused->createOffer({});
    FAIL() << "an offer was made";
  } catch (const server::WebRTCDisabledError& error) {
    EXPECT_EQ(error.reason(), FORCE_RELAY_REFUSAL);
  }
  // With force-relay off, the refinement builds its engine through the base factory.
  refineWebRTCManager(base, false)({});
  EXPECT_TRUE(baseUsed);
}

TEST(AccountFeatureManager, UploadsNeedALogin) {
  qbm::testing::TempDir storage;
  // The storage directory is empty, so there is no credential file behind the manager.
  AccountFeatureManager manager(storage.path(), storage.path() / ".credential", "device");
  try {
    // A device API handler requires a logged-in account; without one the manager throws QbmError
    // carrying LOGIN_REQUIRED.
    manager.getDeviceAPIHandler();
    FAIL() << "a device handler without an account";
  } catch (const QbmError& error) {
    EXPECT_STREQ(error.what(), LOGIN_REQUIRED);
  }
}

}  // namespace
