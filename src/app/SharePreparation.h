#pragma once
// The walk of an item about to be shared, on a thread of its own so that a large folder is
// scanned while the tunnel comes up; the share waits for it before it shows the link.
//
// Thread-safety: one owner thread calls wait() and destroys it; the walk runs on its own thread.

#include <cstdint>
#include <filesystem>
#include <future>
#include <thread>

namespace qbm::app {

class SharePreparation {
 public:
  // Starts reader::prepareForSharing on `path` (then the slow-scan test hook) at once.
  explicit SharePreparation(std::filesystem::path path);
  // A walk still running is asked to stop and joined.
  ~SharePreparation();
  SharePreparation(const SharePreparation&) = delete;
  SharePreparation& operator=(const SharePreparation&) = delete;

  // The item's size once the walk is done; rethrows the walk's error (an unreadable part of the
  // item: std::system_error). A Ctrl+C meanwhile throws qbm::UserInterrupt. Call it once.
  std::uint64_t wait();

 private:
  std::future<std::uint64_t> result_;
  std::jthread thread_;
};

}  // namespace qbm::app
