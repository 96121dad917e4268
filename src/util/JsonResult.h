#pragma once
// The JSON result file of a share (--json) and the serializer for JSON whose form matters.
//
// Thread-safety: the writer may be called from any thread, once.

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace qbm::util {

// The share options the result file is built from.
struct JsonResultArgs {
  std::string json;  // path of the result file; empty = not asked for
  std::string file;  // the path exactly as given on the command line
  bool upload = false;
};

// The account as the feature manager reports it; absent members are written as null.
struct JsonResultUser {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

// Members in the file's order: file, file_size, upload_mode, tunnel_type, link, e2ee, user.
nlohmann::ordered_json buildJsonResult(const JsonResultArgs& args, std::uint64_t fileSize,
                                       const std::string& link, const std::string& tunnelType,
                                       bool e2ee, const JsonResultUser& user);

// 2-space indentation, members in insertion order, every non-ASCII character as a \u escape.
std::string dumpIndentedAscii(const nlohmann::ordered_json& value);

using JsonWriter = std::function<void()>;

// A function that writes the record to args.json (replacing the file) and prints
// "Sharing information saved to {path}"; a failure prints "Failed to write JSON file: {e}" and
// the error report, and does not stop the share. Empty when --json was not given.
JsonWriter getJSONWriter(const JsonResultArgs& args, std::uint64_t fileSize,
                         const std::string& link, const std::string& tunnelType, bool e2ee,
                         const JsonResultUser& user);
// The same with the user of the settings object's feature manager.
JsonWriter getJSONWriter(const JsonResultArgs& args, std::uint64_t fileSize,
                         const std::string& link, const std::string& tunnelType, bool e2ee = false);

}  // namespace qbm::util
