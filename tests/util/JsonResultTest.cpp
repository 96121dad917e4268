/*
 * Tests the JSON share record. buildJsonResult assembles the object from the arguments, file size,
 * link, tunnel type, e2ee flag and user. getJSONWriter wraps it in a callable that writes the file
 * and announces the path, or returns an empty writer when no output path is given. The fixture
 * gives each test its own temporary directory and deletes it afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/JsonResult.h"

namespace qbm::util {
namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

class JsonResultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel runs and separate tests from sharing
    // files.
    dir_ = std::filesystem::temp_directory_path() /
           ("qbm-json-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

TEST_F(JsonResultTest, WritesMembersInOrderWithAsciiEscapes) {
  const auto path = dir_ / "out.json";
  // The longer existing content proves through the exact comparison below that the file is
  // truncated rather than overwritten in place.
  std::ofstream(path) << "old content that is longer than nothing at all, to be replaced";
  // The third field is the flag that, per the next test, switches upload_mode from "p2p" (false)
  // to "server" (true).
  JsonResultArgs args{path.string(), "./r\xC3\xA9sum\xC3\xA9 \xF0\x9F\x93\x84.pdf", false};
  auto writer = getJSONWriter(args, 1234, "https://5.tunnel.localhost/AbCdEfGh", "default", true,
                              JsonResultUser{std::string("Ann"), std::nullopt});
  ASSERT_TRUE(writer);
  CaptureStdout();
  writer();
  EXPECT_EQ(GetCapturedStdout(), "Sharing information saved to " + path.string() + "\n");
  EXPECT_EQ(read(path),
            "{\n"
            "  \"file\": \"./r\\u00e9sum\\u00e9 \\ud83d\\udcc4.pdf\",\n"
            "  \"file_size\": 1234,\n"
            "  \"upload_mode\": \"p2p\",\n"
            "  \"tunnel_type\": \"default\",\n"
            "  \"link\": \"https://5.tunnel.localhost/AbCdEfGh\",\n"
            "  \"e2ee\": true,\n"
            "  \"user\": {\n"
            "    \"user\": \"Ann\",\n"
            "    \"email\": null\n"
            "  }\n"
            "}");
}

TEST_F(JsonResultTest, UploadModeAndDefaultTunnelType) {
  // An empty tunnel type becomes "default", and an empty JsonResultUser gives null for both user
  // fields.
  const auto record = buildJsonResult({"x.json", "f", true}, 0, "l", "", false, {});
  EXPECT_EQ(record["upload_mode"], "server");
  EXPECT_EQ(record["tunnel_type"], "default");
  EXPECT_TRUE(record["user"]["user"].is_null());
  EXPECT_TRUE(record["user"]["email"].is_null());
}

TEST_F(JsonResultTest, WithoutJsonOptionThereIsNoWriter) {
  EXPECT_FALSE(getJSONWriter({"", "f", false}, 1, "l", "default", false, {}));
}

TEST_F(JsonResultTest, WriteFailureIsReportedAndDoesNotThrow) {
  const auto path = dir_ / "missing-dir" / "out.json";
  auto writer = getJSONWriter({path.string(), "f", false}, 1, "l", "default", false, {});
  ASSERT_TRUE(writer);
  CaptureStdout();
  EXPECT_NO_THROW(writer());
  const std::string printed = GetCapturedStdout();
  // rfind at position 0 tests that the output starts with this prefix. The support trailer follows
  // it, and no file is created.
  EXPECT_EQ(printed.rfind("Failed to write JSON file: ", 0), 0u) << printed;
  EXPECT_NE(printed.find("We will fix the problem as soon as possible."), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace qbm::util
