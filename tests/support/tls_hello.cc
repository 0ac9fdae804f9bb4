/*
 * Classifies a relayed TLS handshake as full or resumed by parsing the ClientHello and ServerHello
 * out of the raw bytes each side sent. Reader is a bounds-checked cursor whose failure is sticky,
 * so a run of reads can be checked once at the end. FirstMessage joins handshake records until the
 * first message of the expected type is whole. ClassifyHandshake then compares session ids and
 * scans the ServerHello extensions.
 */
#include "tests/support/tls_hello.h"

#include <algorithm>
#include <vector>

namespace ZyrdTest {
namespace {

constexpr uint8_t kHandshakeRecord = 22;
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
constexpr uint16_t kPreSharedKey = 41;
constexpr uint16_t kSupportedVersions = 43;
constexpr uint16_t kTls13 = 0x0304;

// Reads big-endian numbers and runs of bytes; any read past the end fails
// the reader for good.
struct Reader {
  // `rest` shrinks from the front on each successful read; once `ok` is false, every later read
  // returns 0 or an empty span and consumes nothing.
  std::span<const uint8_t> rest;
  bool ok = true;

  uint32_t Number(size_t bytes) {
    if (!ok || rest.size() < bytes) return Fail();
    uint32_t n = 0;
    // Big-endian accumulation: bytes 0x01 0x02 read with Number(2) give 258; at most 4 bytes fit
    // the result.
    for (size_t i = 0; i < bytes; ++i) n = (n << 8) | rest[i];
    rest = rest.subspan(bytes);
    return n;
  }
  std::span<const uint8_t> Bytes(size_t n) {
    // The comma operator runs Fail for its side effect and then yields an empty span.
    if (!ok || rest.size() < n) return Fail(), std::span<const uint8_t>();
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
  uint32_t Fail() {
    ok = false;
    return 0;
  }
};

enum class Read { kIncomplete, kBad, kDone };

// The body of the first handshake message, which may span records.
Read FirstMessage(std::span<const uint8_t> bytes, uint8_t type, std::vector<uint8_t>& body) {
  std::vector<uint8_t> stream;
  Reader records{bytes};
  while (!records.rest.empty()) {
    const uint32_t contentType = records.Number(1);
    records.Number(2);  // record version
    const uint32_t length = records.Number(2);
    std::span<const uint8_t> payload = records.Bytes(length);
    // A record whose header or body is cut short ends the loop as incomplete rather than bad, so
    // more bytes can arrive later.
    if (!records.ok) break;  // a record not yet complete
    if (contentType != kHandshakeRecord) return Read::kBad;
    // Payloads are appended across records and the message header is re-read from the start of the
    // joined stream each time, so a hello split over several records is found once its last piece
    // arrives.
    stream.insert(stream.end(), payload.begin(), payload.end());
    Reader message{stream};
    // A wrong type counts as bad only when the type byte was actually read; an empty stream just
    // means more is needed.
    if (message.Number(1) != type && message.ok) return Read::kBad;
    const uint32_t size = message.Number(3);
    std::span<const uint8_t> content = message.Bytes(size);
    if (message.ok) {
      body.assign(content.begin(), content.end());
      return Read::kDone;
    }
  }
  return Read::kIncomplete;
}

}  // namespace

Handshake ClassifyHandshake(std::span<const uint8_t> fromClient,
                            std::span<const uint8_t> fromServer) {
  std::vector<uint8_t> clientHello, serverHello;
  if (FirstMessage(fromClient, kClientHello, clientHello) != Read::kDone ||
      FirstMessage(fromServer, kServerHello, serverHello) != Read::kDone) {
    return Handshake::kUnknown;
  }
  Reader client{clientHello};
  client.Bytes(2 + 32);  // version, random
  // A session id length that runs past the end fails the reader, which turns into kUnknown below.
  std::span<const uint8_t> offeredId = client.Bytes(client.Number(1));
  Reader server{serverHello};
  server.Bytes(2 + 32);
  std::span<const uint8_t> echoedId = server.Bytes(server.Number(1));
  server.Bytes(2 + 1);  // cipher suite, compression
  if (!client.ok || !server.ok) return Handshake::kUnknown;
  bool tls13 = false, pskAccepted = false;
  // Whatever follows the compression method is the extensions block, preceded by a two-byte total
  // length.
  if (!server.rest.empty()) {
    Reader extensions{server.Bytes(server.Number(2))};
    // A malformed extension stops the scan without failing the classification; the flags keep what
    // was seen before it.
    while (extensions.ok && !extensions.rest.empty()) {
      const uint32_t extension = extensions.Number(2);
      Reader data{extensions.Bytes(extensions.Number(2))};
      if (extension == kSupportedVersions) tls13 = data.Number(2) == kTls13;
      if (extension == kPreSharedKey) pskAccepted = true;
    }
  }
  // Before TLS 1.3, an empty offered id always counts as full, even when the server echoes an
  // empty id too.
  const bool resumed = tls13 ? pskAccepted
                             : !offeredId.empty() && std::equal(offeredId.begin(), offeredId.end(),
                                                                echoedId.begin(), echoedId.end());
  return resumed ? Handshake::kResumed : Handshake::kFull;
}

}  // namespace ZyrdTest
