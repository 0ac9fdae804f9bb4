// The C surface over the session, command and response-tree code. Every
// entry point catches exceptions (allocation failures) and turns them into
// QLC_E_RESOURCES, so nothing propagates into C callers.
#include "platform/kmip/qlkmipsimple.h"

#include <openssl/crypto.h>

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/kmip/command.h"
#include "platform/kmip/handle.h"
#include "platform/kmip/messages.h"
#include "platform/kmip/response_tree.h"
#include "platform/kmip/session_cache.h"
#include "platform/kmip/session_description.h"
#include "platform/kmip/tls_channel.h"

// The object behind a qlc_session handle. Every entry point compares magic with kMagic before
// using it, and the destructor zeroes it, so a pointer whose first word does not hold kMagic is
// refused rather than used.
struct qlc_session {
  static constexpr uint32_t kMagic = 0x716c6353;  // "qlcS"
  uint32_t magic = kMagic;
  Qlc::SessionConfig config;
  std::unique_ptr<Qlc::TlsChannel> channel;
  // Set by Perform when Send or Receive fails; from then on Perform answers QLC_E_COMMUNICATION
  // without using the channel again.
  bool broken = false;  // an exchange broke off; the stream is out of step
  ~qlc_session() { magic = 0; }
};

// The object behind a qlc_session_cache handle, checked by magic in the same way as qlc_session.
struct qlc_session_cache {
  static constexpr uint32_t kMagic = 0x716c6343;  // "qlcC"
  uint32_t magic = kMagic;
  Qlc::SessionCache sessions;
  ~qlc_session_cache() { magic = 0; }
};

namespace Qlc {
namespace {

// A result handle. It shares qlc_handle with nodes, and the kResultMagic in the base tells
// AsResult that the downcast is valid.
struct Result : qlc_handle {
  Result() : qlc_handle{kResultMagic} {}
  ~Result() { magic = 0; }
  int number = 0;
  std::string explanation;
  int cause = QLC_CAUSE_NONE;
  std::unique_ptr<Tree> tree;  // successful perform only
  std::string serverCertPem;   // failed connect with an untrusted server only
};

// Returns null only when the allocation fails; qlc_ok and qlc_explain read a null result as out of
// memory. The stored cause is what CauseOf gives for the number and the cause passed in, so
// callers need only pass a cause when they have one.
qlc_result* MakeResult(int number, std::string explanation, int cause = 0) {
  auto* r = new (std::nothrow) Result();
  if (r == nullptr) return nullptr;
  r->number = number;
  r->explanation = std::move(explanation);
  r->cause = CauseOf(Failure{number, {}, cause});
  return r;
}

// Case-insensitive search for "certificate" anywhere in the text: each byte is lowered before it
// is compared with the lower-case word. For example, "Bad Certificate" matches at its fifth byte.
// A text shorter than eleven bytes never enters the loop.
bool MentionsCertificate(std::string_view text) {
  constexpr std::string_view kWord = "certificate";
  for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < kWord.size() && std::tolower(static_cast<unsigned char>(text[i + j])) == kWord[j]) {
      ++j;
    }
    if (j == kWord.size()) return true;
  }
  return false;
}

// The cause of a response that did not succeed, from its result reason.
int ResponseCause(const Response& response) {
  // KMIP result reasons: 1 gives ITEM_NOT_FOUND. For 3, the message decides between
  // CLIENT_REJECTED and AUTHENTICATION. Any other reason gives OTHER.
  constexpr int64_t kItemNotFound = 1;
  constexpr int64_t kAuthenticationNotSuccessful = 3;
  if (response.resultReason == kItemNotFound) return QLC_CAUSE_ITEM_NOT_FOUND;
  if (response.resultReason != kAuthenticationNotSuccessful) return QLC_CAUSE_OTHER;
  return MentionsCertificate(response.resultMessage) ? QLC_CAUSE_CLIENT_REJECTED
                                                     : QLC_CAUSE_AUTHENTICATION;
}

// Null for null, for a node, and for any handle whose magic is not kResultMagic. Callers use the
// null to choose their error.
const Result* AsResult(const qlc_handle* h) {
  return h != nullptr && h->magic == kResultMagic ? static_cast<const Result*>(h) : nullptr;
}

const Node* AsNode(const qlc_handle* h) {
  return h != nullptr && h->magic == kNodeMagic ? static_cast<const Node*>(h) : nullptr;
}

// The node a look-up starts from: a node itself, or the root of a result's
// response tree.
const Node* StartNode(const qlc_handle* from) {
  if (const Node* n = AsNode(from)) return n;
  const Result* r = AsResult(from);
  // A failed result has no tree, so a look-up from it yields null, which callers turn into
  // QLC_E_BAD_ARGUMENT.
  return r != nullptr && r->tree ? &r->tree->root : nullptr;
}

