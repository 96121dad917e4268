/*
 * Wires the Tunnels add-on into the kernel. Registration gives the add-ons manager a module with
 * two steps. Its initialize step publishes one provider factory under two object names. Its load
 * step builds a single provider, which reads or creates tunnels.json at that moment, and
 * subscribes it to the share-options and argument-store events. Both observer lambdas capture the
 * same shared pointer, which keeps the provider alive as long as either subscription holds it.
 */
#include "addons/tunnels/TunnelsAddon.h"

#include <memory>

#include "addons/tunnels/TunnelRunnerProvider.h"
#include "kernel/AddonsManager.h"
#include "kernel/ClassRegistry.h"
#include "kernel/QBMEvent.h"

namespace qbm::addons::tunnels {
namespace {

// Identities of the two observers, so a second load subscribes nothing twice.
constexpr char REGISTER_OBSERVER = 0;
constexpr char STORE_OBSERVER = 0;

void initialize() {
  // The same callable is registered under both names, so either name creates an identical provider
  // for the given path, or for the default path when none is given.
  const CreateTunnelRunnerProvider create = [](std::optional<std::filesystem::path> path) {
    return createTunnelRunnerProvider(std::move(path));
  };
  kernel::registerObject("addons.Tunnels.TunnelRunnerProvider", create);
  kernel::registerObject("addons.Tunnels.createTunnelRunnerProvider", create);
}

}  // namespace

void load() {
  std::shared_ptr<const TunnelRunnerProvider> provider = createTunnelRunnerProvider();
  kernel::QBMEvent::cliArgumentsShareOptionsRegister.subscribe(
      kernel::Observer(&REGISTER_OBSERVER, [provider](const kernel::EventArgs& args) {
        provider->registerCLIArguments(*args.get<CLI::App*>("parser"));
      }));
  kernel::QBMEvent::cliArgumentsStore.subscribe(
      kernel::Observer(&STORE_OBSERVER, [provider](const kernel::EventArgs& args) {
        provider->handlePreferredTunnelSetting(*args.get<cli::Arguments*>("args"));
      }));
}

void registerAddon() {
  kernel::registerAddonModule(kernel::AddonModule{ADDON_NAME, initialize, {}, load});
}

}  // namespace qbm::addons::tunnels
