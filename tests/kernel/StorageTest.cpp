#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "kernel/SecretGetter.h"
#include "kernel/StorageLocator.h"
#include "support/ScopedEnvironment.h"

namespace fs = std::filesystem;
using qbm::kernel::SecretGetter;
using qbm::kernel::StorageLocator;
using qbm::testing::ScopedEnvironment;
using Location = StorageLocator::Location;

namespace {

struct StorageFixture : ::testing::Test {
  ScopedEnvironment env;
  StorageLocator& locator = StorageLocator::construct("Linux");
  fs::path homeStore() const { return env.home() / ".quillbeam"; }
  fs::path platformStore() const { return env.home() / ".config" / "quillbeam"; }
};

}  // namespace

TEST(StoragePaths, PlatformDirectoryPerSystem) {
  const fs::path home = "/h";
  struct Case {
    const char* platform;
    std::optional<std::string> appData;
    fs::path expected;
  } cases[] = {
      {"Windows", std::string("C:/AppData"), fs::path("C:/AppData") / "quillbeam"},
      {"Windows", std::nullopt, home / "quillbeam"},
      {"Darwin", std::nullopt, home / "Library" / "Application Support" / "quillbeam"},
      {"Linux", std::string("ignored"), home / ".config" / "quillbeam"},
      {"FreeBSD", std::nullopt, home / ".config" / "quillbeam"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    EXPECT_EQ(qbm::kernel::platformStorageDir(c.platform, home, c.appData), c.expected);
  }
}

TEST_F(StorageFixture, SearchOrderAndOverride) {
  const std::string name = "settings.json";
  // Nothing exists: the home directory is where a new file goes.
  EXPECT_EQ(locator.findStorage(name), homeStore() / name);

  ScopedEnvironment::writeFile(platformStore() / name, "p");
  EXPECT_EQ(locator.findStorage(name), platformStore() / name);
  ScopedEnvironment::writeFile(homeStore() / name, "h");
  EXPECT_EQ(locator.findStorage(name), homeStore() / name);
  // An existing preferred candidate wins over the order.
  EXPECT_EQ(locator.findStorage(name, Location::PLATFORM), platformStore() / name);
  ScopedEnvironment::writeFile(env.work() / name, "c");
  EXPECT_EQ(locator.findStorage(name), env.work() / name);
  EXPECT_EQ(locator.findConfig(name, Location::HOME), homeStore() / name);

  // An override that does not exist is ignored.
  env.set("QBM_STORAGE_LOCATION", (env.root() / "missing").string());
  EXPECT_EQ(locator.findStorage(name), env.work() / name);

  // A valid override wins only when the file exists inside it...
  const fs::path override = env.root() / "override";
  fs::create_directories(override);
  env.set("QBM_STORAGE_LOCATION", override.string());
  EXPECT_EQ(locator.findStorage(name), env.work() / name);
  EXPECT_EQ(locator.findStorage("new.json"), override / "new.json");
  ScopedEnvironment::writeFile(override / name, "o");
  EXPECT_EQ(locator.findStorage(name), override / name);
}

TEST_F(StorageFixture, EnsureStorageDirFallsBackInOrder) {
  // The default order starts at home.
  EXPECT_EQ(locator.ensureStorageDir(), homeStore());
  EXPECT_TRUE(fs::is_directory(homeStore()));
  EXPECT_FALSE(fs::exists(homeStore() / ".write_test"));
  EXPECT_EQ(locator.ensureStorageDir(Location::PLATFORM), platformStore());
  EXPECT_EQ(locator.ensureStorageDir(Location::CURRENT), env.work());

  // A home directory that cannot be created (a file is in the way) falls to the platform one.
  fs::remove_all(homeStore());
  ScopedEnvironment::writeFile(homeStore(), "not a directory");
  EXPECT_EQ(locator.ensureStorageDir(), platformStore());

  // Platform and home unusable: the working directory is the last candidate.
  fs::remove_all(platformStore());
  ScopedEnvironment::writeFile(platformStore(), "not a directory");
  EXPECT_EQ(locator.ensureStorageDir(Location::PLATFORM), env.work());

  // When every candidate fails (no file can be created in /proc), the working directory is the
  // answer all the same.
  fs::current_path("/proc");
  EXPECT_EQ(locator.ensureStorageDir(Location::CURRENT), fs::path("/proc"));
  fs::current_path(env.work());

  // A valid override is the only directory tried.
  const fs::path override = env.root() / "override";
  fs::create_directories(override);
  env.set("QBM_STORAGE_LOCATION", override.string());
  EXPECT_EQ(locator.ensureStorageDir(Location::CURRENT), override);
}

TEST_F(StorageFixture, SecretsAddRemoveAndPermissions) {
  auto& secrets = SecretGetter::getInstance();
  EXPECT_EQ(secrets.get("SENTRY_DSN"), std::nullopt);

  // No file anywhere: add creates ~/.quillbeam/.secret, home directory included.
  secrets.add("SENTRY_DSN", "http://key@127.0.0.1:9/1");
  secrets.add("OTHER", "x\u00e9");
  const fs::path file = homeStore() / ".secret";
  ASSERT_TRUE(fs::exists(file));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u) << "a secrets file must be private to its owner";
  const std::string written = ScopedEnvironment::readFile(file);
  EXPECT_EQ(written,
            "{\n  \"SENTRY_DSN\": \"http://key@127.0.0.1:9/1\",\n  \"OTHER\": \"x\\u00e9\"\n}\n");
  EXPECT_EQ(secrets.get("OTHER"), "x\u00e9");

  // A new reader sees the file; removing every key leaves an empty object, not a missing file.
  SecretGetter::resetForTesting();
  auto& reread = SecretGetter::getInstance();
  EXPECT_EQ(reread.get("SENTRY_DSN"), "http://key@127.0.0.1:9/1");
  reread.remove("SENTRY_DSN");
  reread.remove("OTHER");
  reread.remove("never-there");
  EXPECT_EQ(reread.get("SENTRY_DSN"), std::nullopt);
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(nlohmann::json::parse(ScopedEnvironment::readFile(file)), nlohmann::json::object());
}