// Buffers handed to callers carry a header so that qlc_free can wipe them.
struct AllocHeader {
  static constexpr uint64_t kMagic = 0x716c632d616c6c63;
  uint64_t magic;
  // The body length including any NUL terminator, so that qlc_free overwrites the terminator as
  // well.
  uint64_t size;
};

// Allocates the header and the body in one malloc and returns the address just past the header.
// For example, 5 text bytes with terminate give size 6: the block is sizeof(AllocHeader)+6 bytes
// and body[5] is 0.
void* CopyOut(const void* data, size_t n, bool terminate) {
  size_t size = n + (terminate ? 1 : 0);
  auto* h = static_cast<AllocHeader*>(std::malloc(sizeof(AllocHeader) + size));
  if (h == nullptr) return nullptr;
  h->magic = AllocHeader::kMagic;
  h->size = size;
  auto* body = reinterpret_cast<unsigned char*>(h + 1);
  // An empty node may have no data pointer, so memcpy is skipped when there is nothing to copy.
  if (n > 0) std::memcpy(body, data, n);
  if (terminate) body[n] = 0;
  return body;
}

// Brackets a host that contains ':' so the port stays separable. For example, host "::1" and port
// 5696 give "[::1]:5696", and "keys" gives "keys:5696".
std::string PeerText(const SessionConfig& c) {
  const std::string& h = c.server.host;
  return (h.find(':') != std::string::npos ? "[" + h + "]" : h) + ":" +
         std::to_string(c.server.port);
}

// Records why a look-up failed in the node's tree, where qlc_explain of a successful result finds
// it, and returns the error number unchanged.
int Fail(const Node* node, int number, std::string why) {
  if (node->tree != nullptr) node->tree->lookupError = std::move(why);
  return number;
}

int ValueOf(const char* path, const qlc_handle* from, const char* format, va_list args) {
  const Node* start = StartNode(from);
  if (start == nullptr || format == nullptr) return QLC_E_BAD_ARGUMENT;
  // Names the value in error texts. For example, path "Symmetric_Key/Length" gives
  // "'Symmetric_Key/Length' is not an integer".
  std::string where = path != nullptr && *path ? "'" + std::string(path) + "'" : "the node";
  std::string why;
  // A null path reads the start node itself. When FindPath fails, the reason it gives is recorded
  // on the start node's tree.
  const Node* node = path != nullptr ? FindPath(*start, path, &why) : start;
  if (node == nullptr) return Fail(start, QLC_E_NOT_FOUND, why);
  std::string_view f = format;
  if (f == "d") {
    if (node->kind != Node::Kind::kInteger) {
      return Fail(node, QLC_E_WRONG_TYPE, where + " is not an integer");
    }
    // The node holds a wider integer than int, so values outside INT_MIN..INT_MAX (3000000000,
    // say) are refused before the cast instead of being truncated.
    if (node->integer < INT_MIN || node->integer > INT_MAX) {
      return Fail(node, QLC_E_WRONG_TYPE, where + " does not fit an int");
    }
    *va_arg(args, int*) = static_cast<int>(node->integer);
    return QLC_OK;
  }
  if (f == "bs") {
    if (node->kind != Node::Kind::kBytes && node->kind != Node::Kind::kText) {
      return Fail(node, QLC_E_WRONG_TYPE, where + " is not a byte string");
    }
    // The length goes out through an int*, so a longer buffer could not be reported.
    if (node->bytes.size() > INT_MAX) return Fail(node, QLC_E_WRONG_TYPE, where + " is too long");
    unsigned char** bytes = va_arg(args, unsigned char**);
    int* length = va_arg(args, int*);
    void* copy = CopyOut(node->bytes.data(), node->bytes.size(), false);
    if (copy == nullptr) return QLC_E_RESOURCES;
    *bytes = static_cast<unsigned char*>(copy);
    *length = static_cast<int>(node->bytes.size());
    return QLC_OK;
  }
  // Integers are written out in decimal. Text is copied with a NUL added. Bytes are refused
  // because they may hold zeros.
  if (f == "%s" || f == "s") {
    std::string number;
    const void* data = node->bytes.data();
    size_t n = node->bytes.size();
    if (node->kind == Node::Kind::kInteger) {
      number = std::to_string(node->integer);
      data = number.data();
      n = number.size();
    } else if (node->kind != Node::Kind::kText) {
      return Fail(node, QLC_E_WRONG_TYPE, where + " is not a text");
    }
    void* copy = CopyOut(data, n, true);
    if (copy == nullptr) return QLC_E_RESOURCES;
    *va_arg(args, char**) = static_cast<char*>(copy);
    return QLC_OK;
  }
  // Output places are filled only on the success paths above, so every failure leaves the caller's
  // variables untouched.
  return Fail(node, QLC_E_BAD_ARGUMENT, "unknown value format '" + std::string(f) + "'");
}

