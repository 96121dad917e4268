/*
 * Tests the SDP, ICE candidate and STUN URL parsers. The inputs are a browser-style offer, round
 * trips through the writers, lists of malformed inputs that must throw SdpError, and thousands of
 * random edits that may parse or throw SdpError but nothing else. The STUN server choice uses only
 * literal addresses, so no resolver is touched.
 */
#include <gtest/gtest.h>

#include <random>

#include "rtc/Errors.h"
#include "rtc/IceAgent.h"
#include "rtc/Sdp.h"

namespace qbm::rtc {
namespace {

// The malformed cases below delete or replace exact substrings of this offer, so each searched-for
// substring must stay present. The max-message-size line must stay last because one test cuts from
// it to the end.
const char* CHROMIUM_OFFER =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\nt=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 10.77.0.2 46243 typ host generation 0 network-id 1\r\n"
    "a=ice-ufrag:Zx4q\r\n"
    "a=ice-pwd:bFw7Hq2Eo4Vr3n1pWx5kYp8s\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "5b:0f:3a:91:6e:1c:aa:42:9d:7e:10:c3:b8:24:f6:0e:55:81:2c:d9:0b:77:e4:19:a6:3f:c2:58:8d:01:"
    "b4:e6\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(RtcSdp, ParsesABrowserOffer) {
  SessionDescription d = parseSessionDescription(CHROMIUM_OFFER);
  EXPECT_EQ(d.iceUfrag, "Zx4q");
  EXPECT_EQ(d.icePwd, "bFw7Hq2Eo4Vr3n1pWx5kYp8s");
  // The offer carries lowercase hex groups; the parser returns them uppercase, so this comparison
  // checks normalisation as well as extraction.
  EXPECT_EQ(d.fingerprint,
            "5B:0F:3A:91:6E:1C:AA:42:9D:7E:10:C3:B8:24:F6:0E:55:81:2C:D9:0B:77:E4:19:A6:3F:C2:58:"
            "8D:01:B4:E6");
  EXPECT_EQ(d.setup, DtlsSetup::ActPass);
  EXPECT_EQ(d.mid, "0");
  EXPECT_EQ(d.sctpPort, 5000);
  EXPECT_EQ(d.maxMessageSize, 262144u);
  ASSERT_EQ(d.candidates.size(), 1u);
  EXPECT_EQ(d.candidates[0].address, "10.77.0.2");
  EXPECT_EQ(d.candidates[0].port, 46243);
}

TEST(RtcSdp, WrittenDescriptionReadsBackAndDefaultsApply) {
  SessionDescription d;
  d.iceUfrag = "abcd";
  d.icePwd = "0123456789abcdefghijkl";
  std::string fingerprint = "aa";
  // Builds "aa:11:12:...:41", 32 two-character groups; decimal digits are also hex digits, so this
  // is a valid SHA-256-length fingerprint.
  for (int i = 1; i < 32; ++i) fingerprint += ":" + std::to_string(10 + i);
  d.fingerprint = normaliseFingerprint(fingerprint);
  d.setup = DtlsSetup::Active;
  d.mid = "data";
  d.maxMessageSize = 1048576;
  std::string text = writeSessionDescription(d, 42);
  EXPECT_NE(text.find("a=max-message-size:1048576\r\n"), std::string::npos);
  EXPECT_NE(text.find("a=setup:active\r\n"), std::string::npos);
  // Reading back what the writer produced must restore every field set above, including the
  // normalised fingerprint.
  SessionDescription back = parseSessionDescription(text);
  EXPECT_EQ(back.iceUfrag, d.iceUfrag);
  EXPECT_EQ(back.icePwd, d.icePwd);
  EXPECT_EQ(back.fingerprint, d.fingerprint);
  EXPECT_EQ(back.setup, DtlsSetup::Active);
  EXPECT_EQ(back.mid, "data");
  EXPECT_EQ(back.maxMessageSize, 1048576u);

  // Without a=max-message-size a peer accepts 64 KiB (RFC 8841 6); LF line endings are fine.
  std::string noLimit = CHROMIUM_OFFER;
  // Erases from the max-message-size line to the end of the string; it is the last line, so
  // nothing else is lost.
  noLimit.erase(noLimit.find("a=max-message-size"));
  // Each pass erases only the '\r' of the first remaining CRLF, so after the loop every line ends
  // in a bare LF.
  for (std::size_t at; (at = noLimit.find("\r\n")) != std::string::npos;) noLimit.erase(at, 1);
  EXPECT_EQ(parseSessionDescription(noLimit).maxMessageSize, 65536u);
}

TEST(RtcSdp, RejectsMalformedDescriptions) {
  auto without = [](const std::string& line) {
    std::string s = CHROMIUM_OFFER;
    auto at = s.find(line);
    // Removes the whole line including its CRLF: the count is the line end plus 2 minus the start.
    // The searched line must exist, or find returns npos.
    return s.erase(at, s.find("\r\n", at) + 2 - at);
  };
  auto replaced = [](const std::string& from, const std::string& to) {
    std::string s = CHROMIUM_OFFER;
    return s.replace(s.find(from), from.size(), to);
  };
  struct Case {
    const char* name;
    std::string sdp;
  };
  // Each case breaks one rule: a missing mandatory line, a non-data section, a 31-group or non-hex
  // fingerprint, an unknown setup role, a port above 65535, a non-numeric size, a space in the
  // ufrag, a line without the x= form, or an unknown candidate type.
  for (const Case& c : {
           Case{"empty", ""},
           Case{"no version", without("v=0")},
           Case{"no ufrag", without("a=ice-ufrag")},
           Case{"no pwd", without("a=ice-pwd")},
           Case{"no fingerprint", without("a=fingerprint")},
           Case{"no application section", without("m=application")},
           Case{"audio only", replaced("m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
                                       "m=audio 9 UDP/TLS/RTP/SAVPF 111")},
           Case{"short fingerprint", replaced(":b4:e6\r\n", "\r\n")},
           Case{"fingerprint not hex", replaced("5b:0f", "zz:0f")},
           Case{"bad setup", replaced("a=setup:actpass", "a=setup:sideways")},
           Case{"sctp-port out of range", replaced("a=sctp-port:5000", "a=sctp-port:70000")},
           Case{"max-message-size not a number", replaced("262144", "lots")},
           Case{"ufrag with spaces", replaced("a=ice-ufrag:Zx4q", "a=ice-ufrag:Z x")},
           Case{"malformed line", replaced("s=-", "garbage")},
           Case{"bad candidate", replaced("typ host", "typ nonsense")},
       }) {
    // Names the case in the failure output, since all cases share one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_THROW(parseSessionDescription(c.sdp), SdpError);
  }
}

TEST(RtcCandidate, ParsesOurAndBrowserForms) {
  struct Case {
    const char* line;
    const char* address;
    std::uint16_t port;
    const char* type;
    const char* transport;
  };
  for (const Case& c : {
           // The forms covered are lowercase udp, an "a=" prefix with uppercase UDP, srflx with
           // raddr/rport and trailing extensions, IPv6, an mDNS .local host name, and TCP with
           // tcptype. The expected transport is lowercase even when the line says "UDP".
           Case{"candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host", "127.0.0.1", 50000, "host",
                "udp"},
           Case{"a=candidate:2 1 UDP 2015363327 10.77.0.1 41234 typ host", "10.77.0.1", 41234,
                "host", "udp"},
           Case{"candidate:842163049 1 udp 1677729535 198.51.100.7 61021 typ srflx raddr "
                "10.77.0.2 rport 61021 generation 0 ufrag Zx4q network-cost 999",
                "198.51.100.7", 61021, "srflx", "udp"},
           Case{"candidate:3 1 udp 2122262783 2001:db8::5 52000 typ host generation 0 network-id 2",
                "2001:db8::5", 52000, "host", "udp"},
           Case{"candidate:4 1 udp 2113937151 6f1e0d2c-1b2a-4c3d-9e8f-0a1b2c3d4e5f.local 54400 "
                "typ host generation 0",
                "6f1e0d2c-1b2a-4c3d-9e8f-0a1b2c3d4e5f.local", 54400, "host", "udp"},
           Case{"candidate:5 1 tcp 1518280447 10.77.0.2 9 typ host tcptype active", "10.77.0.2", 9,
                "host", "tcp"},
       }) {
    SCOPED_TRACE(c.line);
    CandidateLine parsed = parseCandidateLine(c.line);
    EXPECT_EQ(parsed.address, c.address);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.type, c.type);
    EXPECT_EQ(parsed.transport, c.transport);
    // What we write reads back the same.
    CandidateLine again = parseCandidateLine(writeCandidateLine(parsed));
    EXPECT_EQ(again.address, parsed.address);
    EXPECT_EQ(again.priority, parsed.priority);
    EXPECT_EQ(again.relatedAddress, parsed.relatedAddress);
  }
  // Surrounding whitespace and the "a=" prefix are both accepted.
  EXPECT_TRUE(isEndOfCandidates(" end-of-candidates "));
  EXPECT_TRUE(isEndOfCandidates("a=end-of-candidates"));
  EXPECT_FALSE(isEndOfCandidates("candidate:1 1 udp 1 1.2.3.4 5 typ host"));
}

