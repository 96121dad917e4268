#pragma once
// The ICE candidate as the signalling routes carry it, for both sides: the sender queues its
// local candidates in this form and reads the receiver's posts; the receiver posts its own and
// reads the sender's answers. {"candidate": line, "sdpMid": text, "sdpMLineIndex": integer}, and
// {"candidate": "end-of-candidates"} once gathering is done.
//
// Thread-safety: pure functions.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "rtc/Configuration.h"

namespace qbm::webrtc {

inline constexpr std::string_view END_OF_CANDIDATES = "end-of-candidates";

nlohmann::json candidateJson(const rtc::IceCandidate& candidate);
nlohmann::json endOfCandidatesJson();

// The candidate with the line `line` and the mid and index of `body`; a missing field, or one of
// another type, keeps its default.
rtc::IceCandidate candidateFromJson(const nlohmann::json& body, std::string line);

}  // namespace qbm::webrtc
