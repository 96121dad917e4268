/*
 * Converts ICE candidates to and from the JSON objects carried by the signalling routes, including
 * the end-of-candidates marker.
 */
#include "webrtc/CandidateJson.h"

#include <utility>

namespace qbm::webrtc {

nlohmann::json candidateJson(const rtc::IceCandidate& candidate) {
  return {{"candidate", candidate.candidate},
          {"sdpMid", candidate.sdpMid},
          {"sdpMLineIndex", candidate.sdpMLineIndex}};
}

nlohmann::json endOfCandidatesJson() { return {{"candidate", END_OF_CANDIDATES}}; }

// The line comes from the caller, not from body's "candidate" field. A body that is not an object
// yields a candidate with only the line.
rtc::IceCandidate candidateFromJson(const nlohmann::json& body, std::string line) {
  rtc::IceCandidate candidate;
  candidate.candidate = std::move(line);
  if (!body.is_object()) return candidate;
  if (auto mid = body.find("sdpMid"); mid != body.end() && mid->is_string()) {
    candidate.sdpMid = mid->get<std::string>();
  }
  if (auto index = body.find("sdpMLineIndex"); index != body.end() && index->is_number_integer()) {
    candidate.sdpMLineIndex = index->get<int>();
  }
  return candidate;
}

}  // namespace qbm::webrtc
