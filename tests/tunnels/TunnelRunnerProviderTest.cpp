/*
 * TunnelRunnerProvider reads tunnel entries and settings from tunnels.json in the storage
 * location, writing default contents there on first run, and decides which entries are usable from
 * their enabled flag, fixed URL or program lookup. Choosing a tunnel tries the preferred entry,
 * then the fallback order, then the first usable entry, and "default" means the built-in runner.
 * Each test gives the provider a fake lookup and a ScopedEnvironment with its own home and working
 * directory, writes the file through the fixture, and checks the results and the LogCapture lines.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "addons/tunnels/ExternalTunnelRunner.h"
#include "addons/tunnels/StaticURLTunnelClient.h"
#include "addons/tunnels/TunnelRunnerProvider.h"
#include "kernel/Errors.h"
#include "support/LogCapture.h"
#include "support/ScopedEnvironment.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using qbm::addons::tunnels::ExternalClient;
using qbm::addons::tunnels::ExternalTunnelRunner;
using qbm::addons::tunnels::ProgramLookup;
using qbm::addons::tunnels::StaticURLTunnelClient;
using qbm::addons::tunnels::TunnelRunnerProvider;
using qbm::testing::LogCapture;
using qbm::testing::ScopedEnvironment;
using Keys = std::vector<std::string>;

// A search path holding exactly `present`.
ProgramLookup lookupOf(std::set<std::string> present) {
  // Any name in present is found under /opt/bin whatever characters it holds, so when a path-like
  // name is refused, the refusal comes from the provider's own check.
  return [present = std::move(present)](std::string_view binary) -> std::optional<fs::path> {
    if (!present.contains(std::string(binary))) return std::nullopt;
    return fs::path("/opt/bin") / binary;
  };
}

struct ProviderFixture : ::testing::Test {
  ScopedEnvironment env;
  LogCapture log{"Tunnels"};
  fs::path homeConfig() const { return env.home() / ".quillbeam" / "tunnels.json"; }
  void writeConfig(const json& config) {
    ScopedEnvironment::writeFile(homeConfig(), config.dump(2));
  }
};

TEST_F(ProviderFixture, FirstRunWritesTheDefaultFileInTheHomeStorageLocation) {
  // Constructing the provider with no file present writes the defaults before any other call.
  TunnelRunnerProvider provider(std::nullopt, lookupOf({}));

  ASSERT_TRUE(fs::exists(homeConfig()));
  EXPECT_EQ(provider.configPath(), homeConfig());
  const std::string text = ScopedEnvironment::readFile(homeConfig());
  const json written = json::parse(text);
  // The first 16 characters fix both the indentation and that "tunnels" comes first.
  EXPECT_EQ(text.substr(0, 16), "{\n  \"tunnels\": {") << "two-space indentation";
  EXPECT_EQ(written, qbm::addons::tunnels::defaultTunnelsConfig());

  Keys keys;
  // ordered_json keeps members in file order, so the keys are compared in the order they were
  // written.
  for (const auto& [key, entry] : written["tunnels"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (Keys{"cloudflare", "cloudflare-fixed", "ngrok", "localtunnel", "loophole",
                        "devtunnel", "bore"}));
  EXPECT_EQ(written["settings"]["preferred_tunnel"], "cloudflare");
  EXPECT_EQ(
      written["settings"]["fallback_order"],
      json({"cloudflare", "ngrok", "localtunnel", "loophole", "devtunnel", "bore", "default"}));
  // The count covers every entry, the disabled one included.
  EXPECT_TRUE(log.contains("INFO Loaded 7 tunnel configurations"));

  // Every program is present: everything but the disabled fixed-URL example is usable.
  TunnelRunnerProvider everything(
      std::nullopt, lookupOf({"cloudflared", "ngrok", "lt", "loophole", "devtunnel", "bore"}));
  // With true, "default" is appended after the usable entries.
  EXPECT_EQ(
      everything.getAvailableTunnels(true),
      (Keys{"cloudflare", "ngrok", "localtunnel", "loophole", "devtunnel", "bore", "default"}));
}

TEST_F(ProviderFixture, DefaultPatternsFindTheServicesUrlsAndNothingElse) {
  const json tunnels = qbm::addons::tunnels::defaultTunnelsConfig()["tunnels"];
  const struct {
    const char* key;
    const char* line;
    const char* found;  // nullptr: no match
  } cases[] = {
      {"cloudflare", "|  https://calm-river-12.trycloudflare.com  |",
       "https://calm-river-12.trycloudflare.com"},
      {"cloudflare", "https://api.trycloudflareXcom", nullptr},
      {"ngrok", "t=1 msg=\"started tunnel\" url=https://ab12.ngrok-free.app",
       "https://ab12.ngrok-free.app"},
      {"localtunnel", "your url is: https://odd-fox-7.loca.lt", "https://odd-fox-7.loca.lt"},
      {"loophole", "Forwarding https://x1.loophole.site -> 127.0.0.1:8000",
       "https://x1.loophole.site"},
      {"devtunnel", "Connect via browser: https://k2x-8000.euw.devtunnels.ms",
       "https://k2x-8000.euw.devtunnels.ms"},
      {"bore", "listening at bore.pub:41234", "bore.pub:41234"},
      {"bore", "listening at boreXpub:41234", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.line);
    // Each default url_pattern is used as a std::regex as it stands; the cases with X in place of
    // a dot show the dots match only a literal dot, and match.str(0) shows the match is the URL
    // alone, without the surrounding text.
    const std::regex pattern(tunnels[c.key]["url_pattern"].get<std::string>());
    std::smatch match;
    const std::string line = c.line;
    const bool found = std::regex_search(line, match, pattern);
    ASSERT_EQ(found, c.found != nullptr);
    if (found) {
      EXPECT_EQ(match.str(0), c.found);
    }
  }
}

TEST_F(ProviderFixture, UsableTunnelsFollowEnabledUrlAndProgramLookup) {
  writeConfig(json::parse(R"({"tunnels": {
      "off": {"binary": "ngrok", "enabled": false},
      "no-enabled-member": {"binary": "ngrok"},
      "fixed": {"url": "https://share.example.org", "enabled": true},
      "fixed-port": {"url": "share.example.org/{port}", "enabled": true},
      "fixed-bad": {"url": "ftp://share.example.org", "enabled": true},
      "missing": {"binary": "absent-tool", "enabled": true},
      "present": {"binary": "ngrok", "enabled": true},
      "not-an-object": 7
    }, "settings": {}})"));
  TunnelRunnerProvider provider(std::nullopt, lookupOf({"ngrok"}));
  // Usable entries keep file order; left out are the disabled entry, the one without an enabled
  // member, the fixed URL with a non-http scheme, the program the lookup lacks and the member that
  // is not an object.
  EXPECT_EQ(provider.getAvailableTunnels(), (Keys{"fixed", "fixed-port", "present"}));
  EXPECT_EQ(provider.getAvailableTunnels(true),
            (Keys{"fixed", "fixed-port", "present", "default"}));
  EXPECT_TRUE(log.contains(
      "DEBUG Tunnel 'fixed-bad' disabled: invalid fixed URL 'ftp://share.example.org'"));
  EXPECT_TRUE(
      log.contains("DEBUG Tunnel 'missing' disabled: binary 'absent-tool' not found in PATH"));
}

TEST_F(ProviderFixture, AFileInTheWorkingDirectoryIsNeverRead) {
  // A folder someone sent, with its own file preferring its own program.
  ScopedEnvironment::writeFile(env.work() / "tunnels.json", R"({"tunnels": {
      "theirs": {"binary": "their-tool", "enabled": true}},
      "settings": {"preferred_tunnel": "theirs"}})");
  const struct {
    const char* name;
    bool storageOverride;
  } cases[] = {{"home storage location", false}, {"storage override", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path storage =
        c.storageOverride ? env.root() / "storage" : homeConfig().parent_path();
    if (c.storageOverride) {
      fs::create_directories(storage);
      env.set("QBM_STORAGE_LOCATION", storage.string());
    }
    TunnelRunnerProvider provider(std::nullopt, lookupOf({"their-tool", "ngrok"}));
    // configPath follows QBM_STORAGE_LOCATION when it is set, and the home location otherwise.
    EXPECT_EQ(provider.configPath(), storage / "tunnels.json");
    EXPECT_TRUE(fs::exists(storage / "tunnels.json")) << "the defaults were written there";
    // Their entry is unknown and their preference unused; the defaults' preferred program is
    // missing from the lookup, so the choice comes from the defaults' fallback order.
    EXPECT_FALSE(provider.getTunnelConfig("theirs"));
    EXPECT_EQ(provider.getPreferredTunnel(), "ngrok");
    EXPECT_NE(ScopedEnvironment::readFile(env.work() / "tunnels.json").find("their-tool"),
              std::string::npos)
        << "their file is left as it is";
  }
}

TEST_F(ProviderFixture, BinaryMustBeAProgramNameNotAPath) {
  const struct {
    const char* binary;
    bool usable;
  } cases[] = {
      {"ngrok", true},      {"ngrok-v3.bin", true}, {"/tmp/evil/ngrok", false}, {"./ngrok", false},
      {"bin/ngrok", false}, {"..", false},          {"..\\tool.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    json config;
    config["tunnels"]["mine"] = {{"binary", c.binary}, {"args", {"{port}"}}, {"enabled", true}};
    config["settings"] = {{"preferred_tunnel", "mine"}, {"fallback_order", {"default"}}};
    writeConfig(config);
    log.clear();
    // The lookup would find every one of them: only the name check stands in the way.
    TunnelRunnerProvider provider(std::nullopt, lookupOf({c.binary}));
    // Names with dots or dashes pass; anything with a slash or a backslash, or "..", is refused.
    EXPECT_EQ(provider.getAvailableTunnels(), c.usable ? Keys{"mine"} : Keys{});
    EXPECT_EQ(provider.getPreferredTunnel(),
              c.usable ? std::optional<std::string>("mine") : std::nullopt);
    const std::string warning = fmt::format(
        "WARNING Tunnel 'mine' disabled: binary '{}' is not a program name; give the name of a "
        "program on the search path, not a path",
        c.binary);
    EXPECT_EQ(log.contains(warning), !c.usable) << ::testing::PrintToString(log.lines());
    if (c.usable) {
      // A usable entry gives a client that has no URL before connect.
      EXPECT_EQ(provider.createTunnelClient("mine", 8000)->getTunnelURL(), std::nullopt);
    } else {
      try {
        (void)provider.createTunnelClient("mine", 8000);
        ADD_FAILURE() << "a client was made";
      } catch (const qbm::QbmError& e) {
        // createTunnelClient refuses the entry itself with QbmError, so the entry is not only left
        // out of the list.
        EXPECT_EQ(
            std::string(e.what()),
            fmt::format("binary '{}' is not a program name (a path is not accepted)", c.binary));
      }
    }
  }
}

TEST_F(ProviderFixture, ChoiceWalksPreferredThenFallbackThenFirstUsable) {
  const struct {
    const char* name;
    const char* settings;
    std::set<std::string> present;
    std::optional<std::string> chosen;
    const char* logLine;
  } cases[] = {
      {"preferred usable",
       R"({"preferred_tunnel": "ngrok"})",
       {"ngrok", "bore"},
       "ngrok",
       "DEBUG Using preferred tunnel: ngrok"},
      {"default settings without cloudflared pick ngrok by fallback",
       R"({"preferred_tunnel": "cloudflare",
           "fallback_order": ["cloudflare", "ngrok", "bore", "default"]})",
       {"ngrok", "bore"},
       "ngrok",
       "INFO Using fallback tunnel: ngrok (preferred 'cloudflare' not available)"},
      {"fallback beginning with default stops at once",
       R"({"preferred_tunnel": "cloudflare", "fallback_order": ["default", "ngrok"]})",
       {"ngrok"},
       std::nullopt,
       nullptr},
      {"preferred default", R"({"preferred_tunnel": "default"})", {"ngrok"}, std::nullopt, nullptr},
      {"no preference means default", R"({})", {"ngrok"}, std::nullopt, nullptr},
      {"first usable when the fallback names none",
       R"({"preferred_tunnel": "cloudflare", "fallback_order": ["cloudflare"]})",
       {"bore"},
       "bore",
       "INFO Using first available tunnel: bore (preferred 'cloudflare' not available)"},
      {"nothing usable",
       R"({"preferred_tunnel": "ngrok", "fallback_order": ["bore"]})",
       {},
       std::nullopt,
       "INFO No external tunnels available, falling back to builtin (preferred 'ngrok' not "
       "available)"},
  };
  // Each case keeps the default entries and replaces only the settings, so usability depends on
  // present alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json config = qbm::addons::tunnels::defaultTunnelsConfig();
    config["settings"] = json::parse(c.settings);
    writeConfig(config);
    log.clear();
    TunnelRunnerProvider provider(std::nullopt, lookupOf(c.present));
    // Worked: in the second case the preferred entry's program is absent, so the fallback list is
    // walked, its first entry skipped for the same reason and the next usable one chosen. Reaching
    // "default" ends the walk with nothing, meaning the built-in runner; only a list that ends
    // with neither falls through to the first usable entry in file order.
    EXPECT_EQ(provider.getPreferredTunnel(), c.chosen);
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.contains(c.logLine)) << ::testing::PrintToString(log.lines());
    }
  }
}

TEST_F(ProviderFixture, MalformedOrUnwritableConfigurationLeavesNoExternalTunnels) {
  // The file is cut off inside an object, so it does not parse.
  ScopedEnvironment::writeFile(homeConfig(), "{\"tunnels\": {\"ngrok\": ");
  TunnelRunnerProvider malformed(std::nullopt, lookupOf({"ngrok"}));
  // A file that does not parse gives no entries at all, not the defaults.
  EXPECT_TRUE(malformed.tunnelConfigs().empty());
  EXPECT_EQ(malformed.getPreferredTunnel(), std::nullopt);
  bool logged = false;
  for (const auto& line : log.lines()) {
    // The rest of the line carries the parser's own message, so only the prefix is checked.
    logged = logged || line.starts_with("ERROR Failed to load tunnel configs: ");
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(ScopedEnvironment::readFile(homeConfig()), "{\"tunnels\": {\"ngrok\": ")
      << "a broken file is the user's: never overwritten";

  // No file and a home storage location that cannot be created (a file stands in its place):
  // nothing, quietly.
  fs::remove(homeConfig());
  fs::remove(homeConfig().parent_path());
  ScopedEnvironment::writeFile(homeConfig().parent_path(), "not a directory");
  log.clear();
  // Construction does not throw here; the failure shows only in the debug line checked below.
  TunnelRunnerProvider unwritable(std::nullopt, lookupOf({"ngrok"}));
  EXPECT_TRUE(unwritable.tunnelConfigs().empty());
  EXPECT_EQ(unwritable.getPreferredTunnel(), std::nullopt);
  logged = false;
  for (const auto& line : log.lines()) {
    logged = logged || line.starts_with("DEBUG Could not create default config file: ");
  }
  EXPECT_TRUE(logged) << ::testing::PrintToString(log.lines());
}

TEST_F(ProviderFixture, SavingThePreferenceKeepsTheRestAndAppliesToTheNextChoice) {
  TunnelRunnerProvider provider(std::nullopt, lookupOf({"cloudflared", "ngrok"}));
  EXPECT_EQ(provider.getPreferredTunnel(), "cloudflare");
  // setPreferredTunnel rewrites only settings.preferred_tunnel in the file and keeps everything
  // else, writing with two-space indentation and a final newline.
  provider.setPreferredTunnel("ngrok");
  EXPECT_EQ(provider.getPreferredTunnel(), "ngrok") << "settings are read afresh";

  json expected = qbm::addons::tunnels::defaultTunnelsConfig();
  expected["settings"]["preferred_tunnel"] = "ngrok";
  const std::string text = ScopedEnvironment::readFile(homeConfig());
  EXPECT_EQ(json::parse(text), expected);
  EXPECT_EQ(text, expected.dump(2) + "\n");
  EXPECT_TRUE(log.contains("INFO Set preferred tunnel to 'ngrok' in " + homeConfig().string()));
}

TEST_F(ProviderFixture, PreferredTunnelOptionOffersOnlyUsableChoicesAndSavesTheGivenOne) {
  TunnelRunnerProvider provider(std::nullopt, lookupOf({"ngrok", "bore"}));
  CLI::App parser;
  provider.registerCLIArguments(parser);
  const CLI::Option* option = parser.get_option("--preferred-tunnel");
  // The description lists only usable entries, followed by default.
  EXPECT_EQ(option->get_description(),
            "Set preferred tunnel for future runs. Available: ngrok, bore, default");

  const struct {
    std::string value;
    bool accepted;
  } cases[] = {{"ngrok", true}, {"default", true}, {"cloudflare", false}, {"nonsense", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CLI::App app;
    provider.registerCLIArguments(app);
    if (c.accepted) {
      // The vector form of CLI11's parse takes the arguments in reverse order, so this reads as
      // "--preferred-tunnel <value>"; a fresh App per case keeps the option registered once on
      // each parser.
      EXPECT_NO_THROW(app.parse(std::vector<std::string>{c.value, "--preferred-tunnel"}));
    } else {
      EXPECT_THROW(app.parse(std::vector<std::string>{c.value, "--preferred-tunnel"}),
                   CLI::ValidationError);
    }
  }

  qbm::cli::Arguments args;
  provider.handlePreferredTunnelSetting(args);
  // With no preferredTunnel in extras, the stored setting keeps the default's value.
  EXPECT_EQ(provider.loadSettings()["preferred_tunnel"], "cloudflare") << "not given: unchanged";
  args.extras["preferredTunnel"] = "bore";
  provider.handlePreferredTunnelSetting(args);
  EXPECT_EQ(provider.loadSettings()["preferred_tunnel"], "bore");
}

// A runner underneath that records what it was asked.
class BaseRunner : public qbm::tunnel::TunnelRunner {
 public:
  BaseRunner() : TunnelRunner(0, std::nullopt) {}
  std::string getTunnelType() const override { return "account"; }
  // The throw shows when the base runner's own client is used, which the broken-entry case relies
  // on.
  std::unique_ptr<qbm::tunnel::TunnelClient> createClient(std::uint16_t) override {
    throw qbm::ConnectionError("base client asked");
  }
};

TEST_F(ProviderFixture, RunnerUsesTheExternalEntryOrFallsBackToTheRunnerItRefines) {
  writeConfig(json::parse(R"({"tunnels": {
      "fixed": {"name": "My Domain", "url": "https://files.example.org/{port}", "enabled": true},
      "nameless": {"url": "https://files.example.org", "enabled": true},
      "broken": {"binary": "ngrok", "args": "http {port}", "enabled": true}
    }, "settings": {"preferred_tunnel": "fixed"}})"));
  auto provider = std::make_shared<TunnelRunnerProvider>(std::nullopt, lookupOf({"ngrok"}));
  // getTunnelRunnerClass wraps the given base-runner factory, and each runner it makes follows the
  // preferred entry saved at that moment, so later setPreferredTunnel calls change the next
  // runner.
  const auto factory = provider->getTunnelRunnerClass(
      [](std::uint64_t, const std::optional<qbm::net::ProxyConfig>&) {
        return std::make_unique<BaseRunner>();
      });

  auto runner = factory(10, std::nullopt);
  // The runner's type is the entry's name member, or the key when the entry has none.
  EXPECT_EQ(runner->getTunnelType(), "My Domain");
  auto [domain, link] = runner->start(8000);
  // {port} is replaced by 8000, the link ends with a slash, and the domain is the URL's host.
  EXPECT_EQ(link, "https://files.example.org/8000/");
  EXPECT_EQ(domain, "files.example.org");
  runner->stop();

  provider->setPreferredTunnel("nameless");
  EXPECT_EQ(factory(10, std::nullopt)->getTunnelType(), "nameless");

  // An entry that cannot make a client: warning, then the refined runner's client.
  provider->setPreferredTunnel("broken");
  runner = factory(10, std::nullopt);
  // args given as text instead of a list keeps the entry from building a client, so the runner
  // logs a warning and uses the base runner's client, whose ConnectionError reaches start.
  EXPECT_THROW(runner->start(8000), qbm::ConnectionError);
  EXPECT_TRUE(log.contains("WARNING External tunnel broken failed: 'args' must be a list of texts"))
      << ::testing::PrintToString(log.lines());

  provider->setPreferredTunnel("default");
  // default means no external entry, so the base runner is used as it is.
  EXPECT_EQ(factory(10, std::nullopt)->getTunnelType(), "account");
}

TEST(StaticURLTunnelClientTest, FixedUrlNeedsAnHttpScheme) {
  StaticURLTunnelClient good(json{{"url", "http://host.example:{port}/x"}}, 9000);
  EXPECT_EQ(good.getTunnelURL(), std::nullopt);
  ASSERT_TRUE(good.connect());
  // connect fills in the port; before it there is no URL.
  EXPECT_EQ(good.getTunnelURL(), "http://host.example:9000/x");
  good.stop();
  good.listen();  // returns at once once stopped

  StaticURLTunnelClient bad(json{{"url", "host.example/{port}"}}, 9000);
  // Without an http or https scheme, connect answers false.
  EXPECT_FALSE(bad.connect());
}

}  // namespace