qlc_result* Perform(qlc_session* s, const char* command, va_list args) {
  if (s == nullptr || s->magic != qlc_session::kMagic) {
    return MakeResult(QLC_E_BAD_ARGUMENT, "not an open session");
  }
  if (command == nullptr) return MakeResult(QLC_E_BAD_ARGUMENT, "no command text");
  Request request;
  // Requests carry the protocol version from the session description.
  request.versionMajor = s->config.versionMajor;
  request.versionMinor = s->config.versionMinor;
  std::string error;
  {
    // The source reads the command's conversions from the variable arguments and exists only for
    // the duration of the parse.
    VaListSource source(args);
    if (!ParseCommand(command, &source, &request, &error)) {
      return MakeResult(QLC_E_BAD_COMMAND, error);
    }
  }
  // Checked after parsing, so a bad command on a broken session still reports QLC_E_BAD_COMMAND.
  if (s->broken || !s->channel) {
    return MakeResult(QLC_E_COMMUNICATION, "the session broke off in an earlier command");
  }
  Groundwork::SecureBytes wire = EncodeRequest(request);
  // Refused before anything is sent, so an oversized request leaves the session in step and
  // usable.
  if (wire.size() > Ttlv::kMaxMessageSize) {
    return MakeResult(QLC_E_BAD_COMMAND, "invalid command: the request is too large");
  }
  std::string peer = PeerText(s->config);
  Failure f = s->channel->Send(wire);
  Groundwork::SecureBytes message;
  if (!f) f = s->channel->Receive(&message);
  // The stream position is unknown after a failed send or receive, so the session is marked broken
  // for every later command.
  if (f) {
    s->broken = true;
    return MakeResult(f.number, "key server " + peer + ": " + f.explanation, f.cause);
  }
  Response response;
  if (!DecodeResponse(message, request.operation, &response, &error)) {
    return MakeResult(QLC_E_MALFORMED_RESPONSE, "key server " + peer + ": " + error);
  }
  // The server answered in step but refused, so the session stays usable. The cause comes from the
  // result reason.
  if (response.resultStatus != kResultSuccess) {
    return MakeResult(QLC_E_OPERATION_FAILED,
                      "key server " + peer + ": " + DescribeFailure(response),
                      ResponseCause(response));
  }
  std::unique_ptr<Tree> tree = BuildTree(request.operation, response.payload);
  qlc_result* r = MakeResult(QLC_OK, "");
  // If the result cannot be allocated, the tree is freed here and the caller sees a null result.
  if (r != nullptr) static_cast<Result*>(r)->tree = std::move(tree);
  return r;
}

qlc_result* Connect(qlc_session** session, qlc_session_cache* cache, const char* description) {
  if (session == nullptr) return MakeResult(QLC_E_BAD_ARGUMENT, "no place for the session handle");
  *session = nullptr;
  if (description == nullptr) return MakeResult(QLC_E_BAD_ARGUMENT, "no session description");
  if (cache != nullptr && cache->magic != qlc_session_cache::kMagic) {
    return MakeResult(QLC_E_BAD_ARGUMENT, "not a session cache");
  }
  // Owned by unique_ptr until the handshake succeeds, so each failure path frees the half-built
  // session.
  auto s = std::make_unique<qlc_session>();
  std::string error;
  if (!ParseSessionDescription(description, &s->config, &error)) {
    return MakeResult(QLC_E_BAD_DESCRIPTION, error);
  }
  std::string server_cert;
  Failure f = TlsChannel::Open(s->config, cache != nullptr ? &cache->sessions : nullptr,
                               &s->channel, &server_cert);
  if (f) {
    qlc_result* r =
        MakeResult(f.number, "key server " + PeerText(s->config) + ": " + f.explanation, f.cause);
    // The server's certificate is kept only if Open supplied one. It may be empty, and
    // qlc_fetch_server_credentials then reports QLC_E_NO_SERVER_CREDENTIALS.
    if (r != nullptr) static_cast<Result*>(r)->serverCertPem = std::move(server_cert);
    return r;
  }
  *session = s.release();
  return MakeResult(QLC_OK, "");
}

}  // namespace
}  // namespace Qlc

using namespace Qlc;

