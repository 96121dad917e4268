#pragma once
// The uploads that can be continued, as the desktop's resume offer needs them. The upload
// add-on implements it over its resume states; the desktop only reads it.
//
// Thread-safety: called on the window's thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qbm::addons::gui {

struct ResumableUpload {
  std::string path;       // the item as it was shared
  std::string name;       // its file name, for display
  std::uint64_t size = 0;
  std::uint64_t completedChunks = 0;
  std::uint64_t totalChunks = 0;
  std::string retention;  // the retention label the upload was started with

  // 0..100, one decimal's worth of precision is up to the caller.
  double percentage() const {
    return totalChunks == 0 ? 0.0 : static_cast<double>(completedChunks) * 100.0 /
                                         static_cast<double>(totalChunks);
  }
};

class ResumableUploads {
 public:
  virtual ~ResumableUploads() = default;
  // Every upload whose state loads and whose item is unchanged.
  virtual std::vector<ResumableUpload> list() = 0;
  // The upload of `path` that can continue with `retention`, if any. Failures answer nothing.
  virtual std::optional<ResumableUpload> find(const std::string& path,
                                              const std::string& retention) = 0;
};

}  // namespace qbm::addons::gui
