#include "platform/lumo/call_registrar.h"

namespace Lumo::Observer {

CallRegistrar::CallRegistrar(Provider::ApiProviderPtr next, AuditRecordWriter writer,
                             std::string targetInput)
    : next_(std::move(next)), writer_(std::move(writer)), targetInput_(std::move(targetInput)) {}

void CallRegistrar::Invoke(Core::CallPtr call, Core::Completion completion) {
  AuditAttributes& attrs = call->activation.auditAttributes;
  attrs[kEventId] = kApiCallEvent;
  attrs[kSubject] = "";
  std::string_view service = call->ServiceId();
  if (service.empty()) {
    attrs[kObject] = "";
  } else {
    std::string object(service);
    object += ':';
    object += call->OperationId();
    attrs[kObject] = std::move(object);
  }
  attrs[kResult] = "false";
  // Read before the call goes on: inner stages may take its inputs.
  if (!targetInput_.empty()) {
    const auto& input = call->input.get_object();
    const auto found = input.find(targetInput_);
    if (found != input.end() && found->value().is_string()) {
      attrs[kTarget] = std::string_view(found->value().get_string());
    }
  }

  Core::Completion observed(call, [call, completion, writer = writer_](Core::MethodResult result) {
    AuditAttributes& attrs = call->activation.auditAttributes;
    if (const auto& auth = call->activation.authData; auth != nullptr) {
      attrs[kSubject] = auth->username;
      if (!auth->caller.empty()) attrs[kCaller] = auth->caller;
    }
    attrs[kResult] = result.IsOutput() ? "true" : "false";
    if (result.kind == Core::MethodResult::Kind::kError && result.error != nullptr) {
      attrs[kError] = result.error->Name();
    } else if (result.kind == Core::MethodResult::Kind::kInvalidParams) {
      attrs[kError] = kInvalidParamsError;
    }
    // The record is written before the answer leaves, so a caller that has
    // its answer can rely on the call being on record.
    writer(attrs);
    completion.Complete(std::move(result));
  });
  next_->Invoke(std::move(call), std::move(observed));
}

}  // namespace Lumo::Observer
