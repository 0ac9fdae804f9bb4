/*
 * Exports the configuration store as its hash, optionally with the gzip-compressed export, and
 * replaces the store with a gzip-compressed export. get rejects the OPEN info type and wipes the
 * plain export text when it returns. set only refuses an empty blob, then hands Apply to the
 * key-server work runner under the empty provider name. Apply holds setMutex_, inflates the blob
 * through an ExportDecoder up to kMaxConfigurationSize, checks the import scope, imports under the
 * config write lock and then drops every provider's cached state.
 */
#include "services/raw_config_impl.h"

#include "config/config_lock.h"
#include "config/config_transfer.h"
#include "errors/error_builders.h"
#include "platform/configstore/export_codec.h"
#include "platform/ssl/gzip.h"
#include "platform/util/log.h"

namespace Com::Tarsel::Orna::Kms::RawConfigSvc {
namespace {

using Zyrd::ZyrApi::Message;

::Lumo::Data::ErrorValuePtr InvalidConfiguration() {
  return Zyrd::ZyrApi::MakeInvalidParameterError("configuration");
}

::Lumo::Data::ErrorValuePtr StoreError() {
  return Zyrd::ZyrApi::MakeError({Message("com.tarsel.orna.kms.raw_config.config_store_error")});
}

}  // namespace

RawConfigImpl::RawConfigImpl(std::shared_ptr<Zyrd::State::ProviderLookup> providers,
                             Zyrd::State::KeyServerWork work)
    : providers_(std::move(providers)), work_(std::move(work)) {}

void RawConfigImpl::get(const std::optional<InfoType>& infoType, ::Lumo::AsyncResult<Info> result) {
  // Only OPEN is refused: no info type, or any other value, returns the hash, and only
  // CONFIG_AND_HASH adds the compressed configuration.
  if (infoType && infoType->value == InfoType::OPEN) {
    Log_Level(2, "Unknown info type requested\n");
    return result.SetError(Zyrd::ZyrApi::MakeInvalidArgumentError(
        {Message("com.tarsel.orna.kms.raw_config.unknown_infotype")}));
  }
  std::string config;
  // The plain export is wiped on every return path, including the error ones.
  Groundwork::WipeOnExit wipe(config);
  Info info;
  if (Zyrd::Config::ExportConfig(config, info.hash) != 0) {
    Log_Level(2, "Failed to read from config store\n");
    return result.SetError(StoreError());
  }
  if (infoType && infoType->value == InfoType::CONFIG_AND_HASH) {
    info.configuration.emplace();
    if (!Kestrel::Common::Gzip::CompressFromString(config, *info.configuration)) {
      Log_Level(2, "Failed to compress the configuration\n");
      return result.SetError(
          Zyrd::ZyrApi::MakeError({Message("com.tarsel.orna.kms.raw_config.compress_error")}));
    }
  }
  result.SetResult(info);
}

void RawConfigImpl::set(const Groundwork::SecureBytes& configuration,
                        ::Lumo::AsyncResult<void> result) {
  if (configuration.empty()) {
    Log_Level(2, "Raw config set called on an empty configuration\n");
    return result.SetError(InvalidConfiguration());
  }
  // No provider has an empty name: the sets get a lane of their own.
  work_("", [self = shared_from_this(), configuration, result]() mutable {
    self->Apply(configuration, result);
  });
}

void RawConfigImpl::Apply(const Groundwork::SecureBytes& configuration,
                          ::Lumo::AsyncResult<void>& result) {
  // At most one Apply runs at a time, whatever thread the work runner uses.
  std::lock_guard<std::mutex> oneAtATime(setMutex_);
  OrnaConfigStore::Codec::ExportDecoder decoder;
  std::string reason;
  std::string notAnExport;  // why the text is no export, when it is not
  const bool inflated = Kestrel::Common::Gzip::Decompress(
      std::string_view(reinterpret_cast<const char*>(configuration.data()), configuration.size()),
      [&](std::string_view piece) {
        // Once the text cannot be an export the rest is still inflated, so
        // that a blob that is no gzip data is refused as such.
        if (notAnExport.empty()) decoder.Write(piece, notAnExport);
        return true;
      },
      kMaxConfigurationSize, &reason);
  // A failed or oversized inflation is reported as an invalid configuration rather than a store
  // error.
  if (!inflated) {
    Log_Level(2, "Invalid configuation: decompression failed\n");
    Log_Level(2, "Raw configuration refused: %s\n", Groundwork::LogText(reason).c_str());
    return result.SetError(InvalidConfiguration());
  }
  OrnaConfigStore::Codec::ExportContents contents;
  if (!notAnExport.empty() || !decoder.Finish(contents, notAnExport)) {
    // The store refuses what is no export, as an import of the text would.
    Log_Level(2, "Failed to import the given configuration: %s\n",
              Groundwork::LogText(notAnExport).c_str());
    Log_Level(2, "Failed to write to config store\n");
    return result.SetError(StoreError());
  }
  // The scope is checked before the write lock is taken, so a refused blob never takes that lock.
  if (!Zyrd::Config::CheckImportScope(contents, reason)) {
    Log_Level(2, "Raw configuration refused: %s\n", Groundwork::LogText(reason).c_str());
    return result.SetError(InvalidConfiguration());
  }
  UserLock::WriteGuard lock(Zyrd::Config::ConfigLock());
  if (Zyrd::Config::ImportConfig(std::move(contents)) != 0) {
    Log_Level(2, "Failed to write to config store\n");
    return result.SetError(StoreError());
  }
  // Every provider's cached state is dropped, as the import may have changed any of them.
  providers_->DeleteAllProvidersFromState();
  result.SetResult();
}

}  // namespace Com::Tarsel::Orna::Kms::RawConfigSvc
