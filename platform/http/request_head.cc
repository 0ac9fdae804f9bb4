/*
 * Turns raw request bytes into a parsed head and a RequestFacts summary, and maps the transport's
 * errors and media types to codes and strings. RequestHeadParser::Parse reads the request line to
 * decide on skip before Beast sees a byte. It then feeds Beast until the head is done, lower-cases
 * and sorts the headers so GatherFacts can take the first of each name, and only then sets the
 * body limit. The same parser later takes body bytes through PutBody, which refuses an oversized
 * declared length first. JudgeHost and the content-type helpers work on the gathered facts alone.
 */
#include "platform/http/request_head.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/util/ascii.h"

namespace Lumo::Transport::PicoHttp {
namespace {

namespace http = boost::beast::http;

// HttpErrorCategory hands out one static instance of this class, because Boost error codes compare
// their categories by object identity.
class HttpErrorCategoryImpl : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "picohttp"; }
  std::string message(int code) const override {
    switch (static_cast<HttpError>(code)) {
      case HttpError::kHeadersParse:
        return "headers parse error";
      case HttpError::kChunkParse:
        return "chunk parse error";
      case HttpError::kProtocol:
        return "http protocol error";
      case HttpError::kListen:
        return "server failed to listen";
      case HttpError::kInvalidRequest:
        return "invalid request";
      case HttpError::kIncompleteBody:
        return "incomplete body";
      case HttpError::kHeadersTooLong:
        return "http headers too long";
    }
    // Reached for a value outside the enum, such as 0 or 8.
    return "transport error";
  }
};

std::string Lower(std::string_view text) {
  // Works on a copy, so the caller's view is left as it was.
  std::string out(text);
  for (char& c : out) c = Groundwork::AsciiLower(c);
  return out;
}

bool Contains(std::string_view haystack, std::string_view needle) {
  // Case-insensitive, so "Application/JSON" still sets the kJson bit.
  return Groundwork::AsciiIContains(haystack, needle);
}

}  // namespace

const boost::system::error_category& HttpErrorCategory() {
  static const HttpErrorCategoryImpl category;
  return category;
}

boost::system::error_code MakeErrorCode(HttpError e) {
  return {static_cast<int>(e), HttpErrorCategory()};
}

int ContentTypeCode(std::string_view value) {
  static constexpr std::pair<std::string_view, int> kTypes[] = {
      {"application/json", kJson},
      {"application/vnd.tarsel.lumo.cleanjson", kCleanJson},
      {"application/vnd.tarsel.lumo.framed", kFramed},
      {"application/vnd.tarsel.lumo.cframed.cleanjson", kCframedCleanJson},
      {"application/vnd.tarsel.lumo.stream.json", kStreamJson},
      {"application/vnd.tarsel.lumo.clean.stream.json", kCleanStreamJson},
  };
  // Each listed type found anywhere in the value sets its bit. For example, "application/json,
  // application/vnd.tarsel.lumo.stream.json" yields 1 | 16 = 17, and a value with no match yields
  // 0.
  int code = 0;
  for (const auto& [type, bit] : kTypes) {
    if (Contains(value, type)) code |= bit;
  }
  return code;
}

int ResponseCodeFor(const std::optional<std::string>& accept) {
  if (!accept) return kJson;
  const int code = ContentTypeCode(*accept);
  // Example: an accept value coded 17 (json plus stream.json) returns 16. A value that names only
  // json, or none of the three, falls through to kJson.
  for (int bit : {kCleanStreamJson, kStreamJson, kCleanJson}) {
    if (code & bit) return bit;
  }
  return kJson;
}

std::string_view ContentTypeForResponseCode(int responseCode) {
  switch (responseCode) {
    case kCleanJson:
      return "application/vnd.tarsel.lumo.cleanjson";
    case kStreamJson:
      return "application/vnd.tarsel.lumo.stream.json";
    case kCleanStreamJson:
      return "application/vnd.tarsel.lumo.clean.stream.json";
    // Any other code lands here, including plain kJson, kFramed and codes with several bits set.
    default:
      return "application/json";
  }
}

