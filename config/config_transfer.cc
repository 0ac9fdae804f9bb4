/*
 * Moves the providers configuration in and out of the global store as one export text. Export
 * takes the store's text for the providers filter and only then computes its digest, so config and
 * digest are written together or not at all. Both import overloads go through RunImport, which
 * turns a refused import or a store exception into kStoreError. CheckImportScope vets decoded
 * contents before an import, and RestoreConfig sets the boot status of each stored provider
 * instance and then of the zyrd_config object.
 */
#include "config/config_transfer.h"

#include <vector>

#include "config/provider_config.h"
#include "config/store_access.h"
#include "platform/configstore/export_codec.h"
#include "platform/configstore/provider_rules.h"
#include "platform/ssl/ssl_utils.h"

namespace Zyrd::Config {

using namespace Internal;
using OrnaConfigStore::ConfigStoreException;
using OrnaConfigStore::ConfigStoreObjectId;

namespace {

constexpr const char* kZyrdConfigKey = "zyrd_config";

// Adapter matching DigestFunction; the result and hex are whatever SslUtils::ComputeHashHex gives
// for the SHA256 algorithm.
bool Sha256Hex(std::string_view text, std::string& hex) {
  return Kestrel::Common::SslUtils::ComputeHashHex(text, hex, "SHA256");
}

}  // namespace

int ExportConfig(std::string& config, std::string& digest) {
  return ExportConfig(config, digest, Sha256Hex);
}

int ExportConfig(std::string& config, std::string& digest, const DigestFunction& computeDigest) {
  std::string text;
  try {
    text = GlobalStore()->Export({ProvidersFilter()});
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Exception during export of config store: %s\n", e.what());
    return kStoreError;
  }
  std::string hex;
  // The digest is taken over the exact exported text, so a caller comparing digests compares the
  // same bytes it receives as config.
  if (!computeDigest(text, hex)) {
    Log_Level(2, "Hash computation failed while exporting\n");
    return kStoreError;
  }
  // The outputs are moved in only after both steps succeeded; on any failure config and digest
  // keep their earlier contents.
  config = std::move(text);
  digest = std::move(hex);
  return kStoreOk;
}

namespace {

// Runs one store import; its refusal or exception gives 2.
template <typename Import>
int RunImport(const Import& import) {
  std::vector<OrnaConfigStore::ErrorInfo> errors;
  try {
    // The store fills errors, but only the boolean result decides the status here.
    if (!import(errors)) {
      Log_Level(2, "Failed to import the given configuration\n");
      return kStoreError;
    }
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Exception during import of config store: %s\n", e.what());
    return kStoreError;
  }
  return kStoreOk;
}

}  // namespace

int ImportConfig(const std::string& config) {
  return RunImport([&](auto& errors) { return GlobalStore()->Import(config, errors); });
}

int ImportConfig(OrnaConfigStore::Codec::ExportContents contents) {
  // contents is moved into the store; the lambda runs once inside RunImport, so the moved-from
  // parameter is not read again.
  return RunImport(
      [&](auto& errors) { return GlobalStore()->ImportContents(std::move(contents), errors); });
}

bool CheckImportScope(const OrnaConfigStore::Codec::ExportContents& contents, std::string& reason) {
  const ConfigStoreObjectId providers(kProvidersKey, kGroup, kComponent);
  // The scopes include the id of every object of the text.
  for (const auto& scope : contents.scopes) {
    // A single scope outside the providers id rejects the whole contents before any record is
    // checked.
    if (!scope.SameScope(providers)) {
      reason = "it names " + scope.GetKey() + "/" + scope.GetGroup() + "/" + scope.GetComponent() +
               ", not only the providers";
      return false;
    }
  }
  // Only after every scope passed are the records checked against the provider rules, which set
  // reason when they fail.
  return OrnaConfigStore::ProviderRules::CheckProviderRecords(contents.objects, reason);
}

void RestoreConfig() {
  std::vector<OrnaConfigStore::ConfigStoreObjectPtr> instances;
  try {
    instances = GlobalStore()->GetDesiredUserConfigInstances(
        ConfigStoreObjectId(kProvidersKey, kGroup, kComponent), 0);
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Failed to restore configuration key %s: %s\n", kProvidersKey,
                             e.what());
  }
  for (const auto& instance : instances) {
    const ConfigStoreObjectId& id = instance->GetConfigStoreObjectId();
    Log_Level(5, "Restoring configuration key %s instance %s\n", kProvidersKey,
              id.GetInstanceId().c_str());
    try {
      // Each instance is tried separately, so one failure does not stop the others.
      GlobalStore()->SetBootStatus(id, true);
    } catch (const ConfigStoreException& e) {
      ZYRD_LOG_STORE_EXCEPTION(e, "Failed to restore configuration key %s instance %s: %s\n",
                               kProvidersKey, id.GetInstanceId().c_str(), e.what());
    }
  }
  Log_Level(5, "Restoring configuration key %s\n", kZyrdConfigKey);
  try {
    GlobalStore()->SetBootStatus(ConfigStoreObjectId(kZyrdConfigKey, kGroup, kComponent), true);
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Failed to restore configuration key %s: %s\n", kZyrdConfigKey,
                             e.what());
  }
}

}  // namespace Zyrd::Config
