/*
 * Parses and writes the SDP of a data-channel-only session and single ICE candidate lines. The
 * small helpers in the anonymous namespace (trimming, lower-casing, blank splitting, bounded
 * number parsing and character-class checks) are shared by the three parsers.
 * parseSessionDescription reads lines in order, keeping session-level and application-section ICE
 * values apart and merging them only at the end. The writers rebuild text from the same structs,
 * and no state survives between calls.
 */
#include "rtc/Sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "rtc/Errors.h"

namespace qbm::rtc {
namespace {

// Upper bound on the length of foundations, ICE strings, addresses and candidate extension tokens.
constexpr std::size_t MAX_TOKEN = 256;

// Strips spaces, tabs, CR and LF from both ends; the result is a view into the caller's storage.
std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Splits only on spaces, so runs of spaces yield no empty tokens and tabs stay inside tokens: "a
// b" gives {"a", "b"}.
std::vector<std::string_view> splitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
T parseNumber(std::string_view text, const char* what, T max = std::numeric_limits<T>::max()) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
    // Quotes at most 64 characters of the offending text in the message.
    throw SdpError(std::string("Invalid ") + what + ": \"" + std::string(text.substr(0, 64)) +
                   "\"");
  }
  return static_cast<T>(value);
}

// ICE characters (RFC 8445 / 8839): ALPHA / DIGIT / "+" / "/"
bool isIceChars(std::string_view s) {
  return !s.empty() && s.size() <= MAX_TOKEN &&
         std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; });
}

// An address token: an IP literal or a DNS name; no spaces or control characters.
bool isAddressToken(std::string_view s) {
  return !s.empty() && s.size() <= MAX_TOKEN &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return std::isalnum(c) || c == '.' || c == ':' || c == '-' || c == '%' || c == '_';
         });
}

}  // namespace

// The comparison is exact and case-sensitive once blanks and the optional "a=" are removed.
bool isEndOfCandidates(std::string_view line) {
  line = trim(line);
  if (line.starts_with("a=")) line.remove_prefix(2);
  return line == "end-of-candidates";
}

CandidateLine parseCandidateLine(std::string_view line) {
  line = trim(line);
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) throw SdpError("Candidate line must start with candidate:");
  // Skips the 10 characters of "candidate:".
  line.remove_prefix(10);
  auto tokens = splitBlanks(line);
  // Needs foundation, component, transport, priority, address, port, the literal "typ" and the
  // type.
  if (tokens.size() < 8) throw SdpError("Candidate line has too few fields");
  CandidateLine c;
  if (!isIceChars(tokens[0]) || tokens[0].size() > 32)
    throw SdpError("Invalid candidate foundation");
  c.foundation = std::string(tokens[0]);
  // Components are limited to 1..256: the parser caps the value at 256 and the next line rejects
  // 0.
  c.component = parseNumber<std::uint32_t>(tokens[1], "candidate component", 256);
  if (c.component == 0) throw SdpError("Invalid candidate component");
  c.transport = lower(tokens[2]);
  if (c.transport != "udp" && c.transport != "tcp") throw SdpError("Unknown candidate transport");
  c.priority = parseNumber<std::uint32_t>(tokens[3], "candidate priority");
  if (!isAddressToken(tokens[4])) throw SdpError("Invalid candidate address");
  c.address = std::string(tokens[4]);
  c.port = parseNumber<std::uint16_t>(tokens[5], "candidate port");
  if (tokens[6] != "typ") throw SdpError("Candidate line lacks \"typ\"");
  c.type = lower(tokens[7]);
  if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay") {
    throw SdpError("Unknown candidate type");
  }
  // Extension attributes come in name/value pairs (RFC 8839 5.1).
  std::size_t i = 8;
  // Walks name/value pairs from index 8. Unknown names such as "generation" are accepted and
  // dropped, provided both tokens fit MAX_TOKEN.
  for (; i + 1 < tokens.size(); i += 2) {
    if (tokens[i] == "raddr") {
      if (!isAddressToken(tokens[i + 1])) throw SdpError("Invalid candidate raddr");
      c.relatedAddress = std::string(tokens[i + 1]);
    } else if (tokens[i] == "rport") {
      c.relatedPort = parseNumber<std::uint16_t>(tokens[i + 1], "candidate rport");
    } else if (tokens[i].size() > MAX_TOKEN || tokens[i + 1].size() > MAX_TOKEN) {
      throw SdpError("Oversized candidate extension");
    }
  }
  // With 11 tokens the loop stops at i == 10, leaving a name without a value, so the count must
  // match exactly.
  if (i != tokens.size()) throw SdpError("Candidate extension without a value");
  return c;
}

