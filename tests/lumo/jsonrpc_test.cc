/*
 * Drives the JSON-RPC HTTP handler from MakeJsonRpcHandler against a scripted provider. The tests
 * check the bodies it writes, the error name it reports apart from the body, the JSON-RPC error
 * codes for malformed requests, and how a bearer Authorization header becomes the call's security
 * context. Each test goes through Send, which builds a fresh HttpCall, runs the handler once and
 * keeps the call in call_ so its buffers can be inspected afterwards. The provider keeps the last
 * call it received, so tests can see what the handler passed on.
 */
#include "platform/lumo/jsonrpc.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "platform/lumo/core_messages.h"

namespace {

using Lumo::Core::MethodResult;

// Answers by method: "ok.op" with its inputs, "err.op" with not_found,
// "bad.op" with invalid params; records the last call.
class Scripted : public Lumo::Provider::ApiProvider {
 public:
  // Completes before returning, so the handler's callback has already run when Send checks its
  // count. Any method other than ok.op or bad.op takes the not-found branch.
  void Invoke(Lumo::Core::CallPtr call, Lumo::Core::Completion completion) override {
    last = call;
    if (call->method == "ok.op") {
      completion.Complete(MethodResult::Output(call->input));
    } else if (call->method == "bad.op") {
      completion.Complete(MethodResult::InvalidParams("field 'x': missing"));
    } else {
      completion.Complete(MethodResult::Error(Lumo::Core::MetadataNotFoundError("thing", "t1")));
    }
  }
  // Kept after Invoke returns so tests can read the method, activation and security context the
  // handler built.
  Lumo::Core::CallPtr last;
};

class JsonRpcTest : public ::testing::Test {
 protected:
  Lumo::Transport::HttpCallResult Send(std::string body, std::string authorization = "",
                                       int responseCode = 1) {
    call_ = std::make_shared<Lumo::Transport::HttpCall>();
    call_->body = std::move(body);
    call_->authorization = std::move(authorization);
    call_->responseCode = responseCode;
    Lumo::Transport::HttpCallResult out;
    int calls = 0;
    // The callback captures locals by reference, so the handler must call it before returning; the
    // count checked below requires exactly one call.
    handler_(call_, [&](Lumo::Transport::HttpCallResult r) {
      ++calls;
      out = std::move(r);
    });
    EXPECT_EQ(calls, 1);
    return out;
  }

  std::shared_ptr<Scripted> provider_ = std::make_shared<Scripted>();
  std::shared_ptr<const Lumo::L10n::Localizer> localizer_ =
      std::make_shared<const Lumo::L10n::Localizer>(std::vector<std::string>{"en_US"}, nullptr);
  // Fields initialise in declaration order, so provider_ and localizer_ already exist when the
  // handler is made from them.
  Lumo::Transport::HttpCallHandler handler_ =
      Lumo::Protocol::MakeJsonRpcHandler(provider_, localizer_, nullptr);
  std::shared_ptr<Lumo::Transport::HttpCall> call_;
};

TEST_F(JsonRpcTest, SuccessWrapsTheOutputAndEchoesTheId) {
  auto r = Send(R"({"jsonrpc":"2.0","id":7,"method":"ok.op","params":{"a":1}})");
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":7,"result":{"output":{"a":1}}})");
  EXPECT_EQ(r.errorName, "");
  // With no params the provider's output is absent and the result is an empty object; the string
  // id is echoed as given.
  r = Send(R"({"jsonrpc":"2.0","id":"x","method":"ok.op"})", "", 2);
  EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","id":"x","result":{}})");
  // The handler hands its own localizer to the call's activation; the comparison is by pointer.
  EXPECT_EQ(provider_->last->activation.requestLocalizer, localizer_);
}

