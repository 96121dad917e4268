/*
 * Checks the settings layer: constants read from the environment by initializeConstants, the
 * SettingsGetter object that is created once, add-on capabilities, CLI mode, static-root
 * resolution, executable lookup and the API error types. Each test starts from a fresh
 * ScopedEnvironment, with its own HOME, working directory and cleared variables. The fixture also
 * resets SettingsGetter, DummyFeatureManager and the process arguments before and after each test.
 * A test can therefore call SettingsGetter::create and get a new object. Add-on modules registered
 * inside a test are removed again by the environment's service reset.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kernel/AddonsManager.h"
#include "kernel/ClassRegistry.h"
#include "kernel/Version.h"
#include "settings/APIError.h"
#include "settings/SettingsGetter.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"

namespace fs = std::filesystem;
using namespace qbm::settings;
using qbm::kernel::AddonModule;
using qbm::kernel::registerAddonModule;
using qbm::testing::ScopedEnvironment;

namespace {

// The env member is built before the constructor body runs, so its own service reset comes first
// and this reset follows it.
struct SettingsFixture : ::testing::Test {
  ScopedEnvironment env;
  SettingsFixture() { reset(); }
  // The two variables are unset and the constants rebuilt from the defaults while still inside the
  // test's environment. Later tests therefore see default constants, even after env's destructor
  // restores the outer variable values.
  ~SettingsFixture() override {
    reset();
    env.unset("TRANSFER_CHUNK_SIZE");
    env.unset("STATIC_SERVER");
    initializeConstants();
  }
  static void reset() {
    SettingsGetter::resetForTesting();
    DummyFeatureManager::resetForTesting();
    setProcessArguments({});
  }
};

}  // namespace

// The constants are rebuilt for each case. An unset variable gives 262144. Surrounding spaces and
// a leading '+' are accepted. Zero, a sign other than '+', a fraction, an empty value or a unit
// suffix each stop start-up with a SettingsError that quotes the raw value.
TEST_F(SettingsFixture, TransferChunkSizeFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> expected;  // nothing: start-up must stop
  } cases[] = {
      {std::nullopt, 262144}, {"1048576", 1048576},   {" 65536 ", 65536}, {"+4096", 4096},
      {"abc", std::nullopt},  {"12.5", std::nullopt}, {"", std::nullopt}, {"0", std::nullopt},
      {"-5", std::nullopt},   {"64k", std::nullopt},
  };
  for (const auto& c : cases) {
    // value_or supplies a readable trace label for the unset case, which has no string of its own.
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      env.set("TRANSFER_CHUNK_SIZE", *c.value);
    } else {
      env.unset("TRANSFER_CHUNK_SIZE");
    }
    if (c.expected) {
      initializeConstants();
      EXPECT_EQ(TRANSFER_CHUNK_SIZE(), *c.expected);
    } else {
      try {
        initializeConstants();
        // Reached only when initializeConstants returned normally for a value that should be
        // refused.
        FAIL() << "accepted";
      } catch (const SettingsError& e) {
        EXPECT_EQ(std::string(e.what()), "Invalid TRANSFER_CHUNK_SIZE '" + *c.value +
                                             "': must be a positive whole number of bytes");
      }
    }
  }
}

// Values are captured when initializeConstants runs. Changing a variable afterwards has no effect
// until the next call, as the 2048 and other.example settings show.
TEST_F(SettingsFixture, StartupValuesAreNotChangedByLaterEnvironment) {
  env.set("STATIC_SERVER", "https://static.example");
  env.set("TRANSFER_CHUNK_SIZE", "1024");
  initializeConstants();
  // A later change of the environment (such as the .env file) has no effect.
  env.set("STATIC_SERVER", "https://other.example");
  env.set("TRANSFER_CHUNK_SIZE", "2048");
  EXPECT_EQ(STATIC_SERVER(), "https://static.example");
  EXPECT_EQ(TRANSFER_CHUNK_SIZE(), 1024u);
  EXPECT_EQ(DEFAULT_SERVER(), "https://static.example");

  // The account add-on may replace the displayed texts at run time; DEFAULT_SERVER stays.
  auto& settings = SettingsGetter::create();
  setStaticServer("https://service.example/static");
  setSupportURL("https://service.example/help");
  EXPECT_EQ(settings.getStaticServer(), "https://service.example/static");
  EXPECT_EQ(settings.getSupportURL(), "https://service.example/help");
  EXPECT_EQ(DEFAULT_SERVER(), "https://static.example");
  EXPECT_EQ(DummyUser().updateURL, "https://static.example/free");

  env.unset("STATIC_SERVER");
  env.unset("TRANSFER_CHUNK_SIZE");
  // With STATIC_SERVER unset the server falls back to ".", so the update URL becomes "./free".
  initializeConstants();
  EXPECT_EQ(STATIC_SERVER(), ".");
  EXPECT_EQ(DummyUser().updateURL, "./free");
}

// The retention labels must come in this exact order, with strictly increasing durations.
// findRetentionTime looks a label up and answers nullptr for one not in the table, such as "2
// days". The footer check fixes only its opening and closing markup, not the link between them.
TEST_F(SettingsFixture, FixedConstants) {
  std::vector<std::string> labels;
  for (const auto& entry : RETENTION_TIMES) labels.emplace_back(entry.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"3 hours", "6 hours", "12 hours", "1 day", "3 days",
                                              "7 days", "14 days", "30 days"}));
  for (std::size_t i = 1; i < RETENTION_TIMES.size(); ++i) {
    EXPECT_LT(RETENTION_TIMES[i - 1].duration, RETENTION_TIMES[i].duration);
  }
  ASSERT_NE(findRetentionTime(DEFAULT_UPLOAD_DURATION), nullptr);
  EXPECT_EQ(findRetentionTime("1 day")->duration, std::chrono::hours(24));
  EXPECT_EQ(findRetentionTime("2 days"), nullptr);
  EXPECT_EQ(DEFAULT_AUTH_USER_NAME, "qbm");
  EXPECT_EQ(DEFAULT_STATIC_ROOT, "static");
  EXPECT_TRUE(LANGUAGES.empty());

  const std::string footer = FOOTER_MESSAGE_HTML();
  const auto message = footer.find(
      "<span data-i18n=\"footer.message\"><br>PS: Wishing you a great day! Download your free "
      "file sharing app at</span> <br><a target=\"_blank\" href=\"");
  EXPECT_EQ(message, 0u) << footer;
  EXPECT_TRUE(footer.ends_with("</a><br><span data-i18n=\"footer.period\">.</span><br>")) << footer;
}

// getInstance before any create throws QbmError. After that, create is first-wins: a second call
// with other arguments answers the same object and keeps its base directory and mode.
TEST_F(SettingsFixture, WithoutAddons) {
  try {
    SettingsGetter::getInstance();
    FAIL() << "answered an object that was never created";
  } catch (const qbm::QbmError& e) {
    EXPECT_STREQ(e.what(), "Get SettingsGetter before initialized it.");
  }
  auto& settings = SettingsGetter::create(ExecutionMode::EXECUTABLE, "/opt/qbm", "static", "Linux");
  EXPECT_EQ(&SettingsGetter::getInstance(), &settings);
  // Later creations return the first object unchanged.
  EXPECT_EQ(&SettingsGetter::create(ExecutionMode::DEVELOPMENT, "/elsewhere"), &settings);
  EXPECT_EQ(settings.baseDir(), "/opt/qbm");
  EXPECT_TRUE(settings.isRunOnExecutable());
  EXPECT_FALSE(settings.isRunOnDevelopment());
  EXPECT_TRUE(settings.isLinux());
  EXPECT_FALSE(settings.isWindows());

  // With no add-on modules registered, every capability is false and the program counts as CLI
  // mode.
  EXPECT_FALSE(settings.hasGUISupport());
  EXPECT_FALSE(settings.hasUploadSupport());
  EXPECT_FALSE(settings.hasFeaturesSupport());
  EXPECT_FALSE(settings.hasTunnelsSupport());
  EXPECT_FALSE(settings.hasSupport("API"));
  EXPECT_TRUE(settings.isCLIMode());

  // The fallback feature manager reports the build's own version as both current and minimum. It
  // mirrors RETENTION_TIMES and has an unnamed user. Its download handler answers its argument
  // unchanged: 7 in, 7 out.
  FeatureManager& features = settings.getFeatureManager();
  EXPECT_EQ(&features, &DummyFeatureManager::getInstance());
  const auto compatibility = features.checkCompatibility();
  EXPECT_TRUE(compatibility.compatible);
  EXPECT_EQ(compatibility.currentVersion, qbm::PUBLIC_VERSION);
  EXPECT_EQ(compatibility.minimumVersion, qbm::PUBLIC_VERSION);
  EXPECT_EQ(features.getUploadRetentionTimes().size(), RETENTION_TIMES.size());
  EXPECT_EQ(features.getUploadRetentionTimes().front().first, "3 hours");
  EXPECT_EQ(features.user().name, "");
  EXPECT_EQ(DummyFeatureManager::getInstance().getDownloadHandler(7), 7);

  auto api = settings.getAPIHandler();
  EXPECT_EQ(api->getServerURL(), "http://127.0.0.1");
  const nlohmann::json dummy = {{"success", false},
                                {"message", "Dummy API handler - no real requests made"}};
  EXPECT_EQ(api->get("version", {}), dummy);
  EXPECT_EQ(api->post("upload", {}), dummy);
  EXPECT_EQ(api->put("upload", {}), dummy);
}

// A relative root is joined to the base directory and an absolute one is kept unchanged. With an
// empty base the root resolves against the working directory, which ScopedEnvironment has set to
// its own work directory.
TEST_F(SettingsFixture, StaticRootResolution) {
  struct Case {
    const char* name;
    std::string baseDir;
    std::string staticRoot;
    fs::path expected;
  } cases[] = {
      {"relative root inside the base", "/opt/qbm", "static", "/opt/qbm/static"},
      {"absolute root unchanged", "/opt/qbm", "/srv/assets", "/srv/assets"},
      {"no base: relative to the working directory", "", "static", fs::current_path() / "static"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // reset is needed for each case because create would otherwise answer the object built for the
    // first case.
    reset();
    auto& settings = SettingsGetter::create(ExecutionMode::DEVELOPMENT, c.baseDir, c.staticRoot);
    EXPECT_EQ(settings.staticRoot(), c.expected);
    EXPECT_TRUE(settings.staticRoot().is_absolute());
  }
}

namespace {
// A feature-manager factory that always answers nullptr, used to exercise the fallback path.
FeatureManager* noFeatureManager(SettingsGetter&) { return nullptr; }
}  // namespace

// Four modules are registered, and each one's third field names other registered modules. Only
// Features has an initialiser, and that initialiser publishes the factory under
// "addons.Features.createFeatureManager". Tunnels is never registered, so its capability stays
// false.
TEST_F(SettingsFixture, AddonCapabilitiesAndCliMode) {
  registerAddonModule(AddonModule{"API", {}, {}, {}});
  registerAddonModule(AddonModule{"Features",
                                  [] {
                                    qbm::kernel::registerObject(
                                        "addons.Features.createFeatureManager",
                                        CreateFeatureManager(&noFeatureManager));
                                  },
                                  {"API"},
                                  {}});
  registerAddonModule(AddonModule{"Upload", {}, {"Features"}, {}});
  registerAddonModule(AddonModule{"GUI", {}, {"Upload", "Features"}, {}});
  // contains() needs an exact whole "LEVEL message" line from the "Settings" logger, so the
  // expected warning text must match completely.
  qbm::testing::LogCapture log("Settings");

  // isCLIMode reads the process arguments on each call, so changing them after create changes its
  // answer. Only a bare "--cli" argument counts.
  setProcessArguments({"share", "file.txt"});
  auto& settings = SettingsGetter::create();
  EXPECT_TRUE(settings.hasGUISupport());
  EXPECT_TRUE(settings.hasUploadSupport());
  EXPECT_TRUE(settings.hasFeaturesSupport());
  EXPECT_FALSE(settings.hasTunnelsSupport()) << "Tunnels is not built in";
  EXPECT_FALSE(settings.isCLIMode());
  setProcessArguments({"share", "file.txt", "--cli"});
  EXPECT_TRUE(settings.isCLIMode());
  setProcessArguments({"share", "--cli=yes"});
  EXPECT_FALSE(settings.isCLIMode()) << "only the exact word counts";

  // A factory that answers nothing leads to the stand-alone default, with a warning.
  EXPECT_EQ(&settings.getFeatureManager(), &DummyFeatureManager::getInstance());
  EXPECT_TRUE(log.contains("WARNING Error creating FeatureManager"));
  // API is loaded but exports no factory: the request-less default.
  EXPECT_EQ(settings.getAPIHandler("device")->getServerURL(), "http://127.0.0.1");
}

// Naming GUI in DISABLE_ADDONS removes its capability even though the module is registered, and
// losing GUI alone is enough to make the program CLI mode.
TEST_F(SettingsFixture, DisabledGuiMeansCliMode) {
  registerAddonModule(AddonModule{"GUI", {}, {}, {}});
  env.set("DISABLE_ADDONS", "GUI");
  auto& settings = SettingsGetter::create();
  EXPECT_FALSE(settings.hasGUISupport());
  EXPECT_TRUE(settings.isCLIMode());
}

// ".exe" is appended only for Windows under COSMOPOLITAN_LIBC, and only when the name lacks it
// already. An empty name answers nothing.
TEST(WhichName, PerPlatformAndBuild) {
  struct Case {
    const char* binary;
    const char* platform;
    ExecutionMode mode;
    std::optional<std::string> expected;
  } cases[] = {
      {"cloudflared", "Windows", ExecutionMode::COSMOPOLITAN_LIBC, "cloudflared.exe"},
      {"bore.exe", "Windows", ExecutionMode::COSMOPOLITAN_LIBC, "bore.exe"},
      {"cloudflared", "Windows", ExecutionMode::EXECUTABLE, "cloudflared"},
      {"cloudflared", "Linux", ExecutionMode::COSMOPOLITAN_LIBC, "cloudflared"},
      {"", "Windows", ExecutionMode::COSMOPOLITAN_LIBC, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.binary) + " on " + c.platform);
    EXPECT_EQ(executableNameFor(c.binary, c.platform, c.mode), c.expected);
  }
}

// PATH is searched in order. In bin, "plain" is written without an execute bit, because writeFile
// does not chmod, so the lookup moves on to other. Directories, unknown names and the empty name
// answer nothing, and a full path to an executable is answered as given.
TEST_F(SettingsFixture, WhichSearchesThePath) {
  const fs::path bin = env.root() / "bin";
  const fs::path other = env.root() / "other";
  ScopedEnvironment::writeFile(bin / "tool", "#!/bin/sh\n");
  ScopedEnvironment::writeFile(bin / "plain", "not executable");
  ScopedEnvironment::writeFile(other / "plain", "#!/bin/sh\n");
  ::chmod((bin / "tool").c_str(), 0755);
  ::chmod((other / "plain").c_str(), 0755);
  fs::create_directories(bin / "adir");
  env.set("PATH", bin.string() + ":" + other.string());
  auto& settings = SettingsGetter::create(ExecutionMode::DEVELOPMENT, "", "static", "Linux");
  EXPECT_EQ(settings.which("tool"), bin / "tool");
  EXPECT_EQ(settings.which("plain"), other / "plain") << "a file without execute rights is skipped";
  EXPECT_EQ(settings.which("adir"), std::nullopt);
  EXPECT_EQ(settings.which("missing"), std::nullopt);
  EXPECT_EQ(settings.which(""), std::nullopt);
  EXPECT_EQ(settings.which((bin / "tool").string()), bin / "tool");
}

// An APIError carries its message, an optional status code and an optional response body. An error
// built from a message alone has neither a status code nor a response.
TEST(APIErrors, CarryStatusAndResponse) {
  try {
    throw UnauthorizedError("Forbidden", 403, nlohmann::json{{"detail", "no"}});
  } catch (const APIError& e) {
    EXPECT_STREQ(e.what(), "Forbidden");
    EXPECT_EQ(e.statusCode(), 403);
    EXPECT_EQ((*e.response())["detail"], "no");
  }
  const UnauthenticatedError missing("Login required");
  EXPECT_EQ(missing.statusCode(), std::nullopt);
  EXPECT_FALSE(missing.response().has_value());
}