std::string writeCandidateLine(const CandidateLine& c) {
  std::string out = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " +
                    c.transport + " " + std::to_string(c.priority) + " " + c.address + " " +
                    std::to_string(c.port) + " typ " + c.type;
  // The related address is written only when both raddr and rport are known; either one alone is
  // omitted.
  if (c.relatedAddress && c.relatedPort) {
    out += " raddr " + *c.relatedAddress + " rport " + std::to_string(*c.relatedPort);
  }
  return out;
}

// Accepts pairs of hex digits joined by single colons, with no leading or trailing colon, and
// emits them upper-cased.
std::string normaliseFingerprint(std::string_view text) {
  text = trim(text);
  std::string out;
  std::size_t pairs = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // The `i + 2 > text.size()` test catches a lone trailing digit, as in "AB:C".
    if (i + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
      throw SdpError("Invalid sha-256 fingerprint");
    }
    if (!out.empty()) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 1])));
    ++pairs;
    i += 2;
    if (i < text.size()) {
      if (text[i] != ':') throw SdpError("Invalid sha-256 fingerprint");
      ++i;
      if (i == text.size()) throw SdpError("Invalid sha-256 fingerprint");
    }
  }
  // 32 pairs are the 32 bytes of a SHA-256 digest.
  if (pairs != 32) throw SdpError("Invalid sha-256 fingerprint");
  return out;
}

SessionDescription parseSessionDescription(std::string_view sdp) {
  // The size cap applies before any line is scanned.
  if (sdp.size() > 64 * 1024) throw SdpError("Session description too large");
  SessionDescription d;
  bool sawVersion = false;
  bool inApplication = false;
  bool sawApplication = false;
  bool sawSetup = false;
  bool sawMaxMessageSize = false;
  std::size_t mediaSections = 0;
  // Session-level values apply unless the application section overrides them (RFC 8839 5.4).
  std::string ufrag, pwd, fingerprint;
  std::string mUfrag, mPwd, mFingerprint;
  // Lines end at LF; a trailing CR is removed, and blank lines are skipped anywhere.
  while (!sdp.empty()) {
    std::size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl);
    sdp = nl == std::string_view::npos ? std::string_view() : sdp.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // Every non-blank line must have the "<letter>=" shape, even the types that are ignored.
    if (line.size() < 2 || line[1] != '=') throw SdpError("Malformed session description line");
    if (line.starts_with("v=")) {
      if (line != "v=0") throw SdpError("Unsupported SDP version");
      sawVersion = true;
      continue;
    }
    // v=0 must come before any other line.
    if (!sawVersion) throw SdpError("Session description must start with v=0");
    if (line.starts_with("m=")) {
      ++mediaSections;
      auto tokens = splitBlanks(line.substr(2));
      // Only the first matching application section is used. Every later m= line, including a
      // second application section, clears inApplication, so its attributes are ignored. The port
      // token is not read.
      inApplication = !sawApplication && tokens.size() >= 4 && tokens[0] == "application" &&
                      tokens[2] == "UDP/DTLS/SCTP" && tokens[3] == "webrtc-datachannel";
      if (inApplication) sawApplication = true;
      continue;
    }
    // o=, s=, c= and the other non-attribute lines carry nothing needed here.
    if (!line.starts_with("a=")) continue;
    std::string_view attr = line.substr(2);
    // The name ends at the first colon, and the value keeps any later colons, as a fingerprint
    // needs.
    std::string_view name = attr.substr(0, attr.find(':'));
    std::string_view value = attr.find(':') == std::string_view::npos
                                 ? std::string_view()
                                 : attr.substr(attr.find(':') + 1);
    // Attributes seen before the first m= line are session level.
    bool session = mediaSections == 0;
    if (!session && !inApplication) continue;
    if (name == "ice-ufrag") {
      if (!isIceChars(trim(value))) throw SdpError("Invalid ice-ufrag");
      (session ? ufrag : mUfrag) = std::string(trim(value));
    } else if (name == "ice-pwd") {
      if (!isIceChars(trim(value))) throw SdpError("Invalid ice-pwd");
      (session ? pwd : mPwd) = std::string(trim(value));
    } else if (name == "fingerprint") {
      auto tokens = splitBlanks(value);
      if (tokens.size() != 2) throw SdpError("Malformed fingerprint attribute");
      // Fingerprints with other hash names are skipped, but must still have two tokens.
      if (lower(tokens[0]) == "sha-256") {
        (session ? fingerprint : mFingerprint) = normaliseFingerprint(tokens[1]);
      }
    } else if (name == "setup") {
      // Setup is accepted at either level; the last one seen wins.
      std::string v = lower(trim(value));
      if (v == "actpass") {
        d.setup = DtlsSetup::ActPass;
      } else if (v == "active") {
        d.setup = DtlsSetup::Active;
      } else if (v == "passive") {
        d.setup = DtlsSetup::Passive;
      } else {
        throw SdpError("Unsupported setup attribute");
      }
      sawSetup = true;
    } else if (session) {
      continue;
    } else if (name == "mid") {
      if (trim(value).empty() || trim(value).size() > 32) throw SdpError("Invalid mid");
      d.mid = std::string(trim(value));
    } else if (name == "sctp-port") {
      d.sctpPort = parseNumber<std::uint16_t>(trim(value), "sctp-port");
    } else if (name == "max-message-size") {
      d.maxMessageSize = parseNumber<std::uint64_t>(trim(value), "max-message-size");
      sawMaxMessageSize = true;
    } else if (name == "candidate") {
      // At most 64 inline candidates are kept; the 65th throws.
      if (d.candidates.size() >= 64) throw SdpError("Too many candidates");
      // The whole line is passed, and parseCandidateLine strips the "a=" itself.
      d.candidates.push_back(parseCandidateLine(line));
    } else if (name == "end-of-candidates") {
      d.endOfCandidates = true;
    }
  }
  if (!sawVersion) throw SdpError("Session description must start with v=0");
  if (!sawApplication) throw SdpError("No UDP/DTLS/SCTP application section in description");
  // Media-level values override session-level ones, so a session ice-ufrag "x" with a media
  // ice-ufrag "y" yields "y".
  d.iceUfrag = mUfrag.empty() ? ufrag : mUfrag;
  d.icePwd = mPwd.empty() ? pwd : mPwd;
  d.fingerprint = mFingerprint.empty() ? fingerprint : mFingerprint;
  if (d.iceUfrag.empty() || d.icePwd.empty()) throw SdpError("Description lacks ICE credentials");
  if (d.fingerprint.empty()) throw SdpError("Description lacks a sha-256 fingerprint");
  // A missing setup attribute is treated as actpass.
  if (!sawSetup) d.setup = DtlsSetup::ActPass;
  // A missing max-message-size means 65536; an explicit 0 is kept as given.
  if (!sawMaxMessageSize) d.maxMessageSize = 65536;
  return d;
}

