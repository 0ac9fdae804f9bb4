// The key server client's pure logic: session descriptions, result mapping,
// key-state and master-key checks, version support, the offline grace.
#include <gtest/gtest.h>

#include "kms/kmip_kms.h"
#include "kms/offline_grace.h"
#include "platform/util/hex.h"
#include "tests/support/log_capture.h"

namespace {

using namespace Zyrd::Kms;
using Groundwork::HexEncode;

// Syntactically valid certificate blocks (the base64 need not be a real
// certificate for standardisation); B is not in the standard layout.
const std::string kCertA = "-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n";
const std::string kCertB = "-----BEGIN CERTIFICATE-----\r\nREVG\r\n-----END CERTIFICATE-----";
const std::string kCertBStandard = "-----BEGIN CERTIFICATE-----\nREVG\n-----END CERTIFICATE-----\n";

std::shared_ptr<KmsInfo> Info() {
  auto info = std::make_shared<KmsInfo>();
  info->name = "p1";
  info->masterKeyId = "mk-1";
  info->servers = {{"s1", "kmip.example", 5696}, {"s2", "::1", 15696}};
  return info;
}

std::string Session(const std::shared_ptr<KmsInfo>& info, uint32_t server, bool trust,
                    const std::string& cert = "") {
  return std::string(KmipKms(info).BuildSession(server, trust, cert).view());
}

TEST(SessionDescription, MinimalFormAndTimeout) {
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  auto info = Info();
  info->trustedServerCertificates = {kCertA};
  EXPECT_EQ(Session(info, 0, true),
            "Presentation={Protocol=KMIP, Version='1.1', Format=TTLV}, Session = {Protocol=SSL, "
            "Host='kmip.example', Port='5696', Timeout=60:Seconds, User_Trust, Authenticate}, "
            "Trusted_Cert=PEM:[" +
                HexEncode(kCertA) + "]");
  info->connectionTimeout = 30;
  EXPECT_NE(Session(info, 0, false).find(", Timeout=30:Seconds, "), std::string::npos);
}

TEST(SessionDescription, ProxyAndClientCertificateItems) {
  auto info = Info();
  info->proxyHost = "proxy.local";
  info->proxyPort = 3128;
  info->clientCertificate = kCertB;
  info->clientPrivateKey.assign("-----BEGIN PRIVATE KEY-----\r\nS0VZ\r\n-----END PRIVATE KEY-----");
  // The certificate goes twice, standardised; the key once, as it is.
  EXPECT_NE(Session(info, 1, false)
                .find("Session = {Proxy={Protocol=HTTP, Host='proxy.local', Port='3128'},"
                      "Protocol=SSL, Host='::1', Port='15696', Timeout=60:Seconds, "
                      "Certificate=PEM:[" +
                      HexEncode(kCertBStandard) + "], Public=PEM:[" + HexEncode(kCertBStandard) +
                      "], Private=PEM:[" + HexEncode(info->clientPrivateKey.view()) +
                      "],User_Trust, Authenticate}"),
            std::string::npos);
}

TEST(SessionDescription, TrustSelection) {
  ZyrdTest::LogCapture log;
  auto info = Info();
  info->trustedServerCertificates = {kCertA, kCertB, "not a pem"};
  EXPECT_NE(
      Session(info, 0, true)
          .find("Trusted_Cert=PEM:[" + HexEncode(kCertA) + "], Trusted_Cert=PEM:[" +
                HexEncode(kCertBStandard) + "], Trusted_Cert=PEM:[" + HexEncode("not a pem") + "]"),
      std::string::npos);
  EXPECT_TRUE(log.Has(3, "Could not standardize server certificate.\n"));
  // An explicit certificate replaces the configured list, as the one the
  // server must present.
  std::string explicitOnly = Session(info, 0, true, kCertB);
  EXPECT_EQ(explicitOnly.find(HexEncode(kCertA)), std::string::npos);
  EXPECT_NE(explicitOnly.find("}, Pinned_Cert=PEM:[" + HexEncode(kCertBStandard) + "]"),
            std::string::npos);
  EXPECT_EQ(explicitOnly.find("Trusted_Cert"), std::string::npos);
  // Without trust nothing is sent, configured certificates or not.
  EXPECT_EQ(Session(info, 0, false).find("Trusted_Cert"), std::string::npos);
  info->clientCertificate = "garbage";
  Session(info, 0, false);
  EXPECT_TRUE(log.Has(3, "Could not standardize client certificate.\n"));
}

TEST(KmsChecks, ErrorNumbersKeyStatesAndMasterKeys) {
  EXPECT_EQ(MapKmipError(0), Ok);
  EXPECT_EQ(MapKmipError(75), KeyServerCommunicationError);
  EXPECT_EQ(MapKmipError(105), KeyServerTimeout);
  EXPECT_EQ(MapKmipError(110), KmipFailure);
  EXPECT_EQ(MapKmipError(1006), KmipFailure);

  // The states a server reports are shown against the servers; these are the rest.
  std::string reason;
  EXPECT_EQ(CheckKeyState(-1, reason), KmipFailure);
  EXPECT_EQ(reason, "The key state is unknown");
  for (int state : {2, 0, 7, 100, -2}) EXPECT_EQ(CheckKeyState(state, reason), Ok) << state;

  MasterKeyFlags flags;
  EXPECT_EQ(CheckMasterKey(24, 2, flags, reason), MasterKeyLengthUnsupported);
  EXPECT_TRUE(flags.found && flags.usable && !flags.sizeSupported);
  EXPECT_EQ(reason, "Key size 192 bits is not in supported key sizes 128, 256");
  EXPECT_EQ(CheckMasterKey(0, 2, flags, reason), MasterKeyNotFound);
  EXPECT_EQ(reason, "Key not found");
  EXPECT_FALSE(flags.found);
  EXPECT_EQ(CheckMasterKey(32, 5, flags, reason), MasterKeyUnusable);
  EXPECT_TRUE(flags.found && !flags.usable);
}

TEST(KmsChecks, VersionSupportAndServerIndex) {
  for (const char* yes : {"1.1", "1.2", "1.4", "1.10", "1.9"}) {
    EXPECT_TRUE(IsVersionSupported(yes)) << yes;
  }
  for (const char* no : {"1.0", "2.0", "1", "1.", "", "abc", "1.x", "1.1.1", "0.9", "1.1a"}) {
    EXPECT_FALSE(IsVersionSupported(no)) << no;
  }
  KmipKms client(Info());
  std::string name, wrapped, reason;
  EXPECT_NE(client.GetServerName(2, name), 0);
  // Every operation that takes a server index refuses one beyond the servers.
  Groundwork::SecureString key;
  Groundwork::SecureBytes master;
  int32_t state = 0;
  std::string pem;
  std::vector<std::string> versions;
  EXPECT_EQ(client.GenerateKey(2, 16, key, wrapped, reason), OtherFailure);
  EXPECT_EQ(client.Decrypt(2, wrapped, key, reason), OtherFailure);
  EXPECT_EQ(client.GetMasterKey(2, "mk-1", true, master, state, reason), OtherFailure);
  EXPECT_EQ(client.GetRemoteServerCertificate(2, pem, reason), OtherFailure);
  EXPECT_EQ(client.DiscoverVersions(7, true, "", reason, versions), OtherFailure);
  EXPECT_EQ(reason, "No server with index 7");
}

}  // namespace

