// RawConfigImpl: export the providers configuration as a gzip blob with its
// digest, and replace it with such a blob.
//
// set holds "configLock" for write around the import and completes before
// releasing it; get takes no lock. set does not change the firewall
// ruleset: imported hosts are opened at the next start-up.
//
// Sets run one at a time from decompression on, and a set never holds its
// text whole: it is parsed as it is decompressed, and the parsed tree is
// released object by object as the objects are decoded, so a set needs
// memory of a few times its text at the most, however many are sent at
// once.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "services/raw_config_svc.h"
#include "state/key_server_work.h"
#include "state/provider_lookup.h"

namespace Com::Tarsel::Orna::Kms::RawConfigSvc {

class RawConfigImpl : public AsyncServiceInterface,
                      public std::enable_shared_from_this<RawConfigImpl> {
 public:
  // Largest uncompressed configuration set accepts.
  static constexpr size_t kMaxConfigurationSize = size_t{64} << 20;

  // A set runs on `work` (it inflates, checks and stores for seconds on a
  // large text): the HTTP worker that read it goes on serving its other
  // connections meanwhile. Must be owned by a shared_ptr.
  RawConfigImpl(std::shared_ptr<Zyrd::State::ProviderLookup> providers,
                Zyrd::State::KeyServerWork work);

  // The digest always; the compressed export too when asked with
  // CONFIG_AND_HASH. Any other info type is invalid_argument.
  void get(const std::optional<InfoType>& infoType, ::Lumo::AsyncResult<Info> result) override;
  // Refuses, as invalid_argument "configuration" with nothing changed: an
  // empty blob, one that is not gzip data or inflates beyond
  // kMaxConfigurationSize, and an export that names anything but the
  // providers or holds a provider that breaks the provider rules. A text
  // that is no export at all is refused by the store (config_store_error).
  // On success every cached client is dropped.
  void set(const Groundwork::SecureBytes& configuration, ::Lumo::AsyncResult<void> result) override;

 private:
  void Apply(const Groundwork::SecureBytes& configuration, ::Lumo::AsyncResult<void>& result);

  std::shared_ptr<Zyrd::State::ProviderLookup> providers_;
  Zyrd::State::KeyServerWork work_;
  std::mutex setMutex_;  // one set at a time
};

}  // namespace Com::Tarsel::Orna::Kms::RawConfigSvc
