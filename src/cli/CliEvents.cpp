/*
 * Each trigger wraps its inputs as pointers in EventArgs and fires the matching QBMEvent
 * synchronously. Because the arguments are pointers, observers act directly on the caller's
 * parser, registry or record.
 */
#include "cli/CliEvents.h"

#include "kernel/QBMEvent.h"

namespace qbm::cli {

using kernel::ArgPolicy;
using kernel::EventArgs;
using kernel::QBMEvent;

void triggerGlobalOptionsRegister(CLI::App& parser) {
  QBMEvent::cliArgumentsGlobalOptionsRegister.trigger(EventArgs{{"parser", &parser}});
}

void triggerCommandsRegister(CLI::App& parser, CommandRegistry& commandRegistry) {
  QBMEvent::cliArgumentsCommandsRegister.trigger(
      EventArgs{{"parser", &parser}, {"commandRegistry", &commandRegistry}});
}

void triggerShareOptionsRegister(CLI::App& parser) {
  QBMEvent::cliArgumentsShareOptionsRegister.trigger(EventArgs{{"parser", &parser}});
}

std::optional<int> triggerGlobalOptionsStore(Arguments& args) {
  // A fresh policy is made on every call, so an exit code set during one trigger never leaks into
  // a later one. An observer that sets no code leaves the answer empty.
  ArgPolicy policy;
  QBMEvent::cliArgumentsGlobalOptionsStore.trigger(
      EventArgs{{"args", &args}, {"argPolicy", &policy}});
  return policy.exitCode;
}

std::optional<int> triggerArgumentsStore(Arguments& args) {
  ArgPolicy policy;
  QBMEvent::cliArgumentsStore.trigger(EventArgs{{"args", &args}, {"argPolicy", &policy}});
  return policy.exitCode;
}

}  // namespace qbm::cli