TEST(RtcCandidate, RejectsMalformedLines) {
  // Rejected forms are missing the "candidate:" prefix or body, missing "typ", an sctp transport,
  // component 0, a priority beyond 32 bits, port 65536 or -1, an unknown type, a raddr without a
  // value, a non-numeric rport, a ';' in the address and an '@' in the foundation.
  for (const char* line : {
           "",
           "candidate:",
           "1 1 udp 2130706431 127.0.0.1 50000 typ host",
           "candidate:1 1 udp 2130706431 127.0.0.1 50000 host",
           "candidate:1 1 sctp 2130706431 127.0.0.1 50000 typ host",
           "candidate:1 0 udp 2130706431 127.0.0.1 50000 typ host",
           "candidate:1 1 udp 99999999999 127.0.0.1 50000 typ host",
           "candidate:1 1 udp 2130706431 127.0.0.1 65536 typ host",
           "candidate:1 1 udp 2130706431 127.0.0.1 -1 typ host",
           "candidate:1 1 udp 2130706431 127.0.0.1 50000 typ relayish",
           "candidate:1 1 udp 2130706431 127.0.0.1 50000 typ srflx raddr",
           "candidate:1 1 udp 2130706431 127.0.0.1 50000 typ srflx raddr 1.2.3.4 rport x",
           "candidate:1 1 udp 2130706431 127.0.0.1;rm 50000 typ host",
           "candidate:f@o 1 udp 2130706431 127.0.0.1 50000 typ host",
       }) {
    SCOPED_TRACE(line);
    EXPECT_THROW(parseCandidateLine(line), SdpError);
  }
}

