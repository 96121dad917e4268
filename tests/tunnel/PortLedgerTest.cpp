/*
 * Tests PortLedger, which hands out ports, ties each granted port to a token digest and an
 * address, and keeps a released port for its token during a grace period. Every call takes the
 * current time, so the tests move a fixed start time t0_ forward instead of waiting. A state file,
 * when given, carries reservations across a restart through load, and entries are forgotten as
 * their grace periods run out.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "tools/relay/PortLedger.h"

namespace qbm::relay {
namespace {

using namespace std::chrono_literals;
using Clock = PortLedger::Clock;

class PortLedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed and the test name keep the directories of separate runs and tests apart;
    // remove_all first clears anything left from an earlier run.
    dir_ = std::filesystem::temp_directory_path() /
           ("qbm-port-ledger-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  const Clock::time_point t0_ = Clock::now();
  // grant and the queries take the tokenId digest, not the token itself.
  const std::string owner_ = PortLedger::tokenId("owner token");
  const std::string stranger_ = PortLedger::tokenId("stranger token");
};

TEST_F(PortLedgerTest, ReleasedPortStaysWithItsTokenForTheGracePeriod) {
  PortLedger ledger(600s, {});
  const auto port = ledger.allocate(t0_);
  ASSERT_TRUE(port);
  ledger.grant(*port, owner_, "10.0.0.1", t0_);
  ledger.release(*port, t0_ + 10s);
  struct Case {
    std::chrono::seconds after;
    bool ownerGetsIt;
  };
  // The grace period is half-open: released at t0 + 10 s, the port is still the owner's 599 s
  // later and free at exactly 600 s, while a stranger never gets it.
  for (const Case& c : {Case{0s, true}, Case{599s, true}, Case{600s, false}}) {
    SCOPED_TRACE(c.after.count());
    const auto now = t0_ + 10s + c.after;
    EXPECT_EQ(ledger.heldFor(*port, owner_, now), c.ownerGetsIt);
    EXPECT_FALSE(ledger.heldFor(*port, stranger_, now));
  }
}

TEST_F(PortLedgerTest, AllocationAvoidsEveryHeldPort) {
  PortLedger ledger(600s, {});
  std::set<std::uint16_t> held;
  for (int i = 0; i < 2000; ++i) {
    const auto port = ledger.allocate(t0_);
    ASSERT_TRUE(port);
    ASSERT_GE(*port, 20000);
    ASSERT_LT(*port, 60000);
    ASSERT_TRUE(held.insert(*port).second) << "port " << *port << " allocated twice";
    ledger.grant(*port, owner_, "10.0.0.1", t0_);
    // Half of the ports are released at t0_, so allocate must also skip ports in their grace
    // period; 600 s later those 1000 have expired and the 1000 never released remain.
    if (i % 2 == 0) ledger.release(*port, t0_);  // released but still in its grace period
  }
  EXPECT_EQ(ledger.heldByToken(owner_, t0_), 2000u);
  EXPECT_EQ(ledger.heldByAddress("10.0.0.1", t0_), 2000u);
  EXPECT_EQ(ledger.heldByAddress("10.0.0.2", t0_), 0u);
  EXPECT_EQ(ledger.heldByToken(owner_, t0_ + 600s), 1000u);  // the released ones expired
}

TEST_F(PortLedgerTest, StateFileCarriesReservationsAcrossARestart) {
  const auto file = dir_ / "ports.json";
  std::uint16_t running = 0;
  std::uint16_t released = 0;
  std::uint16_t expired = 0;
  {
    PortLedger ledger(600s, file);
    running = *ledger.allocate(t0_);
    ledger.grant(running, owner_, "10.0.0.1", t0_);
    released = *ledger.allocate(t0_);
    ledger.grant(released, owner_, "10.0.0.1", t0_);
    ledger.release(released, t0_ + 100s);
    expired = *ledger.allocate(t0_);
    ledger.grant(expired, stranger_, "10.0.0.2", t0_);
    ledger.release(expired, t0_);
  }
  // The state file is readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  {
    std::ifstream in(file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("owner token"), std::string::npos);  // digests only
  }
  // The new process starts 650 s later: the port that was running is held for a full grace
  // period from the restart, the released one until its own grace period ends.
  PortLedger restarted(600s, file);
  const auto restart = t0_ + 650s;
  // Worked: running was never released, so its grace starts at the restart and lasts to 650 + 600
  // s; released went at 100 s and is held until 700 s; expired went at 0 s and ended at 600 s,
  // before the restart, so its stranger token is not known either.
  restarted.load(restart);
  // (The ledger forgets as time passes, so the checks go forward in time.)
  EXPECT_TRUE(restarted.heldFor(running, owner_, restart));
  EXPECT_TRUE(restarted.heldFor(released, owner_, restart));
  EXPECT_FALSE(restarted.heldFor(expired, stranger_, restart));
  EXPECT_TRUE(restarted.knowsToken(owner_, restart));
  EXPECT_FALSE(restarted.knowsToken(stranger_, restart));
  EXPECT_FALSE(restarted.heldFor(released, owner_, t0_ + 700s));
  EXPECT_TRUE(restarted.heldFor(running, owner_, restart + 599s));
  EXPECT_FALSE(restarted.heldFor(running, owner_, restart + 600s));
}

TEST_F(PortLedgerTest, MissingStateFileIsAnEmptyLedgerAndABrokenOneIsReported) {
  PortLedger missing(600s, dir_ / "absent.json");
  EXPECT_NO_THROW(missing.load(t0_));
  EXPECT_FALSE(missing.knowsToken(owner_, t0_));
  const auto broken = dir_ / "broken.json";
  std::ofstream(broken) << "{not json";
  PortLedger ledger(600s, broken);
  // A file that is not JSON makes load throw instead of giving an empty ledger.
  EXPECT_ANY_THROW(ledger.load(t0_));
}

}  // namespace
}  // namespace qbm::relay
