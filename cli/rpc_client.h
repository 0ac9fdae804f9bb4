// The daemon's JSON-RPC API as zyrctl calls it: one POST /api per call over
// HTTP/1.1 to 127.0.0.1, with the host admin token as bearer token.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "platform/util/secure_buffer.h"

namespace Zyrctl {

struct CallResult {
  enum class Kind {
    kOutput,     // the operation answered; `value` is its output
    kError,      // the operation failed; `value` is result.error
    kTransport,  // no usable answer (daemon down, time-out, not JSON-RPC); see `problem`
  };
  Kind kind = Kind::kTransport;
  boost::json::value value;
  std::string problem;
};

class RpcClient {
 public:
  RpcClient(uint16_t port, Groundwork::SecureString token, std::chrono::seconds timeout)
      : port_(port), token_(std::move(token)), timeout_(timeout) {}

  // Calls `method` with `params` (an object, or null for none). The tree
  // the answer is parsed into wipes its memory when released: outputs may
  // hold keys.
  CallResult Call(const std::string& method, const boost::json::value& params);

 private:
  uint16_t port_;
  Groundwork::SecureString token_;
  std::chrono::seconds timeout_;
  int64_t next_id_ = 1;
};

// The one-line, readable text of a result.error: its messages' default texts,
// or its error type when it has none.
std::string ErrorLine(const boost::json::value& error);

}  // namespace Zyrctl
