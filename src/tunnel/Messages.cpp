/*
 * Serialises JSON values into the exact text tunnel servers expect and reads the shape of received
 * messages. serializeFrame walks the value recursively: objects and arrays get ", " and ": "
 * separators, strings are decoded code point by code point and re-escaped so the output is pure
 * ASCII, and scalars take nlohmann's own dump. The builders make ordered objects, so keys keep the
 * order written.
 */
#include "tunnel/Messages.h"

#include <fmt/format.h>

#include <stdexcept>

namespace qbm::tunnel {

namespace {

// Decodes one UTF-8 sequence at `i`; advances `i`. Rejects overlong forms and surrogates.
char32_t decodeUtf8(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  int extra = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    cp = lead & 0x07;
  } else {
    throw std::invalid_argument("invalid UTF-8 in frame text");
  }
  // The lead byte and all `extra` continuation bytes must lie inside the string; a lead at the
  // last index with extra = 1 already fails.
  if (i + static_cast<std::size_t>(extra) >= s.size()) {
    throw std::invalid_argument("truncated UTF-8 in frame text");
  }
  for (int k = 1; k <= extra; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) throw std::invalid_argument("invalid UTF-8 in frame text");
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point each length may encode, so an overlong form such as a two-byte ASCII
  // character is rejected; index 0 is unused since ASCII returned early.
  static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    throw std::invalid_argument("invalid UTF-8 in frame text");
  }
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

void appendEscapedString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = decodeUtf8(s, i);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0x10000)) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else if (cp >= 0x10000) {
          const char32_t v = cp - 0x10000;
          out += fmt::format("\\u{:04x}\\u{:04x}", static_cast<unsigned>(0xD800 + (v >> 10)),
                             static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        } else {
          out.push_back(static_cast<char>(cp));
        }
    }
  }
  out.push_back('"');
}

void appendValue(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      // ordered_json iterates in insertion order, so members come out in the order the make*
      // builders listed them.
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        appendEscapedString(out, key);
        out += ": ";
        appendValue(out, member);
      }
      out.push_back('}');
      break;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& member : value) {
        if (!first) out += ", ";
        first = false;
        appendValue(out, member);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::string:
      appendEscapedString(out, value.get_ref<const std::string&>());
      break;
    default:
      out += value.dump();  // numbers, booleans and null have a single form
  }
}

}  // namespace

std::string serializeFrame(const Json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

bool isMessage(const Json& message, std::string_view type) {
  if (message.is_string()) return message.get_ref<const std::string&>() == type;
  return message.is_object() && message.contains(type);
}

std::optional<Json> messageContent(const Json& message, std::string_view type) {
  if (!message.is_object()) return std::nullopt;
  const auto it = message.find(type);
  if (it == message.end()) return std::nullopt;
  return *it;
}

std::string describeForLog(const Json& message) {
  // Copies only when a token is present; other messages are serialised as they are.
  if (!message.is_object() || !message.contains("token")) return serializeFrame(message);
  Json copy = message;
  copy.erase("token");
  return serializeFrame(copy);
}

Json makeAuthenticateControl(const std::string& answer, const std::string& token) {
  return Json{{"Authenticate", answer}, {"token", token}, {"role", "ctrl"}};
}

Json makeAuthenticateData(const std::string& answer, const std::string& token, std::uint16_t port) {
  // The port travels as decimal text (8080 becomes "8080"), while makeHello sends its port as a
  // JSON number.
  return Json{
      {"Authenticate", answer}, {"token", token}, {"role", "data"}, {"port", std::to_string(port)}};
}

Json makeHello(std::uint16_t requestedPort) { return Json{{"Hello", requestedPort}}; }

Json makeAccept(const Json& connectionId) { return Json{{"Accept", connectionId}}; }

}  // namespace qbm::tunnel
