#pragma once
// The service's base address (`SERVER`) and the endorsement key, fixed once when the "API"
// add-on loads.
//
// Thread-safety: applyServiceSettings runs on the main thread during add-on loading; the getters
// may be called from any thread afterwards.

#include <optional>
#include <string>

namespace qbm::addons::api {

// Most endpoints live under this namespace ("{SERVER}/api/...").
inline constexpr const char* DEFAULT_NAMESPACE = "api";
// The public service, used when FILESHARE_TEST names no other.
inline constexpr const char* PUBLIC_SERVER = "https://quillbeam.net";
// The local development service that FILESHARE_TEST=True selects.
inline constexpr const char* DEVELOPMENT_SERVER = "http://127.0.0.1:8000";
// The built-in endorsement key: P-384 SubjectPublicKeyInfo DER, standard Base64.
inline constexpr const char* BUILTIN_ENDORSEMENT_PUBLIC_KEY =
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAElisIsMUoBHyt+zwPMxHypOyRMUCTh2b43mY+CJpM9uLp7p7jAYjsXzt6qmjg"
    "ArHLbUbka4lIwv6x5c+6X6NHg+JiWCinhgNui0Z6yHHJbYSeOnLsTuVTktusBcR6u8J4";

// SERVER for a value of FILESHARE_TEST: "True" = the development server, a value containing
// "://" as is (no slash added or removed), anything else (or nothing) = the public server.
std::string serverFor(const std::optional<std::string>& fileshareTest);

// Reads FILESHARE_TEST and QBM_ENDORSEMENT_PUBLIC_KEY, and points TUNNEL_TOKEN_SERVER_URL at
// SERVER unless the environment already sets it. Later calls read the environment again.
void applyServiceSettings();

// The values chosen by the last applyServiceSettings (the public server and the built-in key
// before the first).
std::string SERVER();
std::string ENDORSEMENT_PUBLIC_KEY();

}  // namespace qbm::addons::api
