/*
 * Serves API calls over JSON-RPC 2.0. The handler made by MakeJsonRpcHandler parses the HTTP body,
 * wipes the body and Authorization header, checks the request envelope, and builds a Call carrying
 * any bearer token and the localizer. It then passes the call down the provider chain with a
 * Completion whose callback turns the MethodResult into the response body and hands it to the
 * transport's `done`. Malformed requests are answered at once with a JSON-RPC error and never
 * reach the providers.
 */
#include "platform/lumo/jsonrpc.h"

#include <strings.h>

#include <boost/json/parse.hpp>

#include "platform/lumo/json_storage.h"

namespace Lumo::Protocol {
namespace {

constexpr size_t kMaxMethodLength = 256;

using boost::json::object;
using boost::json::value;

// The token of "Bearer <token>" (scheme in any letter case); empty otherwise.
std::string_view BearerToken(std::string_view header) {
  // For example "  bearer abc \t" yields "abc"; "Bearer" alone and "Bearerabc" yield empty,
  // because at least one space or tab must follow the scheme.
  constexpr std::string_view kScheme = "bearer";
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
    header.remove_prefix(1);
  if (header.size() <= kScheme.size() ||
      strncasecmp(header.data(), kScheme.data(), kScheme.size()) != 0 ||
      (header[kScheme.size()] != ' ' && header[kScheme.size()] != '\t')) {
    return {};
  }
  header.remove_prefix(kScheme.size());
  while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
    header.remove_prefix(1);
  while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
    header.remove_suffix(1);
  return header;
}

// "errorType" appears only when the error has a type; "name" and "messages" are always written.
value ErrorJson(const Data::ErrorValue& error) {
  object out(Groundwork::WipingJsonStorage());
  out["name"] = error.Name();
  if (error.Type()) out["errorType"] = Data::ErrorTypeName(*error.Type());
  out["messages"] = Data::MessagesToJson(error.Messages());
  return out;
}

// The answer with a result, written straight into the response body: the
// envelope as text around the serialized id and result, `wrapper` ("output")
// around the result when given.
Transport::HttpCallResult Respond(const value& id, const value& result,
                                  std::string_view wrapper = {}) {
  // With id 7, result {"a":1} and wrapper "output" the body becomes
  // {"jsonrpc":"2.0","id":7,"result":{"output":{"a":1}}}; without a wrapper the result sits
  // directly under "result". The 512 bytes are only the starting capacity.
  Groundwork::SecureText body;
  body.reserve(512);
  body.append(R"({"jsonrpc":"2.0","id":)");
  Groundwork::AppendJson(id, body);
  body.append(R"(,"result":)");
  if (!wrapper.empty()) body.append("{\"").append(wrapper).append("\":");
  Groundwork::AppendJson(result, body);
  if (!wrapper.empty()) body.push_back('}');
  body.push_back('}');
  return {std::move(body), {}};
}

Transport::HttpCallResult ProtocolError(value id, int code, std::string message) {
  object response;
  response["jsonrpc"] = "2.0";
  response["id"] = std::move(id);
  response["error"] = object{{"code", code}, {"message", std::move(message)}};
  Groundwork::SecureText body;
  Groundwork::AppendJson(response, body);
  return {std::move(body), {}};
}

Transport::HttpCallResult Serialize(value id, int responseCode, Core::MethodResult result) {
  // For response codes 2, 8 and 32 the output goes unwrapped; any other code puts it under
  // "output".
  const bool direct = responseCode == 2 || responseCode == 8 || responseCode == 32;
  switch (result.kind) {
    case Core::MethodResult::Kind::kOutput:
      return Respond(id, result.output, direct ? "" : "output");
    // An operation's error is still a JSON-RPC result, holding {"error": ...}, not a JSON-RPC
    // error object; errorName is set so the transport can see which error it was.
    case Core::MethodResult::Kind::kError: {
      object wrapped(Groundwork::SecureJsonStorage());
      wrapped["error"] = ErrorJson(*result.error);
      Transport::HttpCallResult out = Respond(id, wrapped);
      out.errorName = result.error->Name();
      return out;
    }
    case Core::MethodResult::Kind::kInvalidParams:
      return ProtocolError(std::move(id), kInvalidParams, "Invalid params: " + result.detail);
  }
  // Reached only for a kind value outside the enumerators handled above.
  return ProtocolError(std::move(id), kInvalidRequest, "Invalid Request");
}

class Handler {
 public:
  Handler(Provider::ApiProviderPtr provider, std::shared_ptr<const L10n::Localizer> localizer,
          std::shared_ptr<Log::Logger> logger)
      : provider_(std::move(provider)),
        localizer_(std::move(localizer)),
        logger_(std::move(logger)) {}