extern "C" {

qlc_result* qlc_connect_key_manager(qlc_session** session, const char* description, ...) {
  // The variable arguments are never read; the description is passed through literally, without a
  // cache.
  return qlc_connect_key_manager_cached(session, nullptr, description);
}

qlc_result* qlc_connect_key_manager_cached(qlc_session** session, qlc_session_cache* cache,
                                           const char* description) {
  try {
    return Connect(session, cache, description);
  } catch (...) {
    return MakeResult(QLC_E_RESOURCES, "out of memory");
  }
}

// Null when out of memory.
qlc_session_cache* qlc_new_session_cache(void) { return new (std::nothrow) qlc_session_cache(); }

void qlc_free_session_cache(qlc_session_cache* cache) {
  if (cache == nullptr || cache->magic != qlc_session_cache::kMagic) return;
  delete cache;
}

int qlc_ok(const qlc_result* result) {
  const Result* r = AsResult(result);
  // A null result can only come from a failed allocation in MakeResult, hence QLC_E_RESOURCES; any
  // other non-result handle is a bad argument.
  return r != nullptr ? r->number : (result == nullptr ? QLC_E_RESOURCES : QLC_E_BAD_ARGUMENT);
}

const char* qlc_explain(const qlc_result* result) {
  const Result* r = AsResult(result);
  if (r == nullptr) return result == nullptr ? "no result (out of memory)" : "not a result handle";
  if (r->number != QLC_OK) return r->explanation.c_str();
  // A successful result's text is the reason its most recent failed look-up recorded, or "" when
  // none failed.
  return r->tree ? r->tree->lookupError.c_str() : "";
}

int qlc_cause(const qlc_result* result) {
  const Result* r = AsResult(result);
  return r != nullptr ? r->cause : QLC_CAUSE_OTHER;
}

void qlc_release(qlc_result* result) {
  // AsResult rejects node handles, so passing a node frees nothing that belongs to a result.
  if (const Result* r = AsResult(result)) delete r;
}

void qlc_disconnect_key_manager(qlc_session* session) {
  if (session == nullptr || session->magic != qlc_session::kMagic) return;
  delete session;
}

qlc_result* qlc_perform(qlc_session* session, const char* command, ...) {
  va_list args;
  va_start(args, command);
  qlc_result* r;
  try {
    r = Perform(session, command, args);
  } catch (...) {
    r = MakeResult(QLC_E_RESOURCES, "out of memory");
  }
  // va_end runs on both the normal and the exception path, because the catch assigns r instead of
  // returning.
  va_end(args);
  return r;
}

int qlc_value_of(const char* path, const qlc_handle* from, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n;
  try {
    n = ValueOf(path, from, format, args);
  } catch (...) {
    n = QLC_E_RESOURCES;
  }
  va_end(args);
  return n;
}

const qlc_node* qlc_find(const char* path, const qlc_handle* from) {
  const Node* start = StartNode(from);
  if (start == nullptr || path == nullptr) return nullptr;
  try {
    std::string why;
    const Node* node = FindPath(*start, path, &why);
    // The reason is written only when the look-up fails.
    if (node == nullptr && start->tree != nullptr) start->tree->lookupError = why;
    return node;
  } catch (...) {
    return nullptr;
  }
}

const qlc_node* qlc_next(const qlc_node* node) {
  const Node* n = AsNode(node);
  return n != nullptr ? n->next : nullptr;
}

void qlc_free(void* pointer) {
  if (pointer == nullptr) return;
  // Steps back from the body to the header that CopyOut placed in front of it. The buffer is wiped
  // and freed only if the header's magic matches.
  auto* h = static_cast<AllocHeader*>(pointer) - 1;
  if (h->magic != AllocHeader::kMagic) return;
  OPENSSL_cleanse(pointer, h->size);
  // Cleared before the free, so the header no longer holds the magic qlc_free checks for.
  h->magic = 0;
  std::free(h);
}

int qlc_fetch_server_credentials(const qlc_result* result, qlc_server_credentials** credentials) {
  if (credentials == nullptr) return QLC_E_BAD_ARGUMENT;
  *credentials = nullptr;
  const Result* r = AsResult(result);
  if (r == nullptr) return QLC_E_BAD_ARGUMENT;
  if (r->serverCertPem.empty()) return QLC_E_NO_SERVER_CREDENTIALS;
  size_t n = r->serverCertPem.size();
  // The record, the PEM text and its NUL share one allocation, so qlc_free_credentials releases
  // all of them with one free.
  auto* c =
      static_cast<qlc_server_credentials*>(std::malloc(sizeof(qlc_server_credentials) + n + 1));
  if (c == nullptr) return QLC_E_RESOURCES;
  auto* data = reinterpret_cast<unsigned char*>(c + 1);
  std::memcpy(data, r->serverCertPem.data(), n);
  data[n] = 0;
  c->format = QLC_CERT_FORMAT_PEM;
  c->data = data;
  c->length = static_cast<uint32_t>(n);
  *credentials = c;
  return QLC_OK;
}

void qlc_free_credentials(qlc_server_credentials* credentials) { std::free(credentials); }

}  // extern "C"