std::vector<Header> TolowerAndSortHeaders(const RequestFields& fields) {
  std::vector<Header> headers;
  for (const auto& field : fields) {
    headers.push_back({Lower(field.name_string()), std::string_view(field.value())});
  }
  // The stable sort keeps headers of one name in message order, and GatherFacts relies on that to
  // take the first. The values stay views into `fields`.
  std::stable_sort(headers.begin(), headers.end(),
                   [](const Header& a, const Header& b) { return a.name < b.name; });
  return headers;
}

bool IsBodylessMethod(std::string_view lowerMethod) {
  return lowerMethod == "get" || lowerMethod == "head" || lowerMethod == "connect" ||
         lowerMethod == "options" || lowerMethod == "trace";
}

RequestFacts GatherFacts(std::string_view lowerMethod, const std::vector<Header>& sortedHeaders,
                         std::optional<uint64_t> contentLength, bool chunked, unsigned version) {
  RequestFacts facts;
  facts.method = std::string(lowerMethod);
  // A chunked body has no declared length, so any Content-Length is dropped here.
  facts.contentLength = chunked ? std::nullopt : contentLength;
  facts.chunked = chunked;
  facts.version = version;
  // The default before any Connection header is seen: HTTP/1.1 keeps alive, HTTP/1.0 does not.
  facts.keepAlive = version >= 11;
  const Header* previous = nullptr;
  for (const Header& h : sortedHeaders) {
    // Counted before the repeat check, so duplicate Host headers still count and JudgeHost can
    // reject them.
    if (h.name == "host") ++facts.hosts;
    // Of several headers with one name the first counts.
    const bool repeated = previous && previous->name == h.name;
    previous = &h;
    if (repeated) continue;
    if (h.name == "accept") {
      facts.accept = std::string(h.value);
      facts.streamedResponse = Contains(h.value, ".stream.json");
    } else if (h.name == "content-type") {
      facts.contentType = std::string(h.value);
      facts.framedOrStreamed = Contains(h.value, ".stream.json") || Contains(h.value, ".framed");
    } else if (h.name == "connection") {
      // Example: HTTP/1.0 with "Connection: Keep-Alive" gives true, and HTTP/1.1 with "Connection:
      // close" gives false.
      facts.keepAlive =
          version >= 11 ? !Contains(h.value, "close") : Contains(h.value, "keep-alive");
    } else if (h.name == "host") {
      facts.host = std::string(h.value);
    } else if (h.name == "expect") {
      facts.expect = true;
      facts.expectContinue = Groundwork::AsciiIEquals(h.value, "100-continue");
    }
  }
  facts.contentTypeCode = facts.contentType ? ContentTypeCode(*facts.contentType) : 0;
  facts.responseCode = ResponseCodeFor(facts.accept);
  // DELETE counts as bodyless only when it declares neither a length nor chunked framing.
  facts.bodyless = IsBodylessMethod(lowerMethod) ||
                   (lowerMethod == "delete" && !facts.contentLength && !facts.chunked);
  return facts;
}

HostVerdict JudgeHost(const RequestFacts& facts) {
  if (facts.hosts > 1) return HostVerdict::kBad;
  // With no Host header, HTTP/1.0 is served and HTTP/1.1 is bad.
  if (!facts.host) return facts.version < 11 ? HostVerdict::kServe : HostVerdict::kBad;
  // The name, then an optional ":port".
  std::string_view host = *facts.host;
  std::string_view name = host;
  // A bracketed IPv6 literal keeps its brackets in `name`, so it can be matched against "[::1]". A
  // missing ']' is bad.
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return HostVerdict::kBad;
    name = host.substr(0, close + 1);
    host.remove_prefix(close + 1);
  } else {
    // Otherwise the first ':' splits the name from the port. Without one, `host` becomes empty and
    // no port is checked.
    const size_t sep = host.find(':');
    name = host.substr(0, sep);
    host.remove_prefix(sep == std::string_view::npos ? host.size() : sep);
  }
  if (!host.empty()) {  // ":port"
    std::string_view port = host.substr(1);
    // Example: "localhost:7888" passes, while "localhost:", "localhost:12a" and a port of six or
    // more digits are bad.
    if (host.front() != ':' || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return HostVerdict::kBad;
    }
  }
  if (Groundwork::AsciiIEquals(name, "localhost") || name == "[::1]") return HostVerdict::kServe;
  unsigned char address[4];
  if (name.substr(0, 4) == "127." && name.size() <= 15 &&
      inet_pton(AF_INET, std::string(name).c_str(), address) == 1) {
    return HostVerdict::kServe;
  }
  // Every other name ends here, an empty one included.
  return HostVerdict::kMisdirected;
}

