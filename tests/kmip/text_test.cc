// Session descriptions and command texts.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "platform/kmip/command.h"
#include "platform/kmip/session_description.h"

namespace {

using Qlc::SessionConfig;

std::string Hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

bool Parse(const std::string& text, SessionConfig* c, std::string* error) {
  return Qlc::ParseSessionDescription(text, c, error);
}

TEST(SessionDescription, ReadsWhatTheKeyServerClientWrites) {
  const std::string cert = "-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nsecret\n-----END PRIVATE KEY-----\n";
  std::string text =
      "Presentation={Protocol=KMIP, Version='1.1', Format=TTLV}, Session = {"
      "Proxy={Protocol=HTTP, Host='proxy.example', Port='3128'},"
      "Protocol=SSL, Host='kms.example', Port='5696', Timeout=30:Seconds, "
      "Certificate=PEM:[" +
      Hex(cert) + "], Public=PEM:[" + Hex(cert) + "], Private=PEM:[" + Hex(key) +
      "],User_Trust, Authenticate}, Trusted_Cert=PEM:[" + Hex("one") + "], Trusted_Cert=PEM:[" +
      Hex("two") + "]";
  SessionConfig c;
  std::string error;
  ASSERT_TRUE(Parse(text, &c, &error)) << error;
  ASSERT_TRUE(c.proxy.has_value());
  EXPECT_EQ(c.proxy->host, "proxy.example");
  EXPECT_EQ(c.proxy->port, 3128);
  EXPECT_EQ(c.server.host, "kms.example");
  EXPECT_EQ(c.server.port, 5696);
  EXPECT_EQ(c.timeoutSeconds, 30);
  EXPECT_EQ(c.clientCertificate, cert);
  EXPECT_EQ(c.clientPrivateKey.view(), key);
  EXPECT_EQ(c.trustedCertificates, (std::vector<std::string>{"one", "two"}));

  // Formatting writes the same grammar back.
  EXPECT_EQ(Qlc::FormatSessionDescription(c).view(), text);
}

TEST(SessionDescription, MinimalFormWithoutProxyOrClientCertificate) {
  SessionConfig c;
  std::string error;
  ASSERT_TRUE(
      Parse("Presentation={Protocol=KMIP, Version='1.1', Format=TTLV}, Session = "
            "{Protocol=SSL, Host='::1', Port='1', Timeout=60:Seconds, User_Trust, "
            "Authenticate}",
            &c, &error))
      << error;
  EXPECT_FALSE(c.proxy.has_value());
  EXPECT_EQ(c.server.host, "::1");
  EXPECT_TRUE(c.clientCertificate.empty());
  EXPECT_TRUE(c.trustedCertificates.empty());
  // Large time-outs are capped rather than refused.
  ASSERT_TRUE(
      Parse("Presentation={Protocol=KMIP, Version='1.1', Format=TTLV}, Session = "
            "{Protocol=SSL, Host='[::1]', Port='65535', Timeout=999999:Seconds, "
            "User_Trust, Authenticate}",
            &c, &error))
      << error;
  EXPECT_EQ(c.server.host, "::1");
  EXPECT_EQ(c.timeoutSeconds, Qlc::kMaxTimeoutSeconds);
}

TEST(SessionDescription, RefusesWhatItCannotUseAndSaysWhy) {
  const std::string head = "Presentation={Protocol=KMIP, Version='1.1', Format=TTLV}, Session = {";
  const std::string tail = "User_Trust, Authenticate}";
  const std::string ok_target = "Protocol=SSL, Host='h', Port='5696', Timeout=5:Seconds, ";
  struct Case {
    std::string text;
    const char* fragment;
  } cases[] = {
      {"", "missing Presentation"},
      {head + ok_target + tail + ", Bogus=1", "unknown item 'Bogus'"},
      {head + "Protocol=SSL, Host='h', Port='0', Timeout=5:Seconds, " + tail, "Port must be"},
      {head + "Protocol=SSL, Host='h', Port='x', Timeout=5:Seconds, " + tail, "Port must be"},
      {head + "Protocol=SSL, Host='h', Port='70000', Timeout=5:Seconds, " + tail, "Port must be"},
      {head + "Protocol=SSL, Host='', Port='1', Timeout=5:Seconds, " + tail, "Host is empty"},
      {head + "Protocol=SSL, Host='a b', Port='1', Timeout=5:Seconds, " + tail, "not allowed"},
      {head + "Protocol=SSL, Host='h', Port='1', Timeout=0:Seconds, " + tail, "Timeout must"},
      {head + "Protocol=SSL, Host='h', Port='1', Timeout=-5:Seconds, " + tail, "Timeout must"},
      {head + "Protocol=SSL, Host='h', Port='1', Timeout=5:Minutes, " + tail, "Timeout must"},
      {head + "Protocol=TCP, Host='h', Port='1', Timeout=5:Seconds, " + tail,
       "Protocol must be SSL"},
      {head + ok_target + "Authenticate}", "missing item 'User_Trust'"},
      {head + ok_target + "Private=PEM:[41]," + tail, "go together"},
      {head + ok_target + tail + ", Trusted_Cert=PEM:[4]", "odd-length"},
      {head + ok_target + tail + ", Trusted_Cert=PEM:[zz]", "not a hex digit"},
      {head + ok_target + tail + ", Trusted_Cert=41", "PEM:[hex]"},
      {"Presentation={Protocol=KMIP, Version='2.0', Format=TTLV}, Session = {" + ok_target + tail,
       "Version must be 1.1"},
      {head + ok_target + tail + ", Session={}", "given twice"},
      {head + ok_target + tail + "}", "expected ','"},
      {head + ok_target + "User_Trust, Authenticate", "expected ',' or '}'"},
      {head + "Proxy={Protocol=HTTP, Host='p'}," + ok_target + tail,
       "missing item 'Port' in Proxy"},
      {"Presentation={A={B={C={D={E={F={G={H={}}}}}}}}}", "nested too deeply"},
  };
  for (const Case& c : cases) {
    SessionConfig config;
    std::string error;
    EXPECT_FALSE(Parse(c.text, &config, &error)) << c.text;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << c.text << "\n  -> " << error;
  }
}

TEST(SessionDescription, ErrorsNeverQuoteThePrivateKey) {
  std::string text =
      "Presentation={Protocol=KMIP, Version='1.1', Format=TTLV}, Session = {Protocol=SSL, "
      "Host='h', Port='1', Timeout=5:Seconds, Certificate=PEM:[41], Public=PEM:[41], "
      "Private=PEM:[7365637265746b6579x], User_Trust, Authenticate}";
  SessionConfig c;
  std::string error;
  ASSERT_FALSE(Parse(text, &c, &error));
  EXPECT_EQ(error.find("7365"), std::string::npos) << error;
  EXPECT_NE(error.find("'Private'"), std::string::npos) << error;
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
  struct Case {
    const char* templ;
    const char* fragment;
  } cases[] = {
      {"Create, Object, Id=%s", "unknown command"},
      {"Get", "expected"},
      {"Get, Object", "missing Id"},
      {"Get, Object, Id=%s, Names=State", "unknown item 'Names'"},
      {"Get, Object, Id=%s, Id=%s", "given twice"},
      {"Get, Object, Id=%s, Options={Authentication={User=%s}}", "both User and Password"},
      {"Get, Object, Id=%5s", "unsupported conversion"},
      {"Get, Object, Id=%", "incomplete conversion"},
  };
  for (const Case& c : cases) {
    Qlc::Request r;
    std::string error;
    EXPECT_FALSE(Command(&r, &error, c.templ, "SECRET", "SECRET", "SECRET")) << c.templ;
    EXPECT_NE(error.find(c.fragment), std::string::npos) << c.templ << " -> " << error;
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
  }
  Qlc::Request r;
  std::string error;
  EXPECT_FALSE(Command(&r, &error, "Get, Object, Id=%s", static_cast<const char*>(nullptr)));
  EXPECT_NE(error.find("null text"), std::string::npos) << error;
}

}  // namespace