  void operator()(const std::shared_ptr<Transport::HttpCall>& http,
                  const std::function<void(Transport::HttpCallResult)>& done) const {
    boost::system::error_code ec;
    value request = boost::json::parse(http->body, ec, Groundwork::SecureJsonStorage());
    // The body is wiped right after parsing, whether or not parsing succeeded; every path below
    // also wipes the Authorization header before answering or handing the call on.
    Groundwork::Wipe(http->body);
    if (ec) {
      Groundwork::Wipe(http->authorization);
      LUMO_LOG(logger_, Log::kDebug) << "JSON-RPC body is not JSON: " << ec.message() << "\n";
      done(ProtocolError(nullptr, kParseError, "Parse error"));
      return;
    }
    value id = nullptr;
    std::string method;
    value params(Groundwork::SecureJsonStorage());
    // Envelope may already have moved a valid id out of the request when it fails, so the error
    // answer can still carry that id.
    if (!Envelope(request, id, method, params)) {
      Groundwork::Wipe(http->authorization);
      done(ProtocolError(std::move(id), kInvalidRequest, "Invalid Request"));
      return;
    }
    // A params value that is present but not an object, such as an array, is refused here, before
    // any Call is built.
    if (!params.is_object()) {
      Groundwork::Wipe(http->authorization);
      done(
          ProtocolError(std::move(id), kInvalidParams, "Invalid params: params must be an object"));
      return;
    }

    auto call = std::make_shared<Core::Call>(std::move(method), std::move(params));
    // The token is a view into http->authorization, so it must be copied into the security context
    // before the header is wiped.
    std::string_view token = BearerToken(http->authorization);
    if (!token.empty()) {
      call->activation.securityContext.scheme = Core::SecurityContext::kOAuthScheme;
      call->activation.securityContext.accessToken.assign(token);
    }
    Groundwork::Wipe(http->authorization);
    // Only en_US exists: every Accept-Language falls back to it.
    call->activation.requestLocalizer = localizer_;

    // Only the response code, the id and `done` go into the completion's callback, so serializing
    // the answer does not need `http`.
    int responseCode = http->responseCode;
    Core::Completion completion(
        call, [id = std::move(id), responseCode, done](Core::MethodResult result) mutable {
          done(Serialize(std::move(id), responseCode, std::move(result)));
        });
    provider_->Invoke(std::move(call), std::move(completion));
  }

 private:
  // Checks the request envelope; fills `id` (when usable), `method` and
  // `params` (an empty object when absent or null).
  static bool Envelope(value& request, value& id, std::string& method, value& params) {
    if (!request.is_object()) return false;
    object& obj = request.get_object();
    if (value* v = obj.if_contains("id")) {
      // A valid id is moved out immediately, before the other checks, so that a later failure can
      // still answer with it.
      if (!v->is_string() && !v->is_number() && !v->is_null()) return false;
      id = std::move(*v);
    }
    value* version = obj.if_contains("jsonrpc");
    if (version == nullptr || !version->is_string() || version->get_string() != "2.0") return false;
    value* m = obj.if_contains("method");
    // No operation has a longer name; a name goes whole into the call's
    // audit record.
    if (m == nullptr || !m->is_string() || m->get_string().empty() ||
        m->get_string().size() > kMaxMethodLength) {
      return false;
    }
    method.assign(m->get_string().data(), m->get_string().size());
    for (const auto& member : obj) {
      std::string_view key = member.key();
      // Any member besides the four JSON-RPC keys makes the request invalid.
      if (key != "jsonrpc" && key != "id" && key != "method" && key != "params") return false;
    }
    value* p = obj.if_contains("params");
    // An absent or null "params" becomes an empty object, so an operation without inputs can omit
    // it.
    if (p == nullptr || p->is_null()) {
      params.emplace_object();
    } else {
      params = std::move(*p);
    }
    return true;
  }

  Provider::ApiProviderPtr provider_;
  std::shared_ptr<const L10n::Localizer> localizer_;
  std::shared_ptr<Log::Logger> logger_;
};

}  // namespace

Transport::HttpCallHandler MakeJsonRpcHandler(Provider::ApiProviderPtr provider,
                                              std::shared_ptr<const L10n::Localizer> localizer,
                                              std::shared_ptr<Log::Logger> logger) {
  // All copies of the returned function share one immutable Handler, so copying the function does
  // not copy the provider, localizer or logger.
  auto handler =
      std::make_shared<const Handler>(std::move(provider), std::move(localizer), std::move(logger));
  return [handler](std::shared_ptr<Transport::HttpCall> call,
                   std::function<void(Transport::HttpCallResult)> done) { (*handler)(call, done); };
}

}  // namespace Lumo::Protocol
