#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "platform/ssl/ssl_utils.h"
#include "tests/support/test_certs.h"

namespace {

using namespace Kestrel::Common::SslUtils;
namespace Ssl = Kestrel::Common::Ssl;
using Groundwork::SecureString;

Ssl::X509Ptr Parse(const std::string& pem) {
  Ssl::BioPtr in = Ssl::ReadOnlyBio(pem);
  return Ssl::X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

// The PEM text re-wrapped at 76 columns with CR LF line ends.
std::string Relayout(const std::string& pem) {
  std::string body;
  size_t start = pem.find('\n') + 1, end = pem.find("-----END");
  for (char c : pem.substr(start, end - start)) {
    if (c != '\n') body.push_back(c);
  }
  std::string out = pem.substr(0, start - 1) + "\r\n";
  for (size_t i = 0; i < body.size(); i += 76) out += body.substr(i, 76) + "\r\n";
  return out + pem.substr(end);
}

TEST(X509Utils, GeneratedClientCertificate) {
  SecureString key;
  std::string cert;
  ASSERT_TRUE(GenerateKeyAndCert(key, cert));
  EXPECT_EQ(key.view().substr(0, 28), "-----BEGIN PRIVATE KEY-----\n");
  EXPECT_TRUE(ValidatePemCert(cert));
  EXPECT_TRUE(ValidatePemCertWithKey(cert, key.view()));
  EXPECT_FALSE(ValidatePemCertWithKey(cert, ZyrdTest::MakeSelfSignedCert("x").privateKeyPem));

  // A client certificate only (a key server checks the usage); the subject
  // and the usage together are shown by a key server accepting it.
  Ssl::X509Ptr x = Parse(cert);
  EXPECT_EQ(X509_get_extended_key_usage(x.get()), uint32_t{XKU_SSL_CLIENT});
  EXPECT_EQ(X509_check_ca(x.get()), 0);
  int64_t days = 0;
  ASSERT_TRUE(GetPemCertDaysToExpire(cert, days));
  EXPECT_TRUE(days == 3650 || days == 3649) << days;  // less the time since it was made

  SecureString otherKey;
  std::string other;
  ASSERT_TRUE(GenerateKeyAndCert(otherKey, other));
  EXPECT_TRUE(ComparePemCerts(cert, Relayout(cert)));
  EXPECT_FALSE(ComparePemCerts(cert, other));
  EXPECT_FALSE(ComparePemCerts(cert, "not a certificate"));
  EXPECT_FALSE(ValidatePemCert("-----BEGIN CERTIFICATE-----\nQUJD\n-----END CERTIFICATE-----\n"));
}

TEST(X509Utils, GeneratedSigningRequest) {
  SecureString key, otherKey;
  std::string csr, otherCsr;
  ASSERT_TRUE(GenerateKeyAndCsr(key, csr));
  ASSERT_TRUE(GenerateKeyAndCsr(otherKey, otherCsr));
  EXPECT_TRUE(ValidatePemCsrWithKey(csr, key.view()));
  EXPECT_FALSE(ValidatePemCsrWithKey(csr, otherKey.view()));
  EXPECT_FALSE(ValidatePemCsrWithKey(csr, "garbage"));

  std::string standard = Relayout(csr);
  ASSERT_TRUE(StandardizePemCsr(standard));
  EXPECT_EQ(standard, csr);
  std::string legacy = csr;
  legacy.replace(legacy.find("BEGIN "), 6, "BEGIN NEW ");
  legacy.replace(legacy.find("END "), 4, "END NEW ");
  ASSERT_TRUE(StandardizePemCsr(legacy));
  EXPECT_EQ(legacy, csr);
  std::string notCsr = ZyrdTest::MakeSelfSignedCert("x").certificatePem;
  EXPECT_FALSE(StandardizePemCsr(notCsr));
}

TEST(X509Utils, DaysToExpireRoundDown) {
  const std::string cert = ZyrdTest::MakeSelfSignedCert("expiry").certificatePem;
  std::tm tm{};
  ASSERT_EQ(ASN1_TIME_to_tm(X509_get0_notAfter(Parse(cert).get()), &tm), 1);
  const std::time_t notAfter = timegm(&tm);
  const std::time_t day = 86400;
  for (auto [now, expected] : {std::pair{notAfter - 31 * day, 31},
                               {notAfter - 30 * day - 1, 30},
                               {notAfter - 30 * day, 30},
                               {notAfter - 1, 0},
                               {notAfter, 0},
                               {notAfter + 1, -1},
                               {notAfter + day + 1, -2}}) {
    int64_t days = 99;
    ASSERT_TRUE(GetPemCertDaysToExpire(cert, days, now));
    EXPECT_EQ(days, expected) << notAfter - now;
  }
  int64_t days = 99;
  EXPECT_FALSE(GetPemCertDaysToExpire("garbage", days));
  EXPECT_EQ(days, 99);
}

}  // namespace
