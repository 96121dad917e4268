#pragma once
// Choice of the local port of a share.
//
// Thread-safety: free of shared state.

#include <cstdint>
#include <optional>

namespace qbm::util {

// With a port: binds 127.0.0.1:port once to prove it is free and answers it; throws
// qbm::QbmError "Port {port} is already in use or not available" when binding fails.
// Without: answers a port the system assigned on all interfaces. The port is free at the moment
// of the test only; the caller binds it again right after.
std::uint16_t getAvailablePort(std::optional<std::uint16_t> port = std::nullopt);

}  // namespace qbm::util
