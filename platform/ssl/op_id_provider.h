// The operation-id stage of the provider chain: gives every call an
// operation id, kept in the call's activation and in its audit attributes
// ("opId"), so one call can be followed from the audit log into the daemon
// log. Ids are "op-<prefix>-<n>": a prefix of 12 hex digits drawn at random
// when the stage is built (once per start) and a counter from 1, so that the
// records of two runs never share an id. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/lumo/provider.h"

namespace Kestrel::Common::StrakeLumo {

class OpIdProvider : public Lumo::Provider::ApiProvider {
 public:
  static constexpr const char* kAuditAttribute = "opId";

  explicit OpIdProvider(Lumo::Provider::ApiProviderPtr next);

  // "op-<prefix>-": what every id of this stage starts with.
  const std::string& Prefix() const { return prefix_; }

  void Invoke(Lumo::Core::CallPtr call, Lumo::Core::Completion completion) override;

 private:
  Lumo::Provider::ApiProviderPtr next_;
  std::string prefix_;
  std::atomic<uint64_t> next_id_{1};
};

}  // namespace Kestrel::Common::StrakeLumo
