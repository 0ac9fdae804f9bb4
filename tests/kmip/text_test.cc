// Session descriptions and command texts.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "platform/kmip/command.h"
#include "platform/kmip/session_description.h"
#include "tests/support/hex.h"

namespace {

using Qlc::SessionConfig;
using ZyrdTest::Hex;

const std::string kHead = "Presentation={Protocol=KMIP, Version='1.1', Format=TTLV}, Session = {";
const std::string kTail = "User_Trust, Authenticate}";

SessionConfig Parse(const std::string& text) {
  SessionConfig c;
  std::string error;
  EXPECT_TRUE(Qlc::ParseSessionDescription(text, &c, &error)) << error;
  return c;
}

TEST(SessionDescription, ReadsWhatTheKeyServerClientWritesAndWritesItBack) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";
  const std::string text =
      kHead +
      "Proxy={Protocol=HTTP, Host='proxy.example', Port='3128'},"
      "Protocol=SSL, Host='kms.example', Port='5696', Timeout=30:Seconds, "
      "Certificate=PEM:[" +
      Hex(cert) + "], Public=PEM:[" + Hex(cert) + "], Private=PEM:[" + Hex(key) + "]," + kTail +
      ", Trusted_Cert=PEM:[" + Hex(std::string("one")) + "], Trusted_Cert=PEM:[" +
      Hex(std::string("two")) + "], Pinned_Cert=PEM:[" + Hex(std::string("three")) + "]";
  SessionConfig c = Parse(text);
  ASSERT_TRUE(c.proxy.has_value());
  EXPECT_EQ(c.proxy->host + ":" + std::to_string(c.proxy->port), "proxy.example:3128");
  EXPECT_EQ(c.server.host + ":" + std::to_string(c.server.port), "kms.example:5696");
  EXPECT_EQ(c.timeoutSeconds, 30);
  EXPECT_EQ(c.clientCertificate, cert);
  EXPECT_EQ(c.clientPrivateKey.view(), key);
  EXPECT_EQ(c.trustedCertificates, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(c.pinnedCertificate, "three");
  EXPECT_EQ(Qlc::FormatSessionDescription(c).view(), text);

  c = Parse(kHead + "Protocol=SSL, Host='::1', Port='1', Timeout=60:Seconds, " + kTail);
  EXPECT_FALSE(c.proxy.has_value());
  EXPECT_EQ(c.server.host, "::1");
  EXPECT_TRUE(c.clientCertificate.empty() && c.trustedCertificates.empty());
  // Large time-outs are capped rather than refused.
  c = Parse(kHead + "Protocol=SSL, Host='[::1]', Port='65535', Timeout=999999:Seconds, " + kTail);
  EXPECT_EQ(c.server.host, "::1");
  EXPECT_EQ(c.timeoutSeconds, Qlc::kMaxTimeoutSeconds);
}

// Errors say why and never quote the private key.
TEST(SessionDescription, RefusesWhatItCannotUseAndSaysWhy) {
  const std::string ok = "Protocol=SSL, Host='h', Port='5696', Timeout=5:Seconds, ";
  auto target = [](const std::string& items) { return kHead + "Protocol=SSL, " + items + ", "; };
  const std::pair<std::string, const char*> cases[] = {
      {"", "missing Presentation"},
      {kHead + ok + kTail + ", Bogus=1", "unknown item 'Bogus'"},
      {target("Host='h', Port='0', Timeout=5:Seconds") + kTail, "Port must be"},
      {target("Host='h', Port='70000', Timeout=5:Seconds") + kTail, "Port must be"},
      {target("Host='', Port='1', Timeout=5:Seconds") + kTail, "Host is empty"},
      {target("Host='a b', Port='1', Timeout=5:Seconds") + kTail, "not allowed"},
      {target("Host='h', Port='1', Timeout=0:Seconds") + kTail, "Timeout must"},
      {target("Host='h', Port='1', Timeout=5:Minutes") + kTail, "Timeout must"},
      {kHead + "Protocol=TCP, Host='h', Port='1', Timeout=5:Seconds, " + kTail,
       "Protocol must be SSL"},
      {kHead + ok + "Authenticate}", "missing item 'User_Trust'"},
      {kHead + ok + "Private=PEM:[41]," + kTail, "go together"},
      {kHead + ok + "Certificate=PEM:[41], Public=PEM:[41], Private=PEM:[7365637265746b6579x], " +
           kTail,
       "'Private'"},
      {kHead + ok + kTail + ", Trusted_Cert=PEM:[zz]", "not a hex digit"},
      {kHead + ok + kTail + ", Trusted_Cert=41", "PEM:[hex]"},
      {"Presentation={Protocol=KMIP, Version='2.0', Format=TTLV}, Session = {" + ok + kTail,
       "Version must be 1.1"},
      {kHead + ok + kTail + ", Session={}", "given twice"},
      {kHead + ok + "User_Trust, Authenticate", "expected ',' or '}'"},
      {kHead + "Proxy={Protocol=HTTP, Host='p'}," + ok + kTail, "missing item 'Port' in Proxy"},
      {"Presentation={A={B={C={D={E={F={G={H={}}}}}}}}}", "nested too deeply"},
  };
  for (const auto& [text, fragment] : cases) {
    SessionConfig config;
    std::string error;
    EXPECT_FALSE(Qlc::ParseSessionDescription(text, &config, &error)) << text;
    EXPECT_NE(error.find(fragment), std::string::npos) << text << "\n  -> " << error;
    EXPECT_EQ(error.find("7365"), std::string::npos) << error;
  }
}

// Parses a command from a printf-style template and its arguments.
bool Command(Qlc::Request* out, std::string* error, const char* templ, ...) {
  va_list args;
  va_start(args, templ);
  Qlc::VaListSource source(args);
  bool ok = Qlc::ParseCommand(templ, &source, out, error);
  va_end(args);
  return ok;
}

TEST(CommandText, TheCommandsOfTheKeyServerClient) {
  Qlc::Request r;
  std::string error;
  ASSERT_TRUE(Command(&r, &error, "Query, Versions")) << error;
  EXPECT_EQ(r.operation, Qlc::Operation::kDiscoverVersions);
  EXPECT_FALSE(r.withCredential);

  ASSERT_TRUE(Command(&r, &error, "Get, Object, Id=%s", "1234")) << error;
  EXPECT_EQ(r.operation, Qlc::Operation::kGet);
  EXPECT_EQ(r.uniqueIdentifier, "1234");

  ASSERT_TRUE(Command(&r, &error, "Get, Attributes, Id=%s, Names=State", "k")) << error;
  EXPECT_EQ(r.operation, Qlc::Operation::kGetAttributes);
  EXPECT_EQ(r.attributeNames, (std::vector<std::string>{"State"}));

  // Arguments are taken verbatim, whatever characters they hold.
  ASSERT_TRUE(Command(&r, &error,
                      "Get, Object, Id=%s, Options={Authentication={User=%s, Password=%s}}",
                      "id, with} comma", "bob", "p%s'w}, {d="))
      << error;
  EXPECT_EQ(r.uniqueIdentifier, "id, with} comma");
  EXPECT_TRUE(r.withCredential);
  EXPECT_EQ(r.username.view(), "bob");
  EXPECT_EQ(r.password.view(), "p%s'w}, {d=");

  ASSERT_TRUE(Command(&r, &error, "Get, Object, Id=key-%d-%lu%%", -3, 7ul)) << error;
  EXPECT_EQ(r.uniqueIdentifier, "key--3-7%");
}

TEST(CommandText, RefusesOtherCommandsWithoutQuotingArguments) {
  const std::pair<const char*, const char*> cases[] = {
      {"Create, Object, Id=%s", "unknown command"},
      {"Get", "expected"},
      {"Get, Object", "missing Id"},
      {"Get, Object, Id=%s, Names=State", "unknown item 'Names'"},
      {"Get, Object, Id=%s, Id=%s", "given twice"},
      {"Get, Object, Id=%s, Options={Authentication={User=%s}}", "both User and Password"},
      {"Get, Object, Id=%5s", "unsupported conversion"},
      {"Get, Object, Id=%", "incomplete conversion"},
  };
  for (auto [templ, fragment] : cases) {
    Qlc::Request r;
    std::string error;
    EXPECT_FALSE(Command(&r, &error, templ, "SECRET", "SECRET", "SECRET")) << templ;
    EXPECT_NE(error.find(fragment), std::string::npos) << templ << " -> " << error;
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
  }
  Qlc::Request r;
  std::string error;
  EXPECT_FALSE(Command(&r, &error, "Get, Object, Id=%s", static_cast<const char*>(nullptr)));
  EXPECT_NE(error.find("null text"), std::string::npos) << error;
}

}  // namespace
