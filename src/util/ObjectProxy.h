#pragma once
// A handle whose target is set later: captures the function to run before it exists.
//
// Thread-safety: none; the owner sets the target before others use the handle.

#include <memory>
#include <stdexcept>
#include <utility>

#include "kernel/Errors.h"

namespace qbm::util {

// Forwards member access, calls, comparison and truth to `proxied`. Use before a target is set
// fails with "Proxy has no proxied object yet". Borrows nothing: the target is shared.
template <typename T>
class ObjectProxy {
 public:
  ObjectProxy() = default;
  explicit ObjectProxy(std::shared_ptr<T> target) : proxied(std::move(target)) {}

  T* operator->() const { return &get(); }
  T& operator*() const { return get(); }

  template <typename... Args>
  decltype(auto) operator()(Args&&... args) const {
    return get()(std::forward<Args>(args)...);
  }

  // Truth of the target (a proxy without a target is false).
  explicit operator bool() const {
    if (!proxied) return false;
    if constexpr (std::is_constructible_v<bool, const T&>) {
      return static_cast<bool>(*proxied);
    } else {
      return true;
    }
  }

  friend bool operator==(const ObjectProxy& proxy, const T& other) { return proxy.get() == other; }

  T& get() const {
    if (!proxied) throw QbmError("Proxy has no proxied object yet");
    return *proxied;
  }

  std::shared_ptr<T> proxied;
};

}  // namespace qbm::util
