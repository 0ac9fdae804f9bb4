/*
 * Makes one JSON-RPC 2.0 call per Call: an HTTP/1.1 POST to /api on the loopback address with the
 * token as bearer credential. The request and the answer are held in wiping buffers and JSON
 * storage. Connect, write and read are chained as handlers on a local io_context, which blocks
 * until the chain ends. `stage` records the step in flight, so a failure message can name it. The
 * outcome becomes a CallResult: transport trouble, an operation error or an output. ErrorLine
 * reduces an operation error to one line.
 */
#include "cli/rpc_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "platform/util/log.h"
#include "platform/util/wiping_json.h"

namespace Zyrctl {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;

// Request and response texts may hold secrets (the token, a credential, a
// private key, a data key): every buffer they live in is wiped when freed.
using WipingBody =
    http::basic_string_body<char, std::char_traits<char>, Groundwork::ZeroingAllocator<char>>;
using WipingFields = http::basic_fields<Groundwork::ZeroingAllocator<char>>;
using Request = http::request<WipingBody, WipingFields>;
using Response = http::response<WipingBody, WipingFields>;

// The daemon refuses larger requests; answers are bounded likewise (a raw
// configuration is the largest).
constexpr uint64_t kMaxResponseBytes = 64ull << 20;

// Builds a kTransport result; `value` is left null.
CallResult Transport(std::string problem) {
  CallResult r;
  r.kind = CallResult::Kind::kTransport;
  r.problem = std::move(problem);
  return r;
}

}  // namespace

CallResult RpcClient::Call(const std::string& method, const json::value& params) {
  json::object body(Groundwork::WipingJsonStorage());
  body["jsonrpc"] = "2.0";
  // Each call on the same client gets the next id, starting from 1.
  body["id"] = next_id_++;
  body["method"] = method;
  // Null params leave the "params" member out entirely.
  if (!params.is_null()) body["params"] = params;

  Request request{http::verb::post, "/api", 11};
  request.set(http::field::host, "127.0.0.1");
  request.set(http::field::content_type, "application/json");
  {
    Groundwork::SecureString auth("Bearer ");
    auth.str().append(token_.view());
    request.set(http::field::authorization, auth.view());
  }
  std::string text = Groundwork::SerializeWiping(body);
  request.body().assign(text.data(), text.size());
  // The serialized text sits in an ordinary string, so it is cleansed as soon as the wiping body
  // holds its copy.
  OPENSSL_cleanse(text.data(), text.size());
  // This sets Content-Length from the body.
  request.prepare_payload();

  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::flat_buffer buffer;
  http::response_parser<WipingBody, Groundwork::ZeroingAllocator<char>> parser;
  // An answer over 64 MiB fails the read and is reported as "cannot read the answer of …".
  parser.body_limit(kMaxResponseBytes);
  beast::error_code failure;
  const char* stage = "connect to";

  // One chain of asynchronous steps, each bounded by the time-out.
  stream.expires_after(timeout_);
  // The deadline is set once, before connecting, so the three steps share one time-out in total.
  stream.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_),
                       [&](beast::error_code ec) {
                         // On error the chain stops here, and `stage` still names the step that
                         // failed.
                         if (ec) {
                           failure = ec;
                           return;
                         }
                         stage = "send the request to";
                         http::async_write(stream, request, [&](beast::error_code ec, size_t) {
                           if (ec) {
                             failure = ec;
                             return;
                           }
                           stage = "read the answer of";
                           // The last handler assigns `ec` even on success, leaving `failure`
                           // clear.
                           http::async_read(stream, buffer, parser,
                                            [&](beast::error_code ec, size_t) { failure = ec; });
                         });
                       });
  io.run();
  beast::error_code ignored;
  // Shutdown errors are ignored; the outcome is already decided.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);

  const std::string where = "the daemon at 127.0.0.1:" + std::to_string(port_);
  // A refused connection is checked before the general case so the message can hint that the
  // daemon may be down.
  if (failure == asio::error::connection_refused) {
    return Transport("cannot connect to " + where + ": connection refused (is zyrd running?)");
  }
  if (failure == beast::error::timeout) {
    return Transport(std::string("timed out trying to ") + stage + " " + where);
  }
  if (failure) {
    return Transport(std::string("cannot ") + stage + " " + where + ": " + failure.message());
  }

  Response& response = parser.get();
  if (response.result() != http::status::ok) {
    return Transport(where + " answered HTTP " + std::to_string(response.result_int()));
  }
  json::error_code ec;
  json::value answer = json::parse(response.body(), ec, Groundwork::WipingJsonStorage());
  if (ec || !answer.is_object()) return Transport(where + " did not answer with JSON");
  const json::object& top = answer.as_object();
  // A JSON-RPC level error is reported as a transport problem with its escaped message, not as
  // kError.
  if (const json::value* rpc_error = top.if_contains("error")) {
    std::string message = "the daemon refused the call";
    if (rpc_error->is_object()) {
      if (const json::value* m = rpc_error->as_object().if_contains("message");
          m != nullptr && m->is_string()) {
        message = Groundwork::EscapeForLog(m->as_string());
      }
    }
    return Transport(message);
  }
  const json::value* result = top.if_contains("result");
  if (result == nullptr || !result->is_object()) {
    return Transport(where + " answered without a result");
  }
  CallResult r;
  // An "error" inside result takes precedence; otherwise a missing "output" yields a null value
  // with kind kOutput.
  if (const json::value* error = result->as_object().if_contains("error")) {
    r.kind = CallResult::Kind::kError;
    r.value = *error;
  } else {
    r.kind = CallResult::Kind::kOutput;
    const json::value* output = result->as_object().if_contains("output");
    r.value = output != nullptr ? *output : json::value(nullptr);
  }
  return r;
}

// Non-object entries and empty or non-string defaultMessages are skipped; the remaining texts are
// escaped and joined with single spaces.
std::string ErrorLine(const json::value& error) {
  std::string line;
  const json::object* e = error.if_object();
  if (e == nullptr) return "the call failed";
  if (const json::value* messages = e->if_contains("messages"); messages && messages->is_array()) {
    for (const json::value& m : messages->as_array()) {
      const json::object* o = m.if_object();
      if (o == nullptr) continue;
      const json::value* text = o->if_contains("defaultMessage");
      if (text == nullptr || !text->is_string() || text->as_string().empty()) continue;
      if (!line.empty()) line += ' ';
      line += Groundwork::EscapeForLog(text->as_string());
    }
  }
  if (!line.empty()) return line;
  // Without usable messages the errorType is used, and without that a generic line.
  if (const json::value* type = e->if_contains("errorType"); type && type->is_string()) {
    return "the call failed: " + Groundwork::EscapeForLog(type->as_string());
  }
  return "the call failed";
}

}  // namespace Zyrctl
