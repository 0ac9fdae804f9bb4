// TLS session resumption: which connections resume a session that a cache
// kept, against the real KMIP server (TLS 1.2 tickets) and the fake one
// (TLS 1.3 tickets), as a relay that reads the handshakes counts them.
#include <gtest/gtest.h>

#include <memory>

#include "platform/kmip/tls_channel.h"
#include "tests/kmip/kmip_test_util.h"
#include "tests/support/fakes.h"
#include "tests/support/kmip_messages.h"
#include "tests/support/loopback_server.h"

namespace {

using namespace KmipTest;
using ZyrdTest::Handshake;
using ZyrdTest::TcpRelay;

using CachePtr = std::unique_ptr<qlc_session_cache, void (*)(qlc_session_cache*)>;

// A session is resumed only by a connection to the same server with the same
// trusted certificates and client certificate. A connection whose settings
// do not trust the server fails however many sessions to it the cache holds.
TEST(Resumption, OnlyTheSameServerAndVerificationSettingsResume) {
  ZyrdTest::FakeKmipServer fake(ZyrdTest::Kmip::KeyServer("k", std::vector<uint8_t>(16, 7), 2));
  for (uint16_t target : {ZyrdTest::KmipPort(), fake.port()}) {
    SCOPED_TRACE(target == fake.port() ? "fake server" : "PyKMIP");
    TcpRelay relay(TcpRelay::Mode::kForward, target);
    const uint16_t port = relay.port();
    CachePtr cache(qlc_new_session_cache(), &qlc_free_session_cache);
    Qlc::SessionConfig pinned = Config(port, {});
    pinned.pinnedCertificate = PkiPem("server");
    const struct {
      const char* what;
      Qlc::SessionConfig config;
      bool cached;
      int number;
      Handshake handshake;
    } steps[] = {
        {"first", Config(port), true, 0, Handshake::kFull},
        {"same settings", Config(port), true, 0, Handshake::kResumed},
        {"and again", Config(port), true, 0, Handshake::kResumed},
        {"without the cache", Config(port), false, 0, Handshake::kFull},
        {"the server's own certificate trusted", Config(port, {"server"}), true, 0,
         Handshake::kFull},
        {"another client certificate", Config(port, {"ca"}, "client2"), true, 0, Handshake::kFull},
        {"the host by name", Config(port, {"ca"}, "client", 5, "localhost"), true, 0,
         Handshake::kFull},
        {"the server's certificate pinned", pinned, true, 0, Handshake::kFull},
        {"pinned again", pinned, true, 0, Handshake::kResumed},
        {"a CA that does not vouch for the server", Config(port, {"other_ca"}), true,
         QLC_E_UNTRUSTED_SERVER, Handshake::kFull},
        {"that CA again", Config(port, {"other_ca"}), true, QLC_E_UNTRUSTED_SERVER,
         Handshake::kFull},
        {"no trusted certificate", Config(port, {}), true, QLC_E_UNTRUSTED_SERVER,
         Handshake::kFull},
        {"none again", Config(port, {}), true, QLC_E_UNTRUSTED_SERVER, Handshake::kFull},
        {"the first settings", Config(port), true, 0, Handshake::kResumed},
    };
    for (const auto& step : steps) {
      const size_t full = relay.fullHandshakes(), resumed = relay.resumedHandshakes();
      {
        Connection c(step.config, step.cached ? cache.get() : nullptr);
        ASSERT_EQ(c.number, step.number) << step.what << ": " << c.explanation;
        if (c.number == 0) {
          EXPECT_EQ(Perform(c.session, "Query, Versions").number(), 0) << step.what;
        }
      }
      const bool wasResumed = step.handshake == Handshake::kResumed;
      EXPECT_EQ(relay.fullHandshakes() - full, wasResumed ? 0u : 1u) << step.what;
      EXPECT_EQ(relay.resumedHandshakes() - resumed, wasResumed ? 1u : 0u) << step.what;
    }
  }
}

// However often it is resumed, a session serves at most an hour after the
// full handshake that verified the server.
TEST(Resumption, ASessionServesAnHourAfterTheServerWasVerified) {
  ZyrdTest::FakeClock clock;
  Qlc::SessionCache cache(clock);
  const Qlc::SessionConfig config = Config(ZyrdTest::KmipPort());
  auto resumes = [&] {
    std::unique_ptr<Qlc::TlsChannel> channel;
    std::string pem;
    Qlc::Failure f = Qlc::TlsChannel::Open(config, &cache, &channel, &pem);
    EXPECT_FALSE(f) << f.explanation;
    return channel && channel->Resumed();
  };
  EXPECT_FALSE(resumes());
  clock.AdvanceUs(59 * 60 * 1000000ull);
  EXPECT_TRUE(resumes());
  clock.AdvanceUs(61 * 1000000ull);
  EXPECT_FALSE(resumes());
  EXPECT_TRUE(resumes());
  EXPECT_EQ(cache.Size(), 1u);
}

}  // namespace
