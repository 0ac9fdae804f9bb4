// What the first messages of a TLS connection say about its handshake, read
// from the bytes each side sent, as a relay between them sees them.
#pragma once

#include <cstdint>
#include <span>

namespace ZyrdTest {

enum class Handshake { kUnknown, kFull, kResumed };

// Classifies the handshake from the first bytes the client and the server
// sent: kUnknown while the ClientHello or the ServerHello is incomplete, or
// when either is not TLS. TLS 1.3 resumed a session when the ServerHello
// accepts a pre-shared key; earlier versions when it echoes the non-empty
// session id of the ClientHello (a server does so for a resumed session id
// and for an accepted ticket alike).
Handshake ClassifyHandshake(std::span<const uint8_t> fromClient,
                            std::span<const uint8_t> fromServer);

}  // namespace ZyrdTest