TEST_F(StorageFixture, SecretsLookupOrder) {
  ScopedEnvironment::writeFile(homeStore() / ".secret", R"({"SENTRY_DSN": "home", "K": "home"})");
  ScopedEnvironment::writeFile(env.work() / ".secret", R"({"SENTRY_DSN": "cwd", "K": "cwd"})");
  {
    SCOPED_TRACE("working directory file wins over home");
    EXPECT_EQ(SecretGetter::getInstance().get("K"), "cwd");
  }
  {
    SCOPED_TRACE("a non-empty environment variable wins over the file");
    SecretGetter::resetForTesting();
    env.set("SENTRY_DSN", "from-env");
    EXPECT_EQ(SecretGetter::getInstance().get("SENTRY_DSN"), "from-env");
    env.set("SENTRY_DSN", "");
    SecretGetter::resetForTesting();
    EXPECT_EQ(SecretGetter::getInstance().get("SENTRY_DSN"), "cwd");
  }
  {
    SCOPED_TRACE("a valid override holding the file wins over both");
    SecretGetter::resetForTesting();
    const fs::path override = env.root() / "override";
    ScopedEnvironment::writeFile(override / ".secret", R"({"K": "override"})");
    env.set("QBM_STORAGE_LOCATION", override.string());
    EXPECT_EQ(SecretGetter::getInstance().get("K"), "override");
  }
  {
    SCOPED_TRACE("a malformed file counts as empty, and add still works");
    SecretGetter::resetForTesting();
    const fs::path override = env.root() / "override";
    ScopedEnvironment::writeFile(override / ".secret", "{not json");
    auto& secrets = SecretGetter::getInstance();
    EXPECT_EQ(secrets.get("K"), std::nullopt);
    secrets.add("K", "v");
    EXPECT_EQ(nlohmann::json::parse(ScopedEnvironment::readFile(override / ".secret")),
              nlohmann::json({{"K", "v"}}));
  }
}
