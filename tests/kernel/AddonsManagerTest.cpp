/*
 * Tests the add-on manager singleton: add-ons are registered as modules with a name, an
 * initialisation hook, the names they require and a load hook, then loaded one at a time or all
 * together. The tests check load order and dependency-first loading, which add-ons the addons.json
 * file under the home directory or DISABLE_ADDONS turn off, how one failure spreads to the add-ons
 * that require it, lookup of objects an add-on registers, reload, and the order of event
 * subscriptions made by load hooks. gTrace is shared by all hooks and is cleared when each fixture
 * is built.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernel/AddonsManager.h"
#include "kernel/ClassRegistry.h"
#include "kernel/QBMEvent.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"

using qbm::kernel::AddonModule;
using qbm::kernel::AddonsManager;
using qbm::kernel::registerAddonModule;
using qbm::testing::LogCapture;
using qbm::testing::ScopedEnvironment;
using Failures = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

namespace {

// Records the order in which add-ons ran their initialisation and load hooks.
std::vector<std::string> gTrace;

// Registers every add-on of the list with its real requirement declaration and a load hook
// that records its name.
void registerAllAddons() {
  // API has no requirements; Features requires API; Upload requires Features; GUI requires Upload
  // and Features; Tunnels requires nothing, so it can still load when API is disabled.
  const std::pair<const char*, Names> table[] = {
      {"API", {}},     {"Features", {"API"}},           {"Upload", {"Features"}},
      {"Tunnels", {}}, {"GUI", {"Upload", "Features"}},
  };
  for (const auto& [name, required] : table) {
    // Copied into a std::string so each lambda owns its own name and does not point back into the
    // table.
    const std::string addon = name;
    registerAddonModule(AddonModule{addon, [addon] { gTrace.push_back("init:" + addon); }, required,
                                    [addon] { gTrace.push_back("load:" + addon); }});
  }
}

// env supplies the home directory the config file is written under; log collects what the
// "AddonsManager" logger writes; manager is the process-wide instance.
struct AddonsFixture : ::testing::Test {
  ScopedEnvironment env;
  LogCapture log{"AddonsManager"};
  AddonsManager& manager = AddonsManager::getInstance();
  AddonsFixture() { gTrace.clear(); }
  // The manager reads the disable list from home/.quillbeam/addons.json, so tests write the file
  // there.
  void writeConfig(const std::string& json) {
    ScopedEnvironment::writeFile(env.home() / ".quillbeam" / "addons.json", json);
  }
};

}  // namespace

// The trace shows each add-on runs its init hook, then its load hook, and finishes both before the
// next add-on starts, in registration order. A second loadAddon of an already loaded add-on still
// returns true and only writes a debug line.
TEST_F(AddonsFixture, LoadsEverythingInOrder) {
  registerAllAddons();
  manager.loadAllAddons();
  EXPECT_EQ(manager.getLoadedAddons(), (Names{"API", "Features", "Upload", "Tunnels", "GUI"}));
  EXPECT_TRUE(manager.getFailedAddons().empty());
  EXPECT_EQ(gTrace, (Names{"init:API", "load:API", "init:Features", "load:Features", "init:Upload",
                           "load:Upload", "init:Tunnels", "load:Tunnels", "init:GUI", "load:GUI"}));
  EXPECT_TRUE(log.contains("INFO Successfully loaded addon: GUI"));
  EXPECT_TRUE(manager.loadAddon("API"));
  EXPECT_TRUE(log.contains("DEBUG Addon API is already loaded, skipping"));
}

// Asking for GUI first loads its requirements depth-first: GUI pulls in Upload, which pulls in
// Features, which pulls in API. Tunnels is not required by anything here, so it stays unloaded.
TEST_F(AddonsFixture, DependencyLoadedFirstWhenAskedOutOfOrder) {
  registerAllAddons();
  EXPECT_TRUE(manager.loadAddon("GUI"));
  EXPECT_EQ(manager.getLoadedAddons(), (Names{"API", "Features", "Upload", "GUI"}));
  EXPECT_TRUE(log.contains("DEBUG Loading dependency Upload for GUI"));
  EXPECT_TRUE(log.contains("DEBUG Loading dependency Features for Upload"));
}

// The cases show the precedence: any file that parses as an object wins, so even "{}" makes
// DISABLE_ADDONS ignored. A file that is an array or invalid JSON counts as absent and the
// variable is used. Names from both sources are trimmed, and empty or non-text entries are
// dropped. getEnabledAddons only computes the list and loads nothing.
TEST_F(AddonsFixture, DisableConfigurationSources) {
  registerAllAddons();
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> env;
    Names enabled;
  } cases[] = {
      {"file disables GUI, env ignored",
       R"({"disabled": ["GUI"]})",
       "API",
       {"API", "Features", "Upload", "Tunnels"}},
      {"empty object disables nothing and hides the env",
       "{}",
       "API",
       {"API", "Features", "Upload", "Tunnels", "GUI"}},
      {"array file counts as absent",
       R"(["GUI"])",
       "Tunnels",
       {"API", "Features", "Upload", "GUI"}},
      {"invalid JSON counts as absent", "{oops", "Tunnels", {"API", "Features", "Upload", "GUI"}},
      {"'disabled' not an array disables nothing",
       R"({"disabled": "GUI"})",
       "API",
       {"API", "Features", "Upload", "Tunnels", "GUI"}},
      {"blank and non-text members are skipped",
       R"({"disabled": ["  Upload ", "", 3, " "]})",
       std::nullopt,
       {"API", "Features", "Tunnels", "GUI"}},
      {"env with blanks and empty names",
       std::nullopt,
       " API , ,Tunnels,",
       {"Features", "Upload", "GUI"}},
      {"nothing configured",
       std::nullopt,
       std::nullopt,
       {"API", "Features", "Upload", "Tunnels", "GUI"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file and unsetting the variable for each case keeps a previous case's
    // configuration from leaking into the next.
    std::filesystem::remove(env.home() / ".quillbeam" / "addons.json");
    if (c.file) writeConfig(*c.file);
    if (c.env) {
      env.set("DISABLE_ADDONS", *c.env);
    } else {
      env.unset("DISABLE_ADDONS");
    }
    EXPECT_EQ(manager.getEnabledAddons(), c.enabled);
  }
  // "str" is the JSON type reported for the "disabled": "GUI" case. The info line comes from the "
  // API , ,Tunnels," variable case after trimming and dropping empty entries.
  EXPECT_TRUE(log.contains("WARNING addons.json 'disabled' field should be an array, got: str"));
  EXPECT_TRUE(log.contains("INFO Disabled addons: API, Tunnels"));
}

// Disabling API fails everything above it in turn. Each message first lists only the unavailable
// requirements, then every requirement. Tunnels, which needs nothing, still loads.
TEST_F(AddonsFixture, DisabledApiCascadesToItsDependants) {
  registerAllAddons();
  env.set("DISABLE_ADDONS", " API ,");
  manager.loadAllAddons();
  EXPECT_EQ(manager.getLoadedAddons(), Names{"Tunnels"});
  EXPECT_EQ(
      manager.getFailedAddons(),
      (Failures{
          {"Features", "Addon Features requires unavailable addons: API. Required: API"},
          {"Upload", "Addon Upload requires unavailable addons: Features. Required: Features"},
          {"GUI",
           "Addon GUI requires unavailable addons: Upload, Features. Required: Upload, "
           "Features"},
      }));
  EXPECT_TRUE(log.contains("WARNING Failed to load addons: ['Features', 'Upload', 'GUI']"));
  // A recorded failure is not retried: loadAddon returns false and only logs a debug line.
  EXPECT_FALSE(manager.isAddonLoaded("Features"));
  EXPECT_FALSE(manager.loadAddon("Features"));
  EXPECT_TRUE(log.contains("DEBUG Addon Features previously failed to load, skipping"));
}

// Upload is disabled rather than failed, so it is absent from the failures. GUI's message names
// only Upload as unavailable, since Features loaded.
TEST_F(AddonsFixture, DisabledUploadFailsGui) {
  registerAllAddons();
  writeConfig(R"({"disabled": ["Upload"]})");
  manager.loadAllAddons();
  EXPECT_EQ(manager.getLoadedAddons(), (Names{"API", "Features", "Tunnels"}));
  EXPECT_EQ(manager.getFailedAddons(),
            (Failures{{"GUI",
                       "Addon GUI requires unavailable addons: Upload. Required: Upload, "
                       "Features"}}));
}

// Four failures are expected: Features because its init throws, Upload because Features failed,
// Tunnels because it was never registered and is reported as a missing module, and the fourth one
// is not inspected here.
TEST_F(AddonsFixture, MissingAddonsAndLoadErrors) {
  // Only API and Features are built in; Features fails to initialise.
  registerAddonModule(AddonModule{"API", {}, {}, {}});
  registerAddonModule(
      AddonModule{"Features", [] { throw std::runtime_error("broken init"); }, {"API"}, {}});
  manager.loadAllAddons();
  EXPECT_EQ(manager.getLoadedAddons(), Names{"API"});
  const auto failed = manager.getFailedAddons();
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[0], (std::pair<std::string, std::string>{"Features", "broken init"}));
  EXPECT_EQ(failed[1].first, "Upload");
  EXPECT_EQ(failed[2],
            (std::pair<std::string, std::string>{"Tunnels", "No module named 'addons.Tunnels'"}));
  EXPECT_TRUE(
      log.contains("WARNING Could not import addon Tunnels: No module named "
                   "'addons.Tunnels'"));
  // API was registered with an empty load hook, which only produces a debug line and does not
  // count as a failure.
  EXPECT_TRUE(log.contains("DEBUG Addon API has no load() function, skipping initialization"));
  bool loggedError = false;
  // The error line starts with the message followed by a newline, so the check matches on its
  // start rather than the whole line.
  for (const auto& line : log.lines()) {
    loggedError |= line.starts_with("ERROR Error loading addon Features: broken init\n");
  }
  EXPECT_TRUE(loggedError);

  // RAISE_EXCEPTION turns a load error into a failure of the caller; a missing module never.
  AddonsManager::resetForTesting();
  auto& strict = AddonsManager::getInstance();
  env.set("RAISE_EXCEPTION", "True");
  // GUI was never registered, so this is a missing-module failure, and it returns false even with
  // RAISE_EXCEPTION set.
  EXPECT_FALSE(strict.loadAddon("GUI"));
  // The init exception of Features now reaches the caller, yet it is still recorded as a failure
  // first, as the next line checks.
  EXPECT_THROW(strict.loadAddon("Features"), std::runtime_error);
  EXPECT_EQ(strict.getFailedAddons().back().first, "Features");
}

namespace {
int answer() { return 42; }
}  // namespace

// The init hook registers a function under "addons.API.answer". Lookups work only after the add-on
// is loaded, typed lookups need the exact stored type, and reloadAddon runs the init hook again
// without adding a second entry to the loaded list.
TEST_F(AddonsFixture, ObjectsOfLoadedAddonsAndReload) {
  int inits = 0;
  registerAddonModule(AddonModule{"API",
                                  [&inits] {
                                    ++inits;
                                    qbm::kernel::registerObject("addons.API.answer",
                                                                std::function<int()>(&answer));
                                  },
                                  {},
                                  {}});
  EXPECT_EQ(manager.getAddonObject("API", "answer"), std::nullopt);
  EXPECT_TRUE(log.contains("WARNING Addon API is not loaded"));
  ASSERT_TRUE(manager.loadAddon("API"));
  auto object = manager.getAddonObjectAs<std::function<int()>>("API", "answer");
  ASSERT_TRUE(object);
  EXPECT_EQ((*object)(), 42);
  // The stored object is a std::function<int()>, so asking for it as a std::string gives an empty
  // result instead of a conversion.
  EXPECT_FALSE(manager.getAddonObjectAs<std::string>("API", "answer"));
  EXPECT_EQ(manager.getAddonClass("API", "missing"), std::nullopt);
  EXPECT_TRUE(
      log.contains("DEBUG Could not import addons.API.missing: Unable to import "
                   "'addons.API.missing'."));

  EXPECT_EQ(inits, 1);
  EXPECT_TRUE(manager.reloadAddon("API"));
  EXPECT_EQ(inits, 2);
  EXPECT_EQ(manager.getLoadedAddons(), Names{"API"});
  manager.reset();
  EXPECT_TRUE(manager.getLoadedAddons().empty());
}

// Both load hooks subscribe to the same event. Features is registered and loaded before Tunnels,
// so its observer is subscribed first and also runs first when the event is triggered.
TEST_F(AddonsFixture, LoadHooksSubscribeInLoadOrder) {
  // The account add-on's share-option observer runs before the tunnels add-on's.
  static int featuresKey, tunnelsKey;
  registerAddonModule(AddonModule{"API", {}, {}, {}});
  registerAddonModule(AddonModule{
      "Features", {}, {"API"}, [] {
        qbm::kernel::QBMEvent::cliArgumentsShareOptionsRegister.subscribe(qbm::kernel::Observer(
            &featuresKey, [](const qbm::kernel::EventArgs&) { gTrace.push_back("alias"); }));
      }});
  registerAddonModule(AddonModule{
      "Tunnels", {}, {}, [] {
        qbm::kernel::QBMEvent::cliArgumentsShareOptionsRegister.subscribe(qbm::kernel::Observer(
            &tunnelsKey,
            [](const qbm::kernel::EventArgs&) { gTrace.push_back("preferred-tunnel"); }));
      }});
  manager.loadAllAddons();
  qbm::kernel::QBMEvent::cliArgumentsShareOptionsRegister.trigger({});
  EXPECT_EQ(gTrace, (Names{"alias", "preferred-tunnel"}));
}
