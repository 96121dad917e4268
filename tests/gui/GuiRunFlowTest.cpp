// The desktop's logic without widgets: the arguments file, the preferences file, the merge of
// form and file over the command line's defaults (through the real share parser), and the run
// request with a resumable-uploads double.
#include <gtest/gtest.h>

#include "addons/gui/ArgumentsFile.h"
#include "addons/gui/GuiPreferences.h"
#include "addons/gui/RunFlow.h"
#include "cli/CommandLineParser.h"
#include "kernel/Environment.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qbm::addons::gui {
namespace {

using qbm::testing::LogCapture;
using qbm::testing::ScopedEnv;
using qbm::testing::TempDir;

kernel::Logger guiLogger() { return kernel::getLogger("GUI"); }

// In the table, single quotes keep inner spaces, a backslash escapes a double quote inside double
// quotes and a space outside quotes, and adjacent quoted parts join into one word, so a''b becomes
// "ab" while a bare "" gives an empty word.
TEST(SplitShellWords, QuotingRules) {
  const struct {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {"--port 8080", {"--port", "8080"}},
      {"  --json 'my result.json'  ", {"--json", "my result.json"}},
      {R"(--auth-user "a \"b\" c")", {"--auth-user", R"(a "b" c)"}},
      {R"(/tmp/with\ space)", {"/tmp/with space"}},
      {R"(a''b "")", {"ab", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(splitShellWords(c.line), c.words);
  }
  // An unclosed single or double quote and a trailing backslash are each rejected with
  // std::invalid_argument instead of returning partial words.
  for (const std::string broken : {"--json 'open", R"(--json "open)", "trailing\\"}) {
    SCOPED_TRACE(broken);
    EXPECT_THROW(splitShellWords(broken), std::invalid_argument);
  }
}

// Comment lines, blank and all-space lines, and a commented-out option all leave the content
// empty, and none of them is reported as refused.
TEST(ArgumentsFile, CommentsAndEmptyLinesCountAsEmpty) {
  TempDir dir;
  const auto file = dir.write("qbm_arguments.txt", "# only a comment\n\n   \n#--port 1\n");
  const auto content = readArgumentsFile(file, guiLogger());
  EXPECT_TRUE(isEmptyArguments(content.words));
  EXPECT_TRUE(content.refusals.empty());
}

// Accepted lines keep their words, while a line starting with another command and a line with an
// unclosed quote are dropped. Each refusal names its line number, and the syntax refusal is also
// logged as a warning.
TEST(ArgumentsFile, RefusesNonShareCommandsAndBrokenLinesWithTheirLineNumbers) {
  TempDir dir;
  const auto file = dir.write("qbm_arguments.txt",
                              "--port 9000\nlogin --email a\n--json 'broken\n--max-downloads 2\n");
  LogCapture log("GUI");
  const auto content = readArgumentsFile(file, guiLogger());
  EXPECT_EQ(content.words,
            (std::vector<std::string>{"share", "--port", "9000", "--max-downloads", "2"}));
  ASSERT_EQ(content.refusals.size(), 2u);
  EXPECT_EQ(content.refusals[0],
            "Skipping non-share command in GUI mode: login (qbm_arguments.txt line 2)");
  EXPECT_EQ(content.refusals[1],
            "Invalid syntax in qbm_arguments.txt line 3: --json 'broken - No closing quotation");
  EXPECT_NE(log.text().find("[warning] Invalid syntax in qbm_arguments.txt line 3"), std::string::npos);
}

// The executable path itself never has to exist. The first call finds only the configuration file;
// once bin/qbm_arguments.txt exists it is returned instead; and with neither file present the
// result is empty.
TEST(ArgumentsFile, BesideTheExecutableWinsOverTheConfigurationLocation) {
  TempDir dir;
  const auto config = dir.write("config/qbm_arguments.txt", "--port 1\n");
  const auto exe = dir.path() / "bin" / "qbm";
  EXPECT_EQ(findArgumentsFile(exe, config, guiLogger()), config);
  const auto beside = dir.write("bin/qbm_arguments.txt", "--port 2\n");
  EXPECT_EQ(findArgumentsFile(exe, config, guiLogger()), beside);
  EXPECT_EQ(findArgumentsFile(dir.path() / "elsewhere" / "qbm", dir.path() / "none.txt",
                              guiLogger()),
            std::nullopt);
}

// The loaded values match the file exactly, keeping the unknown key "x". A missing file gives
// defaultPreferences() with no problem reported.
TEST(GuiPreferences, FileKeysMergeOverTheDefaults) {
  TempDir dir;
  const auto file = dir.write("gui_preferences.json", R"({"e2eeEnabled": true, "x": 1})");
  const auto loaded = loadGUIPreferences(file, guiLogger());
  EXPECT_EQ(loaded.values, (nlohmann::json{{"e2eeEnabled", true}, {"x", 1}}));
  EXPECT_FALSE(loaded.problem);
  EXPECT_EQ(loadGUIPreferences(dir.path() / "missing.json", guiLogger()).values,
            defaultPreferences());
}

// Invalid JSON, a JSON array, and an object whose e2eeEnabled is not a boolean each give
// {"e2eeEnabled": false} and a problem that mentions the defaults. The corrupt file is left
// byte-for-byte unchanged, and only saveGUIPreferences overwrites it.
TEST(GuiPreferences, CorruptFileGivesDefaultsAndStaysUntilSaved) {
  TempDir dir;
  for (const std::string corrupt : {"{not json", "[1, 2]", R"({"e2eeEnabled": "yes"})"}) {
    SCOPED_TRACE(corrupt);
    const auto file = dir.write("gui_preferences.json", corrupt);
    const auto loaded = loadGUIPreferences(file, guiLogger());
    EXPECT_EQ(loaded.values, nlohmann::json({{"e2eeEnabled", false}}));
    ASSERT_TRUE(loaded.problem);
    EXPECT_NE(loaded.problem->find("defaults are used"), std::string::npos);
    EXPECT_EQ(qbm::testing::readFile(file), corrupt);
  }
  const auto file = dir.path() / "gui_preferences.json";
  ASSERT_TRUE(saveGUIPreferences(file, {{"e2eeEnabled", true}}, guiLogger()));
  // The saved text uses two-space indentation and has no trailing newline.
  EXPECT_EQ(qbm::testing::readFile(file), "{\n  \"e2eeEnabled\": true\n}");
}

// GUI_FORK takes precedence when both are set. GUI_NO_FORK only counts as the exact value "True",
// so "1" does not enable it, and a lowercase GUI_FORK does not block it.
TEST(ShouldRunInProcess, ForkWinsOverNoFork) {
  GuiHost host;
  host.logger = guiLogger();
  host.envFlag = [](const char* name) { return kernel::envFlag(name); };
  const struct {
    const char* fork;
    const char* noFork;
    bool inProcess;
  } cases[] = {{nullptr, nullptr, false},
               {nullptr, "True", true},
               {"True", "True", false},
               {"true", "True", true},  // the typed reader's flag is exactly "True"
               {nullptr, "1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fork ? c.fork : "-") + "/" + (c.noFork ? c.noFork : "-"));
    // Declared inside the loop, so each case's variables go out of scope before the next case sets
    // its own.
    ScopedEnv fork("GUI_FORK", c.fork);
    ScopedEnv noFork("GUI_NO_FORK", c.noFork);
    EXPECT_EQ(shouldRunInProcess(host), c.inProcess);
  }
}

// The program file does not count. Exactly one other regular file gives its full path, while two
// files, a folder alone, or nothing give an empty string. A fresh TempDir per case keeps earlier
// cases' files from adding up.
TEST(DefaultSharingFile, OnlyTheOneFileBesideTheProgram) {
  const struct {
    std::string name;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    std::string expected;
  } cases[] = {
      {"one file", {"report.pdf"}, {}, "report.pdf"},
      {"two files", {"a.txt", "b.txt"}, {}, ""},
      {"one folder", {}, {"photos"}, ""},
      {"nothing else", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto program = dir.write("qbm", "program");
    for (const auto& file : c.files) dir.write(file, "x");
    for (const auto& sub : c.dirs) std::filesystem::create_directory(dir.path() / sub);
    EXPECT_EQ(getDefaultSharingFile(program),
              c.expected.empty() ? "" : (dir.path() / c.expected).string());
  }
}

TEST(FormWords, FormValuesBecomeShareWords) {
  const std::vector<FormOption> form{
      {"FILE_OR_FOLDER", "", true, false, false, {}},
      {"--json", "", false, false, false, {}},
      {"--upload", "", false, false, true, {"3 hours", "6 hours"}},
      {"--force-relay", "", false, true, false, {}},
      {"--e2ee", "", false, true, false, {}},
  };
  // The positional value is passed as-is, while option values are joined with "=", so "-odd.json"
  // cannot be taken for an option. "true" turns a flag into its bare name, "false" leaves it out,
  // and an empty value is left out, as the second call shows, leaving just "share".
  EXPECT_EQ(formWords(form, {{"FILE_OR_FOLDER", "/tmp/a b"},
                             {"--json", "-odd.json"},
                             {"--upload", "6 hours"},
                             {"--force-relay", "true"},
                             {"--e2ee", "false"}}),
            (std::vector<std::string>{"share", "/tmp/a b", "--json=-odd.json", "--upload=6 hours",
                                      "--force-relay"}));
  EXPECT_EQ(formWords(form, {{"--json", ""}}), std::vector<std::string>{"share"});
}

// A host whose parsing is the real share parser; the rest records what the run asked.
struct ParsingHost {
  GuiHost host;
  std::optional<cli::Arguments> shared;
  // parseShare builds a fresh parser for each call and parses onto default Arguments. compatible
  // and validate never stop the run, and share records what it was given and returns 0. The lambda
  // captures this, so the object must stay where it was built; a copy would still write into the
  // original.
  ParsingHost() {
    host.logger = guiLogger();
    host.parseShare = [](const std::vector<std::string>& words) {
      auto parsers = cli::configureCLIParser();
      return cli::parseFullArguments(parsers, words, cli::Arguments{});
    };
    host.compatible = [](const auto&) { return true; };
    host.validate = [](cli::Arguments&) { return std::optional<int>(); };
    host.share = [this](const cli::Arguments& args, const std::optional<net::ProxyConfig>&) {
      shared = args;
      return 0;
    };
  }
};

// Errors are ignored and resume offers are always declined. Printed lines are collected only when
// a vector is passed in.
RunCallbacks quietCallbacks(std::vector<std::string>* printed = nullptr) {
  RunCallbacks callbacks;
  callbacks.showError = [](const std::string&) {};
  callbacks.askResume = [](const ResumableUpload&) { return false; };
  callbacks.print = [printed](const std::string& line) {
    if (printed) printed->push_back(line);
  };
  return callbacks;
}

// The merge works option by option: file words replace the form's path and download count, but the
// form's --force-relay survives because the file does not mention it. A file path that does not
// exist is not used, so the form's path stays. Options nobody gives keep their defaults, so
// maxDownloads is 0 and e2ee stays false.
TEST(RunRequest, FileOverFormOverDefaults) {
  TempDir dir;
  const auto formFile = dir.write("form.txt", "form");
  const auto fileFile = dir.write("file.txt", "file");
  const struct {
    std::string name;
    std::vector<std::string> form;
    std::vector<std::string> file;
    std::string expectedFile;
    std::uint64_t maxDownloads;
    bool forceRelay;
  } cases[] = {
      {"form only", {"share", formFile.string(), "--max-downloads=3"}, {}, formFile.string(), 3,
       false},
      {"file overrides",
       {"share", formFile.string(), "--max-downloads=3", "--force-relay"},
       {"share", fileFile.string(), "--max-downloads", "5"},
       fileFile.string(), 5, true},
      {"missing file path keeps the form's",
       {"share", formFile.string()},
       {"share", (dir.path() / "absent").string()},
       formFile.string(), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsingHost fake;
    RunRequest request;
    request.formWords = c.form;
    // argumentsFileWords is left unset, not set to an empty list, when a case has no file words.
    if (!c.file.empty()) request.argumentsFileWords = c.file;
    ASSERT_EQ(runRequest(fake.host, request, quietCallbacks()), 0);
    ASSERT_TRUE(fake.shared);
    EXPECT_EQ(fake.shared->file, c.expectedFile);
    EXPECT_EQ(fake.shared->maxDownloads, c.maxDownloads);
    EXPECT_EQ(fake.shared->forceRelay, c.forceRelay);
    EXPECT_FALSE(fake.shared->e2ee);
  }
}

// An unknown option makes the file's words refused as a whole, and the refusal is printed as the
// second line. The form's words still share, and e2eePreference alone turns e2ee on without any
// --e2ee word.
TEST(RunRequest, RefusedFileWordsAreReportedAndTheFormStillShares) {
  TempDir dir;
  const auto item = dir.write("item.txt", "x");
  ParsingHost fake;
  RunRequest request;
  request.formWords = {"share", item.string()};
  request.argumentsFileWords = std::vector<std::string>{"share", "--no-such-option"};
  request.e2eePreference = true;
  std::vector<std::string> printed;
  ASSERT_EQ(runRequest(fake.host, request, quietCallbacks(&printed)), 0);
  ASSERT_TRUE(fake.shared);
  EXPECT_EQ(fake.shared->file, item.string());
  EXPECT_TRUE(fake.shared->e2ee);
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[1].rfind("qbm_arguments.txt refused: ", 0), 0u) << printed[1];
}

TEST(RunRequest, IncompatibleServiceEndsWithOneAndSharesNothing) {
  ParsingHost fake;
  std::string shown;
  // runRequest hands compatible a function that ends up in showError, as shown equal to "too old"
  // proves. Returning false ends the run with 1 before share is called.
  fake.host.compatible = [](const std::function<void(const std::string&)>& show) {
    show("too old");
    return false;
  };
  RunRequest request;
  request.formWords = {"share"};
  auto callbacks = quietCallbacks();
  callbacks.showError = [&shown](const std::string& message) { shown = message; };
  EXPECT_EQ(runRequest(fake.host, request, callbacks), 1);
  EXPECT_EQ(shown, "too old");
  EXPECT_FALSE(fake.shared);
}

// The upload add-on's side, as the resume offer uses it.
class FakeResumableUploads : public ResumableUploads {
 public:
  std::vector<ResumableUpload> uploads;
  std::vector<ResumableUpload> list() override { return uploads; }
  std::optional<ResumableUpload> find(const std::string& path, const std::string& retention) override {
    for (const auto& upload : uploads)
      if (upload.path == path && upload.retention == retention) return upload;
    return std::nullopt;
  }
};

// The stored upload matches the shared item's exact path and "6 hours". A different retention gets
// no offer, and declining an offer still shares, just without resume. The expected 37.5 is 3/8 ×
// 100 from the stored record's numbers. The uploads list is shared by all cases, while each case
// builds its own host.
TEST(RunRequest, ResumeOfferedOnlyForTheSameFileAndRetention) {
  TempDir dir;
  const auto item = dir.write("big.bin", "data");
  auto uploads = std::make_shared<FakeResumableUploads>();
  uploads->uploads.push_back({item.string(), "big.bin", 4, 3, 8, "6 hours"});
  const struct {
    std::string retention;
    bool answer;
    bool offered;
    bool resume;
  } cases[] = {{"6 hours", true, true, true},
               {"6 hours", false, true, false},
               {"1 day", true, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.retention + (c.answer ? " yes" : " no"));
    ParsingHost fake;
    fake.host.resumable = uploads;
    std::optional<ResumableUpload> asked;
    auto callbacks = quietCallbacks();
    callbacks.askResume = [&](const ResumableUpload& upload) {
      asked = upload;
      return c.answer;
    };
    RunRequest request;
    request.formWords = {"share", item.string(), "--upload=" + c.retention};
    ASSERT_EQ(runRequest(fake.host, request, callbacks), 0);
    EXPECT_EQ(asked.has_value(), c.offered);
    if (asked) {
      EXPECT_DOUBLE_EQ(asked->percentage(), 37.5);
    }
    ASSERT_TRUE(fake.shared);
    EXPECT_EQ(fake.shared->resume, c.resume);
  }
}

}  // namespace
}  // namespace qbm::addons::gui