// Random edits of valid inputs: every result either parses or throws SdpError, nothing else.
TEST(RtcParsers, RandomInputNeverEscapesAsAnythingButSdpError) {
  // The fixed seed makes the edit sequence the same on every run, so a failing input reproduces.
  std::mt19937 random(20261215);
  const std::string seeds[] = {
      CHROMIUM_OFFER,
      "candidate:842163049 1 udp 1677729535 198.51.100.7 61021 typ srflx raddr 10.77.0.2 rport "
      "61021 generation 0 ufrag Zx4q network-cost 999",
  };
  // Characters that matter in SDP and candidate syntax, so the inserts tend to produce near-valid
  // tokens.
  const std::string alphabet = "0123456789:. \r\nabcdefxyz=-/+[]";
  for (int round = 0; round < 4000; ++round) {
    for (const auto& seed : seeds) {
      std::string s = seed;
      // Between 1 and 8 edits per mutated string.
      int edits = 1 + static_cast<int>(random() % 8);
      // The !s.empty() check keeps random() % s.size() from dividing by zero after erases consume
      // the whole string.
      for (int e = 0; e < edits && !s.empty(); ++e) {
        std::size_t at = random() % s.size();
        switch (random() % 4) {
          case 0:
            // Any byte, including NUL and non-ASCII values.
            s[at] = static_cast<char>(random() % 256);
            break;
          case 1:
            // std::string::erase clamps a count that runs past the end, so erasing near the tail
            // is fine.
            s.erase(at, 1 + random() % 12);
            break;
          case 2:
            s.insert(at, 1, alphabet[random() % alphabet.size()]);
            break;
          default:
            // Copies up to 39 characters from elsewhere in s itself, which duplicates fragments
            // such as attribute names or CRLFs.
            s.insert(at, s.substr(random() % s.size(), random() % 40));
        }
      }
      // Both parsers see every mutated string; any exception other than SdpError propagates and
      // fails the test.
      try {
        parseSessionDescription(s);
      } catch (const SdpError&) {
      }
      try {
        parseCandidateLine(s);
      } catch (const SdpError&) {
      }
    }
  }
}

TEST(RtcStun, ParsesServerUrls) {
  struct Case {
    const char* url;
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  };
  for (const Case& c : {
           // A missing port defaults to 3478 and IPv6 brackets are stripped. The turn scheme, an
           // empty host, an empty port, a port above 65535 and an unclosed bracket all yield
           // nullopt.
           Case{"stun:stun.example.org:19302", std::make_pair("stun.example.org", 19302)},
           Case{"stun:stun.example.org", std::make_pair("stun.example.org", 3478)},
           Case{"stun:[2001:db8::1]:3478", std::make_pair("2001:db8::1", 3478)},
           Case{"stun:192.0.2.1:80", std::make_pair("192.0.2.1", 80)},
           Case{"turn:turn.example.org:3478", std::nullopt},
           Case{"stun:", std::nullopt},
           Case{"stun:host:", std::nullopt},
           Case{"stun:host:99999", std::nullopt},
           Case{"stun:[2001:db8::1", std::nullopt},
       }) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parseStunUrl(c.url), c.expected);
  }
}

TEST(RtcStun, FirstUsableServerIsChosen) {
  Configuration config;
  // Literal addresses need no name resolution (this test must not query any resolver).
  config.iceServers = {"turn:198.51.100.1", "stun:[2001:db8::1", "stun:192.0.2.7:3478",
                       "stun:192.0.2.8:19302"};
  auto server = resolveStunServer(config);
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->address, "192.0.2.7");
  EXPECT_EQ(server->port, 3478);
  // With no stun entry at all, no server is chosen.
  config.iceServers = {"turn:198.51.100.1"};
  EXPECT_FALSE(resolveStunServer(config).has_value());
}

}  // namespace
}  // namespace qbm::rtc
