#pragma once
// What the tunnel runner hands to its tunnel thread: something that can report the public URL
// once the tunnel is up. The built-in protocol client and the external tunnel programs derive
// from it. Thread-safety: as documented by each implementation.

#include <optional>
#include <string>

namespace qbm::tunnel {

class TunnelClient {
 public:
  virtual ~TunnelClient() = default;
  // "https://<public host>/" once the tunnel is up; nothing before.
  virtual std::optional<std::string> getTunnelURL() const = 0;
};

}  // namespace qbm::tunnel
