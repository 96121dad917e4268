#pragma once
// The tunnel protocol's messages and their exact wire form.
//
// A frame is the UTF-8 text of one JSON value followed by one zero byte. Frames we send use ", "
// and ": " as separators and escape every non-ASCII character as \uXXXX (surrogate pairs above
// U+FFFF), which is the form tunnel servers expect byte for byte. Received messages are either an
// object whose key names the type or a bare string naming a type without content.
// Pure functions; thread-safe.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qbm::tunnel {

using Json = nlohmann::ordered_json;

// Largest accepted received frame, in bytes before its delimiter.
inline constexpr std::size_t MAX_FRAME_LENGTH = 256;

// The exact wire text of `value` (without the delimiter). Throws std::invalid_argument for
// strings that are not valid UTF-8.
std::string serializeFrame(const Json& value);

// True when `message` names `type`, as its key or as the bare string.
bool isMessage(const Json& message, std::string_view type);
// The content carried under `type`, or nothing when the message has none.
std::optional<Json> messageContent(const Json& message, std::string_view type);

// The message as it may appear in a log line: the "token" member is left out.
std::string describeForLog(const Json& message);

Json makeAuthenticateControl(const std::string& answer, const std::string& token);
Json makeAuthenticateData(const std::string& answer, const std::string& token, std::uint16_t port);
Json makeHello(std::uint16_t requestedPort);
Json makeAccept(const Json& connectionId);

}  // namespace qbm::tunnel
