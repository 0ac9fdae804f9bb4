/*
 * Holds the process-wide handle to the one global store and the shared import step. GetStore and
 * SetGlobalStore both take gGlobalMutex, so the default database is opened at most once per handle
 * and swaps are atomic. Import only decodes the text and passes it on to the implementation's
 * ImportContents.
 */
#include "platform/configstore/config_store.h"

#include <mutex>

#include "platform/configstore/sqlite_store.h"
#include "platform/util/paths.h"

namespace OrnaConfigStore {

const std::string sGlobalNamespace = "global";

namespace {

std::mutex gGlobalMutex;
std::shared_ptr<ConfigStore> gGlobalStore;  // guarded by gGlobalMutex

}  // namespace

std::shared_ptr<ConfigStore> ConfigStore::GetStore(const std::string& ns) {
  if (ns != sGlobalNamespace) throw ConfigStoreException("unknown store namespace '" + ns + "'");
  std::lock_guard<std::mutex> lock(gGlobalMutex);
  // A failed Open throws before the assignment, so the handle stays null and the next call tries
  // again.
  if (!gGlobalStore) gGlobalStore = SqliteConfigStore::Open(DefaultStorePath());
  return gGlobalStore;
}

void ConfigStore::SetGlobalStore(std::shared_ptr<ConfigStore> store) {
  std::lock_guard<std::mutex> lock(gGlobalMutex);
  gGlobalStore = std::move(store);
}

bool ConfigStore::Import(const std::string& text, std::vector<ErrorInfo>& errors) {
  Codec::ExportContents contents;
  std::string error;
  if (!Codec::DecodeExport(text, contents, error)) {
    errors.push_back({std::move(error)});
    return false;
  }
  return ImportContents(std::move(contents), errors);
}

std::string DefaultStorePath() { return Groundwork::RootPath("/var/lib/zyrd/configstore.db"); }

}  // namespace OrnaConfigStore
