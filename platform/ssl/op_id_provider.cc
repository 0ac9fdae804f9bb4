#include "platform/ssl/op_id_provider.h"

#include <openssl/rand.h>

#include <charconv>
#include <chrono>

#include "platform/util/hex.h"

namespace Kestrel::Common::StrakeLumo {

OpIdProvider::OpIdProvider(Lumo::Provider::ApiProviderPtr next) : next_(std::move(next)) {
  unsigned char bytes[6] = {};
  // Without the generator, the clock still tells two starts apart.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    uint64_t now = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch() /
                                         std::chrono::microseconds(1));
    for (auto& b : bytes) {
      b = static_cast<unsigned char>(now);
      now >>= 8;
    }
  }
  prefix_ = "op-";
  Groundwork::AppendHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes),
                        prefix_);
  prefix_ += '-';
}

void OpIdProvider::Invoke(Lumo::Core::CallPtr call, Lumo::Core::Completion completion) {
  const uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  std::string& operationId = call->activation.operationId;
  operationId.reserve(prefix_.size() + static_cast<size_t>(end - digits));
  operationId.assign(prefix_).append(digits, end);
  call->activation.auditAttributes[kAuditAttribute] = operationId;
  next_->Invoke(std::move(call), std::move(completion));
}

}  // namespace Kestrel::Common::StrakeLumo
