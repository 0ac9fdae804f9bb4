/*
 * Turns the status service's results into Boost.JSON values and binds the service's two operations
 * to an implementation. json::value_from finds the tag_invoke overloads by argument type, so an
 * Info's servers list goes through the ServerInfo overload, with health written as its name and
 * messages through MessagesToJson. BindImplementation builds one ApiInterface under kServiceId
 * whose "get" and "reasons" operations pass the decoded provider name and the result to the shared
 * implementation.
 */
#include "services/provider_status_svc.h"

#include "platform/lumo/json_storage.h"
#include "services/service_inputs.h"

namespace Com::Tarsel::Orna::Kms::Providers::StatusSvc {

namespace json = boost::json;

void tag_invoke(json::value_from_tag, json::value& out, const ServerReason& in) {
  out = {{"name", in.name}, {"reason", in.reason}, {"message", in.message}};
}

void tag_invoke(json::value_from_tag, json::value& out, const ServerInfo& in) {
  out = {{"health", HealthName(in.health)},
         {"details", in.details},
         {"messages", ::Lumo::Data::MessagesToJson(in.messages)},
         {"clientTrustServer", in.clientTrustServer},
         {"serverTrustClient", in.serverTrustClient},
         {"name", in.name}};
}

void tag_invoke(json::value_from_tag, json::value& out, const Info& in) {
  out = {{"health", HealthName(in.health)},
         {"details", in.details},
         {"messages", ::Lumo::Data::MessagesToJson(in.messages)},
         {"servers", json::value_from(in.servers)}};
}

::Lumo::Provider::ApiInterfacePtr AsyncServiceBinder::BindImplementation(
    std::shared_ptr<AsyncServiceInterface> impl) {
  // Each operation's lambda holds its own copy of the shared pointer, so the implementation lives
  // as long as the bound interface does.
  return std::make_shared<const ::Lumo::Provider::ApiInterface>(::Lumo::Provider::ApiInterface{
      kServiceId,
      {::Lumo::Provider::BindOperation<ProviderInput, Info>(
           "get",
           [impl](ProviderInput in, ::Lumo::AsyncResult<Info> result,
                  const ::Lumo::Core::AsyncActivation& activation) {
             impl->get(in.provider, activation, std::move(result));
           }),
       ::Lumo::Provider::BindOperation<ProviderInput, std::vector<ServerReason>>(
           "reasons",
           [impl](ProviderInput in, ::Lumo::AsyncResult<std::vector<ServerReason>> result,
                  const ::Lumo::Core::AsyncActivation&) {
             // reasons takes no activation, so the one the binding supplies is dropped here.
             impl->reasons(in.provider, std::move(result));
           })}});
}

}  // namespace Com::Tarsel::Orna::Kms::Providers::StatusSvc
