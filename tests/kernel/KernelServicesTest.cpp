/*
 * Tests four kernel services: the Singleton base when several threads construct it first, random
 * share identifiers and their byte-to-character mapping, the dotted-name class registry, and typed
 * environment lookups. Each test resets, scopes or unregisters the process-wide state it uses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "kernel/ClassRegistry.h"
#include "kernel/Environment.h"
#include "kernel/Singleton.h"
#include "kernel/UIDGenerator.h"
#include "support/ScopedEnvironment.h"

using qbm::kernel::Singleton;

namespace {

// Counts initialize calls across all threads. Exactly one is expected, however many threads race
// to construct.
std::atomic<int> gInitializeCalls{0};

class Counter : public Singleton<Counter> {
 public:
  void initialize(int start = 0) {
    ++gInitializeCalls;
    // Widen the window in which a second thread could slip in.
    std::this_thread::yield();
    value = start;
  }
  // Stays -1 until initialize runs, so a value of 0 or 100 and above shows which construction
  // initialized the instance.
  int value = -1;

 private:
  // Singleton must reach the private constructor to create the single instance.
  friend class Singleton<Counter>;
  Counter() = default;
};

}  // namespace

TEST(SingletonBase, FirstConstructionWinsEvenUnderConcurrency) {
  Counter::resetForTesting();
  gInitializeCalls = 0;
  EXPECT_EQ(Counter::existingInstance(), nullptr);
  std::vector<std::thread> threads;
  std::vector<Counter*> seen(8, nullptr);
  for (int i = 0; i < 8; ++i) {
    // Each thread passes a different start value (100..107) and records which instance it got
    // back.
    threads.emplace_back([i, &seen] { seen[i] = &Counter::construct(100 + i); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(gInitializeCalls, 1);
  for (auto* instance : seen) EXPECT_EQ(instance, seen.front());
  // The arguments of later constructions are ignored.
  const int first = Counter::getInstance().value;
  EXPECT_GE(first, 100);
  // construct(5) returns the existing instance unchanged, so its value is still the first
  // winner's.
  EXPECT_EQ(Counter::construct(5).value, first);
  EXPECT_TRUE(Counter::getInstance().isInitialized());
  Counter::resetForTesting();
  // After the reset, getInstance creates a fresh instance and runs initialize with its default
  // start of 0.
  EXPECT_EQ(Counter::getInstance().value, 0);  // created without arguments
}

TEST(ShareIdentifiers, LengthAlphabetAndNoModuloBias) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string uid = qbm::kernel::UIDGenerator().generate();
    ASSERT_EQ(uid.size(), qbm::kernel::UID_LEN);
    for (char c : uid) {
      ASSERT_NE(qbm::kernel::UID_ALPHABET.find(c), std::string_view::npos) << uid;
    }
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), 200u) << "identifiers repeat: the random source is not random";

  // The byte → character mapping: 0..247 map by remainder, 248..255 are discarded (they would
  // favour the first eight characters).
  struct Case {
    std::vector<unsigned char> bytes;
    std::size_t length;
    std::string expected;
    // Number of input bytes consumed, counting the discarded ones.
    std::size_t used;
  } cases[] = {
      {{0, 25, 26, 61, 62, 247}, 6, "AZa9A9", 6},
      {{248, 255, 1, 250, 2}, 2, "BC", 5},
      {{5, 6, 7}, 1, "F", 1},
      {{255, 255}, 1, "", 2},
  };
  // Traces on the 62-character alphabet. In the first row, 62 wraps to index 0 ('A') and 247 maps
  // to 61 ('9'). In the second row, 248, 255 and 250 are skipped, 1 and 2 give 'B' and 'C', and
  // five bytes are used. The third row stops after one byte because the length is reached. The
  // last row runs out of bytes and appends nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::string out;
    EXPECT_EQ(qbm::kernel::appendAlphanumeric(c.bytes, c.length, out), c.used);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(ClassRegistry, ModulesAndMembers) {
  // Registering a dotted path also makes each prefix ('crypto' and 'crypto.backends') resolvable
  // as a ModuleRef.
  qbm::kernel::registerObject("crypto.backends.Fast", 7);
  EXPECT_EQ(qbm::kernel::classForNameAs<int>("crypto.backends.Fast"), 7);
  EXPECT_EQ(std::any_cast<qbm::kernel::ModuleRef>(qbm::kernel::classForName("crypto")).name,
            "crypto");
  EXPECT_EQ(
      std::any_cast<qbm::kernel::ModuleRef>(qbm::kernel::classForName("crypto.backends")).name,
      "crypto.backends");
  try {
    // The module exists but the member does not, so this is an ImportError and not a
    // ModuleNotFoundError.
    qbm::kernel::classForName("crypto.backends.Slow");
    FAIL() << "missing member resolved";
  } catch (const qbm::kernel::ImportError& e) {
    EXPECT_STREQ(e.what(), "Unable to import 'crypto.backends.Slow'.");
  }
  EXPECT_THROW(qbm::kernel::classForName("nothing"), qbm::kernel::ModuleNotFoundError);
  EXPECT_THROW(qbm::kernel::classForName("nothing.here"), qbm::kernel::ModuleNotFoundError);
  // The name resolves, but the stored int cannot be cast to std::string, which is also reported as
  // ImportError.
  EXPECT_THROW(qbm::kernel::classForNameAs<std::string>("crypto.backends.Fast"),
               qbm::kernel::ImportError);
  // Unregistering the top module also removes every name beneath it.
  qbm::kernel::unregisterModule("crypto");
  EXPECT_THROW(qbm::kernel::classForName("crypto.backends.Fast"), qbm::kernel::ModuleNotFoundError);
}

TEST(KernelEnvironment, TypedLookups) {
  // Restores QBM_TEST_FLAG and the other changed variables when the test ends.
  qbm::testing::ScopedEnvironment env;
  struct Case {
    std::optional<std::string> value;
    bool flag;
    std::optional<std::string> nonEmpty;
  } cases[] = {
      {"True", true, "True"},    {"true", false, "true"},   {"1", false, "1"},
      {"True ", false, "True "}, {"", false, std::nullopt}, {std::nullopt, false, std::nullopt},
  };
  // Only the exact text True counts as a set flag. envNonEmpty treats an empty value like an unset
  // one, while envText returns the empty string as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      env.set("QBM_TEST_FLAG", *c.value);
    } else {
      env.unset("QBM_TEST_FLAG");
    }
    EXPECT_EQ(qbm::kernel::envFlag("QBM_TEST_FLAG"), c.flag);
    EXPECT_EQ(qbm::kernel::envNonEmpty("QBM_TEST_FLAG"), c.nonEmpty);
    EXPECT_EQ(qbm::kernel::envText("QBM_TEST_FLAG"), c.value);
  }
}
