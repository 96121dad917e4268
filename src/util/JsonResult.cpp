/*
 * Builds the ordered JSON record of a share and serializes it with 2-space indentation and ASCII
 * escapes. `getJSONWriter` serializes the record when it is called and returns a closure holding
 * copies of the path and the text. The file is written only when that closure runs, through a
 * temporary file and a rename.
 */
#include "util/JsonResult.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kernel/Errors.h"
#include "kernel/Logging.h"
#include "util/Console.h"
#include "util/ErrorReport.h"

namespace qbm::util {
namespace {

// An absent name or email is written as JSON null rather than as an empty string.
nlohmann::ordered_json optionalText(const std::optional<std::string>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Writes beside the target and renames, so a reader never sees half a file.
void writeReplacing(const std::string& path, const std::string& content) {
  // Keeping the temporary file in the target's directory keeps the rename within one file system.
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw QbmError(fmt::format("[Errno {}] {}: '{}'", errno, std::strerror(errno), path));
    out << content;
    out.close();
    // Closing flushes the stream, so a failed write only shows in the stream state after close.
    if (!out) throw QbmError(fmt::format("Could not write '{}'", path));
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    // The temporary file is removed, so a failed rename leaves no ".tmp" file behind.
    std::filesystem::remove(temp);
    throw QbmError(fmt::format("{}: '{}'", ec.message(), path));
  }
}

}  // namespace

nlohmann::ordered_json buildJsonResult(const JsonResultArgs& args, std::uint64_t fileSize,
                                       const std::string& link, const std::string& tunnelType,
                                       bool e2ee, const JsonResultUser& user) {
  nlohmann::ordered_json record;
  record["file"] = args.file;
  record["file_size"] = fileSize;
  record["upload_mode"] = args.upload ? "server" : "p2p";
  // An empty tunnel type is written as "default".
  record["tunnel_type"] = tunnelType.empty() ? "default" : tunnelType;
  record["link"] = link;
  record["e2ee"] = e2ee;
  record["user"] = {{"user", optionalText(user.name)}, {"email", optionalText(user.email)}};
  return record;
}

std::string dumpIndentedAscii(const nlohmann::ordered_json& value) {
  // With the replace handler, invalid UTF-8 becomes U+FFFD instead of making dump throw.
  return value.dump(2, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

JsonWriter getJSONWriter(const JsonResultArgs& args, std::uint64_t fileSize,
                         const std::string& link, const std::string& tunnelType, bool e2ee,
                         const JsonResultUser& user) {
  // Returns an empty std::function, so callers must test it before calling.
  if (args.json.empty()) return {};
  const std::string path = args.json;
  const std::string content =
      dumpIndentedAscii(buildJsonResult(args, fileSize, link, tunnelType, e2ee, user));
  return [path, content] {
    try {
      writeReplacing(path, content);
      flushPrint(fmt::format("Sharing information saved to {}", path));
    } catch (const std::exception& e) {
      flushPrint(fmt::format("Failed to write JSON file: {}", e.what()));
      sendException(kernel::getLogger("Utils"), e);
    }
  };
}

}  // namespace qbm::util
