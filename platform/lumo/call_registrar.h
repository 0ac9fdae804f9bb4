// The audit observer: the outermost stage of the provider chain. For every
// call it keeps the call's audit attributes and, once the call completes,
// hands them to a record writer:
//   "eventID" = "api.call";
//   "subject" = the authenticated caller's username, or "" for none;
//   "object"  = "<service id>:<operation id>", or "" when the call names no
//               service;
//   "result"  = "true" when the call completed with a value, else "false";
// and, when there is one:
//   "caller"  = who the authenticated caller says it is (AuthenticationResult's
//               caller);
//   "target"  = the call's string input named by `targetInput` (what the call
//               acts on), as the caller sent it;
//   "error"   = the error identifier of a call that failed: its error's name,
//               or "invalid_params" for inputs that did not decode;
// plus whatever attributes inner stages added to the call's activation. The
// first four attributes are always present. Values are as the call carried
// them: the writer escapes and bounds caller text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/lumo/provider.h"

namespace Lumo::Observer {

using AuditAttributes = std::map<std::string, std::string>;
// Writes one audit record; called on whatever thread completed the call,
// after the caller has been answered. Must be thread-safe.
using AuditRecordWriter = std::function<void(const AuditAttributes&)>;

class CallRegistrar : public Provider::ApiProvider {
 public:
  static constexpr const char* kEventId = "eventID";
  static constexpr const char* kSubject = "subject";
  static constexpr const char* kObject = "object";
  static constexpr const char* kResult = "result";
  static constexpr const char* kCaller = "caller";
  static constexpr const char* kTarget = "target";
  static constexpr const char* kError = "error";
  static constexpr const char* kApiCallEvent = "api.call";
  static constexpr const char* kInvalidParamsError = "invalid_params";

  CallRegistrar(Provider::ApiProviderPtr next, AuditRecordWriter writer,
                std::string targetInput = {});

  void Invoke(Core::CallPtr call, Core::Completion completion) override;

 private:
  Provider::ApiProviderPtr next_;
  AuditRecordWriter writer_;
  std::string targetInput_;
};

}  // namespace Lumo::Observer