namespace {

using namespace Zyrd::Kms;

// Which outcomes of a refresh keep the cached key on grace, and until when.
TEST(OfflineGrace, OnlyARefreshThatHearsFromNoServerKeepsAConfirmedKeyWithinTheGrace) {
  constexpr uint64_t kConfirmed = 1'000'000'000, kMinute = 60'000'000;
  struct Case {
    const char* what;
    GraceFacts facts;
    uint64_t until;
  } cases[] = {
      {"no server reached, within the grace",
       {false, true, kConfirmed, kConfirmed + kMinute, 90},
       kConfirmed + 90'000'000},
      {"grace 0 (the setting's default)", {false, true, kConfirmed, kConfirmed + kMinute, 0}, 0},
      {"the grace has run out", {false, true, kConfirmed, kConfirmed + 90'000'000, 90}, 0},
      {"a server answered", {true, true, kConfirmed, kConfirmed + kMinute, 600}, 0},
      {"no key confirmed", {false, false, 0, kConfirmed, 600}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(OfflineGraceUntil(c.facts), c.until) << c.what;

  // Every answer a server gives ends the grace; only silence keeps it.
  for (auto r : {Ok, MasterKeyNotFound, MasterKeyPreActive, MasterKeyUnusableForEncryption,
                 MasterKeyUnusable, MasterKeyLengthUnsupported, KmipFailure, NoSupportedVersions}) {
    EXPECT_TRUE(IsAnswerFromServer(r)) << r;
  }
  EXPECT_FALSE(IsAnswerFromServer(KeyServerCommunicationError));
  EXPECT_FALSE(IsAnswerFromServer(KeyServerTimeout));
}

}  // namespace
