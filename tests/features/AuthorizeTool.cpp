// Drives AuthenticationManager::authorize from the credential file of a storage directory, for
// test_account_login.py: prints {"authorized", "keyFetches", "requests"} as one JSON line. The API
// handler counts what it sends, so the test can tell how often the service key was fetched.
#include <iostream>

#include "addons/api/DefaultAPIHandler.h"
#include "addons/api/ServiceSettings.h"
#include "addons/features/AuthenticationManager.h"
#include "addons/features/CredentialStore.h"
#include "addons/features/Device.h"

namespace {

using namespace qbm;

// Counts each request that goes through the default handler, then forwards it unchanged, so
// authorization runs as usual while the test can read the totals.
class CountingHandler : public addons::api::DefaultAPIHandler {
 public:
  using DefaultAPIHandler::DefaultAPIHandler;
  nlohmann::json handle(std::string_view method, const std::string& endpoint,
                        const settings::RequestOptions& options, net::HttpClient* session) override {
    ++requests;
    // Only a request to exactly `server/key` counts as a fetch of the service key; every request,
    // including that one, adds to requests.
    if (endpoint == "server/key") ++keyFetches;
    return DefaultAPIHandler::handle(method, endpoint, options, session);
  }
  int requests = 0;
  int keyFetches = 0;
};

}  // namespace

int main(int argc, char** argv) {
  // Exits 2 on wrong usage, 1 when the credentials are missing, cannot be loaded or are not
  // authorized, and 0 only when authorized.
  if (argc != 2) {
    std::cerr << "usage: qbm-authorize STORAGE_DIR\n";
    return 2;
  }
  const std::filesystem::path storage = argv[1];
  addons::api::applyServiceSettings();
  auto crypto = std::make_shared<const e2ee::CryptoInterface>();
  addons::features::CredentialStore store(crypto, storage);
  // The info comes from the file's unencrypted members, which gives the e-mail that loading then
  // needs.
  const auto info = store.getCredentialInfo();
  if (!info) {
    std::cerr << "no credential file\n";
    return 1;
  }
  const std::string email = (*info)["email"];
  // The device id is derived again from this machine and the storage directory. It must match the
  // id used when the file was saved, or decryption fails.
  const std::string deviceId = addons::features::Device::generateId(storage);
  const auto record = store.loadCredentials(deviceId, email);
  if (!record) {
    std::cerr << "credentials do not load\n";
    return 1;
  }
  addons::features::AuthenticationFields fields;
  fields.storageDir = storage;
  fields.deviceId = deviceId;
  fields.email = email;
  // These four values come from the decrypted record; serverPublicKey is the service key stored
  // when the credentials were saved.
  fields.serverPublicKey = (*record)["serverPublicKey"].get<std::string>();
  fields.privateKey = (*record)["clientPrivateKey"].get<std::string>();
  fields.publicKey = (*record)["clientPublicKey"].get<std::string>();
  fields.serialNumber = (*record)["serialNumber"].get<std::string>();
  // The handler is shared with the manager, and this pointer is kept so the counts can be read
  // once authorization is over.
  auto handler = std::make_shared<CountingHandler>();
  addons::features::AuthenticationPorts ports;
  ports.apiHandler = handler;
  addons::features::AuthenticationManager manager(fields, ports);
  bool authorized = false;
  // An exception from authorize is reported on stderr and counts as not authorized, so the JSON
  // line is printed either way.
  try {
    authorized = manager.authorize(email);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
  }
  // The line also carries the manager's serverTime alongside the three counts.
  std::cout << nlohmann::json{{"authorized", authorized},
                              {"keyFetches", handler->keyFetches},
                              {"requests", handler->requests},
                              {"serverTime", manager.serverTime()}}
                   .dump()
            << std::endl;
  return authorized ? 0 : 1;
}
