// Runs one request through an API handler, or one signing step, as a JSON command given as the
// only argument, and prints the outcome as one JSON line. Used by test_api_client.py.
//
//   {"handler": "default"|"device"|"upload", "method": "get"|"post"|"put", "endpoint": ...,
//    "baseUrl", "ns", "params", "json", "data", "dataSize", "form", "files", "headers", "csrf",
//    "connectTimeoutMs", "readTimeoutMs", "device": {...}, "upload": {...}, "repeat"}
//   {"mode": "sign", "method", "endpoint", "ns", "json" | "data", "timestamp", "device": {...}}
//   {"mode": "hash", "bodies": [...]}

#include <chrono>
#include <iostream>
#include <memory>

#include "addons/api/DefaultAPIHandler.h"
#include "addons/api/DeviceAPIHandler.h"
#include "addons/api/RequestSigning.h"
#include "addons/api/UploadAPIHandler.h"
#include "e2ee/CryptoInterface.h"
#include "kernel/Errors.h"
#include "settings/APIError.h"

namespace api = qbm::addons::api;
using nlohmann::ordered_json;

namespace {

// Builds request options from the command; "ns" defaults to "api", and absent form, headers and
// files give empty ones, so only the keys present change a request.
qbm::settings::RequestOptions requestOptions(const ordered_json& command) {
  qbm::settings::RequestOptions options;
  options.ns = command.value("ns", std::string("api"));
  if (command.contains("params")) options.params = nlohmann::json(command["params"]);
  if (command.contains("json")) options.json = command["json"];
  if (command.contains("data")) options.data = command["data"].get<std::string>();
  // "dataSize" is read after "data", so when both appear the filler of that many 'x' bytes wins; a
  // large body thus needs no large command.
  if (command.contains("dataSize"))
    options.data = std::string(command["dataSize"].get<std::size_t>(), 'x');
  const auto form = command.value("form", ordered_json::object());
  const auto headers = command.value("headers", ordered_json::object());
  const auto files = command.value("files", ordered_json::array());
  for (const auto& [name, value] : form.items()) {
    // Form and header values must be JSON strings; any other kind makes get throw, which main
    // reports as an "other" error.
    options.form[name] = value.get<std::string>();
  }
  for (const auto& [name, value] : headers.items()) {
    options.headers[name] = value.get<std::string>();
  }
  for (const auto& file : files) {
    options.files.push_back({file["field"], file["name"], file.value("type", ""), file["content"]});
  }
  options.csrf = command.value("csrf", false);
  // Time-outs are set only when given, leaving the handler's own defaults otherwise.
  if (command.contains("connectTimeoutMs")) {
    options.connectTimeout = std::chrono::milliseconds(command["connectTimeoutMs"].get<int>());
  }
  if (command.contains("readTimeoutMs")) {
    options.readTimeout = std::chrono::milliseconds(command["readTimeoutMs"].get<int>());
  }
  return options;
}

// A missing "device" object throws from at; missing credential fields become empty strings, which
// the handler's constructor refuses with an APIError.
std::unique_ptr<api::DeviceAPIHandler> deviceHandler(const ordered_json& command) {
  const auto& device = command.at("device");
  return std::make_unique<api::DeviceAPIHandler>(
      command.value("baseUrl", std::string()), device.value("sessionToken", std::string()),
      device.value("deviceId", std::string()), device.value("privateKey", std::string()),
      std::make_shared<const qbm::e2ee::CryptoInterface>(), nlohmann::json(device["serverTime"]));
}

// Any handler name other than "device" or "upload" gives the default handler.
std::unique_ptr<api::DefaultAPIHandler> handlerFor(const ordered_json& command) {
  const std::string type = command.value("handler", std::string("default"));
  if (type == "device") return deviceHandler(command);
  if (type == "upload") {
    const auto upload = command.value("upload", ordered_json::object());
    std::optional<std::uint64_t> chunkSize;
    // Without "stallTimeoutMs" the upload handler computes its stall time-out from the chunk size.
    std::optional<std::chrono::milliseconds> stall;
    if (upload.contains("chunkSize")) chunkSize = upload["chunkSize"].get<std::uint64_t>();
    if (upload.contains("stallTimeoutMs")) {
      stall = std::chrono::milliseconds(upload["stallTimeoutMs"].get<int>());
    }
    return std::make_unique<api::UploadAPIHandler>(chunkSize, stall,
                                                   command.value("baseUrl", std::string()));
  }
  return std::make_unique<api::DefaultAPIHandler>(command.value("baseUrl", std::string()));
}

ordered_json run(const ordered_json& command) {
  const std::string mode = command.value("mode", std::string("request"));
  // Hash mode returns early, before any options are built, so its command needs only "bodies".
  if (mode == "hash") {
    ordered_json hashes = ordered_json::array();
    for (const auto& body : command["bodies"])
      hashes.push_back(api::bodyHash(body.get<std::string>()));
    return {{"hashes", hashes}};
  }
  const auto options = requestOptions(command);
  const std::string method = command.value("method", std::string("get"));
  const std::string endpoint = command.value("endpoint", std::string());
  // Sign mode never sends: it returns the headers for the command's timestamp and the body text
  // those headers sign, both from the same options.
  if (mode == "sign") {
    const auto headers =
        deviceHandler(command)->signedHeaders(method, endpoint, options, command["timestamp"]);
    return {{"headers", headers}, {"bodyText", api::signedBodyText(method, options)}};
  }
  auto handler = handlerFor(command);
  const auto send = [&] {
    if (method == "get") return handler->get(endpoint, options);
    if (method == "post") return handler->post(endpoint, options);
    // Any method other than get or post is sent as put.
    return handler->put(endpoint, options);
  };
  // "repeat": N sends the request N times through one handler (the benchmark's loop); the last
  // reply is printed.
  const auto repeat = command.value("repeat", 1U);
  nlohmann::json reply;
  // A repeat of 0 sends nothing and prints a null reply.
  for (unsigned i = 0; i < repeat; ++i) reply = send();
  return {{"reply", reply}};
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 is used only for a wrong argument count.
  if (argc != 2) {
    std::cerr << "usage: qbm-api-client COMMAND_JSON\n";
    return 2;
  }
  // The time is taken before parsing, so elapsedMs covers parsing, handler set-up and every
  // repeat.
  const auto start = std::chrono::steady_clock::now();
  ordered_json out;
  try {
    out = run(ordered_json::parse(argv[1]));
    out["ok"] = true;
  } catch (const qbm::settings::UnauthenticatedError& e) {
    out = {{"ok", false},
           {"error", "UnauthenticatedError"},
           {"message", e.what()},
           {"status", e.statusCode().value_or(0)},
           {"response", e.response().value_or(nullptr)}};
  } catch (const qbm::settings::UnauthorizedError& e) {
    out = {{"ok", false},
           {"error", "UnauthorizedError"},
           {"message", e.what()},
           {"status", e.statusCode().value_or(0)},
           {"response", e.response().value_or(nullptr)}};
  } catch (const qbm::settings::APIError& e) {
    out = {{"ok", false}, {"error", "APIError"}, {"message", e.what()}};
  } catch (const api::ServiceStatusError& e) {
    out = {{"ok", false},
           {"error", "HttpStatusError"},
           {"message", e.what()},
           {"status", e.status()},
           {"body", e.body()}};
  } catch (const qbm::ServerReturnError& e) {
    out = {{"ok", false}, {"error", "ServerReturnError"}, {"message", e.what()}};
  } catch (const qbm::ConnectionError& e) {
    out = {{"ok", false}, {"error", "ConnectionError"}, {"message", e.what()}};
  } catch (const std::exception& e) {
    out = {{"ok", false}, {"error", "other"}, {"message", e.what()}};
  }
  out["elapsedMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count();
  std::cout << out.dump() << std::endl;
  // The exit status is 0 whatever happened; success or failure is read from "ok" in the printed
  // line.
  return 0;
}
