#include "kernel/Logging.h"

#include <mutex>

namespace qbm::kernel {

Logger getLogger(const std::string& name, const std::string& /*version*/, bool /*reinitialize*/) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name);
  logger->set_level(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace qbm::kernel
