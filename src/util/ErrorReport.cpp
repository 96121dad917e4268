#include "util/ErrorReport.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "kernel/Environment.h"
#include "settings/Constants.h"
#include "util/Console.h"

namespace qbm::util {
namespace {

// The quoted debugging form of a text, as the log shows an argument.
std::string quoted(std::string_view text) { return fmt::format("'{}'", text); }

void printReport(const kernel::Logger& logger, std::string_view message,
                 const std::optional<std::string>& action, std::string_view errorPrefix) {
  if (!message.empty() && !errorPrefix.empty()) {
    flushPrint(fmt::format("{}: {}", errorPrefix, message));
  } else if (!message.empty()) {
    flushPrint(message);
  } else {
    logger->error("Incorrect argument: errorPrefix={} e={}", quoted(errorPrefix), quoted(message));
  }
  flushPrint(action ? *action : std::string("Please try again or try later."));
  flushPrint(fmt::format("\nIf you still get the same problem, please contact us at {}.",
                         settings::SUPPORT_URL()));
  flushPrint("We will fix the problem as soon as possible.\n");
}

std::string typeName(const std::exception& error) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(error).name());
}

}  // namespace

void sendException(const kernel::Logger& logger, std::string_view message,
                   std::optional<std::string> action, std::string_view errorPrefix) {
  printReport(logger, message, action, errorPrefix);
  logger->error("{}", message);
}

void sendException(const kernel::Logger& logger, const std::exception& error,
                   std::optional<std::string> action, std::string_view errorPrefix) {
  printReport(logger, error.what(), action, errorPrefix);
  // No stack trace is available for a C++ exception; its dynamic type stands in for it.
  logger->error("{} ({})", error.what(), typeName(error));
  if (!kernel::envOr("RAISE_EXCEPTION", false)) return;
  // Only the exception being handled can be thrown again, and only when it is `error` itself.
  const auto current = std::current_exception();
  if (!current) return;
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& handled) {
    if (&handled == &error) throw;
  } catch (...) {
  }
}

}  // namespace qbm::util
