#pragma once
// SDP for a data-channel-only session (RFC 8841, 8839) and ICE candidate lines (RFC 8839 5.1):
// parsing of what peers send us, writing of what we send. Pure functions, no state.
//
// Thread-safety: everything here is reentrant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbm::rtc {

enum class DtlsSetup { ActPass, Active, Passive };

// One parsed "candidate:" line. Only the fields we use are kept.
struct CandidateLine {
  std::string foundation;
  std::uint32_t component = 1;
  std::string transport;  // lower case: "udp" or "tcp"
  std::uint32_t priority = 0;
  std::string address;  // an IP literal or a host name (e.g. an mDNS ".local" name)
  std::uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx" or "relay"
  std::optional<std::string> relatedAddress;
  std::optional<std::uint16_t> relatedPort;
};

// Parses "candidate:..." with or without a leading "a=", in our form and in the browsers' forms
// (trailing "generation", "ufrag", "network-id", "network-cost" and unknown extension pairs).
// Throws SdpError on a malformed line.
CandidateLine parseCandidateLine(std::string_view line);

// "candidate:<foundation> <component> udp <priority> <address> <port> typ <type>[ raddr .. rport
// ..]"
std::string writeCandidateLine(const CandidateLine& candidate);

// True for "end-of-candidates" (optionally with "a="), surrounding blanks ignored.
bool isEndOfCandidates(std::string_view line);

// What we read from (or write into) a session description.
struct SessionDescription {
  std::string iceUfrag;
  std::string icePwd;
  std::string fingerprint;  // SHA-256, upper-case hex pairs joined by ':'
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid = "0";
  std::uint16_t sctpPort = 5000;
  // a=max-message-size; absent means 65536 (RFC 8841 6), 0 means "no limit".
  std::uint64_t maxMessageSize = 65536;
  std::vector<CandidateLine> candidates;  // candidates carried inside the description
  bool endOfCandidates = false;
};

// Parses an offer or answer. Requires exactly the parts we need: an "m=application" section over
// UDP/DTLS/SCTP, ICE credentials and a sha-256 fingerprint (session or media level).
// Throws SdpError on anything malformed or missing.
SessionDescription parseSessionDescription(std::string_view sdp);

// Writes a complete description with CRLF line endings. `sessionId` is the o= line's id.
std::string writeSessionDescription(const SessionDescription& description, std::uint64_t sessionId);

// "sha-256" fingerprint normalisation: upper-case hex pairs separated by ':' (32 pairs).
// Throws SdpError when the text is not such a fingerprint.
std::string normaliseFingerprint(std::string_view text);

}  // namespace qbm::rtc