std::string writeSessionDescription(const SessionDescription& d, std::uint64_t sessionId) {
  // Any value other than ActPass and Active is written as passive.
  const char* setup = d.setup == DtlsSetup::ActPass  ? "actpass"
                      : d.setup == DtlsSetup::Active ? "active"
                                                     : "passive";
  std::string s;
  s += "v=0\r\n";
  // The session version is fixed at 2; only the id varies.
  s += "o=- " + std::to_string(sessionId) + " 2 IN IP4 127.0.0.1\r\n";
  s += "s=-\r\nt=0 0\r\n";
  s += "a=group:BUNDLE " + d.mid + "\r\n";
  s += "a=msid-semantic: WMS\r\n";
  // The single application section carries every attribute that parseSessionDescription reads at
  // media level, so its output can be parsed back.
  s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  s += "c=IN IP4 0.0.0.0\r\n";
  // Candidates are written inline, before end-of-candidates and the credentials.
  for (const auto& c : d.candidates) s += "a=" + writeCandidateLine(c) + "\r\n";
  if (d.endOfCandidates) s += "a=end-of-candidates\r\n";
  s += "a=ice-ufrag:" + d.iceUfrag + "\r\n";
  s += "a=ice-pwd:" + d.icePwd + "\r\n";
  s += "a=ice-options:trickle\r\n";
  s += "a=fingerprint:sha-256 " + d.fingerprint + "\r\n";
  s += std::string("a=setup:") + setup + "\r\n";
  s += "a=mid:" + d.mid + "\r\n";
  s += "a=sctp-port:" + std::to_string(d.sctpPort) + "\r\n";
  s += "a=max-message-size:" + std::to_string(d.maxMessageSize) + "\r\n";
  return s;
}

}  // namespace qbm::rtc
