#include "app/SharePreparation.h"

#include <chrono>
#include <stop_token>
#include <utility>

#include "app/TestHooks.h"
#include "kernel/Shutdown.h"
#include "reader/SourceReader.h"

namespace qbm::app {

SharePreparation::SharePreparation(std::filesystem::path path) {
  std::packaged_task<std::uint64_t(std::stop_token)> task(
      [path = std::move(path)](std::stop_token stop) {
        const std::uint64_t size = reader::prepareForSharing(path, std::nullopt, std::move(stop));
        runSlowScanTestHook();
        return size;
      });
  result_ = task.get_future();
  thread_ = std::jthread(std::move(task));
}

SharePreparation::~SharePreparation() = default;  // the jthread asks its walk to stop and joins

std::uint64_t SharePreparation::wait() {
  // The future has no way to wake on Ctrl+C: a short poll keeps both answers prompt.
  while (result_.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    kernel::Shutdown::throwIfRequested();
  }
  return result_.get();
}

}  // namespace qbm::app