RequestHeadParser::RequestHeadParser(size_t headLimit, uint64_t bodyLimit)
    : headLimit_(headLimit), bodyLimit_(bodyLimit) {}

RequestHeadParser::Status RequestHeadParser::Fail(HttpError e) {
  error_ = MakeErrorCode(e);
  return Status::kBad;
}

RequestHeadParser::Status RequestHeadParser::Parse(std::string_view input, size_t* consumed) {
  *consumed = 0;
  // Once failed, the parser stays failed: later calls return kBad and keep the first error.
  if (error_) return Status::kBad;
  // Runs only on the first call. The method has to be known before Beast sees any byte, since skip
  // can only be set then.
  if (!parser_) {
    const size_t eol = input.find('\n');
    if (eol == std::string_view::npos) {
      // There is no full request line yet, so the head limit applies to everything buffered so
      // far.
      return input.size() >= headLimit_ ? Fail(HttpError::kHeadersTooLong) : Status::kIncomplete;
    }
    const size_t space = input.substr(0, eol).find(' ');
    if (space == 0 || space == std::string_view::npos) return Fail(HttpError::kInvalidRequest);
    const std::string method = Lower(input.substr(0, space));
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(headLimit_));
    // Declared lengths are judged by the transport once the head is known.
    parser_->body_limit(boost::none);
    // When not eager, put returns once the head is done, so the body limit can be set before any
    // body byte is read.
    parser_->eager(false);
    // Beast then treats the message as ending with its head, whatever length it declares.
    if (IsBodylessMethod(method)) parser_->skip(true);
  }

  boost::beast::error_code ec;
  *consumed = parser_->put(boost::asio::buffer(input.data(), input.size()), ec);
  if (ec == http::error::need_more) {
    // The head is not done yet: the request is too long once the buffered bytes reach the limit,
    // otherwise it waits for more.
    return input.size() >= headLimit_ ? Fail(HttpError::kHeadersTooLong) : Status::kIncomplete;
  }
  if (ec == http::error::header_limit) return Fail(HttpError::kHeadersTooLong);
  if (ec == http::error::bad_content_length) return Fail(HttpError::kInvalidRequest);
  if (ec) return Fail(HttpError::kHeadersParse);
  // Covers a put that returned without error before the head finished.
  if (!parser_->is_header_done()) return Status::kIncomplete;

  const auto& message = parser_->get();
  const std::string method = Lower(message.method_string());
  if (method.empty()) return Fail(HttpError::kInvalidRequest);
  if (message.count(http::field::transfer_encoding) != 0 && !parser_->chunked()) {
    return Fail(HttpError::kInvalidRequest);
  }
  // How the body is framed is what the parser itself will go by, not what a
  // header merely mentions ("chunkedx" is not chunked).
  std::optional<uint64_t> contentLength;
  if (auto declared = parser_->content_length()) contentLength = *declared;
  facts_ = GatherFacts(method, TolowerAndSortHeaders(message), contentLength, parser_->chunked(),
                       message.version());
  // From here on, the same parser reads the body under the configured limit.
  parser_->body_limit(bodyLimit_);
  return Status::kComplete;
}

bool RequestHeadParser::DeclaredBodyTooLarge() const {
  // A skipped or zero-length body leaves the parser done, so neither counts. Example: with a limit
  // of 2,500,000 and a Content-Length of 3,000,000 this returns true.
  return parser_ && parser_->is_header_done() && !parser_->is_done() && facts_.contentLength &&
         *facts_.contentLength > bodyLimit_;
}

size_t RequestHeadParser::PutBody(boost::asio::const_buffer bytes, boost::beast::error_code& ec) {
  if (DeclaredBodyTooLarge()) {
    ec = http::error::body_limit;
    return 0;
  }
  return parser_->put(bytes, ec);
}

}  // namespace Lumo::Transport::PicoHttp
