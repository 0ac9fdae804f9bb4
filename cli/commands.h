// Shared pieces of zyrctl's commands: the global options, the call to the
// daemon with the admin token, and printing results.
#pragma once

#include <CLI/CLI.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/rpc_client.h"

namespace Zyrctl {

// Where the daemon reads its API metadata, under the root (the same path as
// kMetadataPath in api/provider.h).
inline constexpr const char* kMetadataPath = "/usr/lib/tarsel/lumo/zyr_lumo_metadata.json";
inline constexpr const char* kAdminTokenPath = "/var/lib/zyrd/admin.token";

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// `status` only: every call answered, and some provider is in WARNING (and
// none in ERROR), or some provider is in ERROR.
inline constexpr int kExitWarning = 3;
inline constexpr int kExitError = 4;

struct Globals {
  std::string root;  // files of the daemon are looked up under it
  uint16_t port = 7888;
  int timeout_seconds = 120;
  bool json = false;          // machine-readable output
  bool show_secrets = false;  // print private keys, credentials, data keys
};

// `absolute` under the root.
std::string UnderRoot(const Globals& g, std::string_view absolute);

// A client holding the host admin token, or null after printing why the
// token cannot be read.
std::unique_ptr<RpcClient> AdminClient(const Globals& g);

// Calls `method`; on failure prints the error line and returns null.
std::optional<boost::json::value> CallOrReport(RpcClient& client, const std::string& method,
                                               const boost::json::value& params);

// Prints `value` as indented JSON on standard output.
void PrintJson(const boost::json::value& value);

// The commands generated from the metadata file's cli section, under `app`;
// each sets `run` to what it does when chosen.
void AddGeneratedCommands(CLI::App& app, Globals& g, std::function<int()>& run);

// status, provider ..., key test.
void AddCuratedCommands(CLI::App& app, Globals& g, std::function<int()>& run);

// trust ..., cert ..., config ....
void AddMaterialCommands(CLI::App& app, Globals& g, std::function<int()>& run);

}  // namespace Zyrctl