TEST_F(JsonRpcTest, ServiceErrorsCarryTheirNameInTheBodyAndTheHeader) {
  auto r = Send(R"({"jsonrpc":"2.0","id":1,"method":"err.op","params":{}})");
  // On a service error the name appears both here and inside the body's error object; on success
  // this stays empty.
  EXPECT_EQ(r.errorName, "com.tarsel.lumo.std.errors.not_found");
  EXPECT_EQ(
      r.body,
      R"({"jsonrpc":"2.0","id":1,"result":{"error":{"name":"com.tarsel.lumo.std.errors.not_found",)"
      R"("errorType":"NOT_FOUND","messages":[{"id":"lumo.metadata.not.found",)"
      R"("defaultMessage":"The thing 't1' does not exist.","args":{"what":"thing","id":"t1"}}]}}})");
}

TEST_F(JsonRpcTest, MalformedRequestsGetTheJsonRpcErrorCodes) {
  // A method name goes whole into the audit record: none longer than 256.
  const std::string longest =
      R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(256, 'm') + "\"}";
  const std::string longer =
      R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(257, 'm') + "\"}";
  // 256 characters is still accepted, so the bound is inclusive, while the 257-character name
  // below is refused with -32600.
  EXPECT_FALSE(boost::json::parse(Send(longest).body).as_object().contains("error"));
  // Unparseable bodies, including an empty one, give -32700. An array, a missing or wrong jsonrpc,
  // an empty method, an object id or an unknown member gives -32600. Params that are not an object
  // give -32602.
  const std::pair<std::string, int> cases[] = {
      {longer, -32600},
      {"{not json", -32700},
      {"", -32700},
      {"[]", -32600},
      {R"({"id":1,"method":"ok.op"})", -32600},
      {R"({"jsonrpc":"1.0","id":1,"method":"ok.op"})", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":""})", -32600},
      {R"({"jsonrpc":"2.0","id":{},"method":"ok.op"})", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"ok.op","extra":1})", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":"ok.op","params":[1]})", -32602},
  };
  for (auto [body, code] : cases) {
    EXPECT_EQ(boost::json::parse(Send(body).body).at("error").at("code").as_int64(), code) << body;
  }
  // The provider's InvalidParams becomes a JSON-RPC error with the message prefixed, not a result;
  // the call still reached the provider.
  auto r = Send(R"({"jsonrpc":"2.0","id":3,"method":"bad.op","params":{}})");
  EXPECT_EQ(
      r.body,
      R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: field 'x': missing"}})");
  EXPECT_EQ(provider_->last->method, "bad.op");
}

TEST_F(JsonRpcTest, BearerTokenBecomesTheSecurityContextAndSecretsAreWiped) {
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ok.op"})";
  // The scheme is matched regardless of case, and the extra space before the token is skipped.
  const std::string header = "bEaReR  tok.en/with-a-long-tail";
  Send(body, header);
  const auto& context = provider_->last->activation.securityContext;
  EXPECT_EQ(context.scheme, Lumo::Core::SecurityContext::kOAuthScheme);
  EXPECT_EQ(context.accessToken.view(), "tok.en/with-a-long-tail");
  // Overwritten where they lie, not merely emptied: the buffers keep their
  // places, so their bytes can be looked at.
  EXPECT_TRUE(call_->authorization.empty());
  EXPECT_TRUE(call_->body.empty());
  // Every byte up to the original length must now be zero.
  EXPECT_EQ(std::string_view(call_->body.data(), body.size()), std::string(body.size(), '\0'));
  EXPECT_EQ(std::string_view(call_->authorization.data(), header.size()),
            std::string(header.size(), '\0'));

  // None of these yields a scheme: no header, another scheme, the scheme alone, or the scheme
  // joined to the token without a space.
  for (const char* header : {"", "Basic dXNlcg==", "Bearer", "Bearertok"}) {
    Send(R"({"jsonrpc":"2.0","id":1,"method":"ok.op"})", header);
    EXPECT_TRUE(provider_->last->activation.securityContext.scheme.empty()) << header;
  }
}

}  // namespace
