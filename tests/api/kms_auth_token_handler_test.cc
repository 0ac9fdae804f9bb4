/*
 * Drives the attestation-token authentication handler through one helper. The helper puts a bearer
 * token into an activation, runs Authenticate, and turns the outcome into a string: "accepted",
 * "none" when the token is passed on to the next handler, or the refusal's name, id and text. The
 * handler gets its public key through a callback that counts its reads and can be made to fail. It
 * gets its time from a fake clock set in SetUp. The cases walk each validation step with its log
 * line, key caching and retry, and the expiry of a token that was once accepted.
 */
#include "api/kms_auth_token_handler.h"

#include <gtest/gtest.h>

#include "errors/error_builders.h"
#include "tests/api/token_signer.h"
#include "tests/support/fakes.h"
#include "tests/support/log_capture.h"

namespace {

using ZyrdTest::TokenBuilder;

constexpr long kNow = 1'700'000'000;
constexpr const char* kHeader = R"({"alg":"RS256","typ":"JWT"})";
// Exact claim text for SignRaw: issuer, audience, and exp one minute after kNow.
const std::string kClaims =
    R"({"iss":"/attestation","aud":"zyrd","exp":)" + std::to_string(kNow + 60) + "}";

// The token with its signature in standard Base64 with padding.
std::string StandardBase64Signature(const std::string& token) {
  // Turns the base64url signature into standard Base64: '-' becomes '+', '_' becomes '/', then '='
  // is added up to a multiple of four. A 342-character signature gets two '=' to reach 344.
  const size_t dot = token.rfind('.');
  std::string signature = token.substr(dot + 1);
  for (char& c : signature) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (signature.size() % 4 != 0) signature += '=';
  return token.substr(0, dot + 1) + signature;
}

// The exact string Check builds for a refusal: error name, message id and default message, joined
// by spaces.
constexpr const char* kRefused =
    "com.tarsel.lumo.std.errors.unauthenticated com.tarsel.orna.kms.authentication.invalid_token "
    "Invalid Token.";

class KmsAuthTokenHandlerTest : public ::testing::Test {
 protected:
  // The clock is set to the last microsecond of second kNow. Whole-second expiry is therefore
  // tested at its edge: exp equal to kNow must still pass, while kNow - 1 fails.
  void SetUp() override { clock_.SetRealtimeUs(kNow * 1'000'000 + 999'999); }

  // "accepted", "none" (passed on), or the error's name, message id and text.
  std::string Check(const std::string& token) {
    Lumo::Core::AsyncActivation activation;
    activation.requestLocalizer = localizer_;
    // With an empty token the security context stays unset. The handler logs this as an invalid
    // OAuth context and passes the call on.
    if (!token.empty()) {
      activation.securityContext.scheme = Lumo::Core::SecurityContext::kOAuthScheme;
      activation.securityContext.accessToken.assign(token);
    }
    // The placeholder shows up as a mismatch if the callback never ran. The helper reads out
    // straight after Authenticate returns, so it relies on the callback running before then.
    std::string out = "(not completed)";
    handler_.Authenticate(activation, [&](Lumo::Authn::AuthnOutcome o) {
      if (o.error != nullptr) {
        const auto& m = o.error->Messages().at(0);
        out = o.error->Name() + " " + m.id + " " + m.defaultMessage;
      } else if (o.result == nullptr) {
        out = "none";
      } else {
        // Every accepted token yields the same fixed identity and entitlement, and carries the
        // token itself as access token.
        EXPECT_EQ(o.result->name, "KmsAuthentication");
        EXPECT_EQ(o.result->username, "<ATTEST>");
        EXPECT_EQ(o.result->entitlements, std::vector<std::string>{"@ATTEST+KEY_OPERATIONS"});
        EXPECT_EQ(o.result->accessToken.view(), token);
        out = "accepted";
      }
    });
    return out;
  }

  ZyrdTest::LogCapture log_;
  ZyrdTest::FakeClock clock_;
  int keyReads_ = 0;
  bool keyAvailable_ = true;
  // Wraps the static catalogue localizer with a no-op deleter, so the shared_ptr never frees it.
  std::shared_ptr<const Lumo::L10n::Localizer> localizer_{&Zyrd::ZyrApi::CatalogueLocalizer(),
                                                          [](auto*) {}};
  Zyrd::Authn::KmsAuthTokenHandler handler_{[this](std::string& key) {
                                              // Counts every key read, including failed ones. The
                                              // tests use the count to show caching and retry.
                                              ++keyReads_;
                                              if (keyAvailable_) {
                                                key = ZyrdTest::VouchdKey().publicPem;
                                              }
                                              return keyAvailable_;
                                            },
                                            clock_};
};

TEST_F(KmsAuthTokenHandlerTest, EveryCheckInOrderWithItsLogLine) {
  auto valid = [] { return TokenBuilder::Valid(kNow); };
  const struct {
    std::string token;
    const char* outcome;
    const char* logged;
  } cases[] = {
      {valid().Sign(), "accepted", "Successfully cached vouchd public key"},
      // Tokens this handler cannot verify are passed on to the next one.
      {"", "none", "OAuth security context is invalid"},
      {valid().Sign(ZyrdTest::OtherKey()), "none", "Not an attestation token"},
      {"not.a.token", "none", "Not an attestation token"},
      {valid().Encode(JWT_ALG_HS256, "some other secret"), "none", "Not an attestation token"},
      // An HMAC over vouchd's public key verifies with that key as the secret.
      {valid().Encode(JWT_ALG_HS256, ZyrdTest::VouchdKey().publicPem), kRefused,
       "Token algorithm is invalid: 1\n"},
      // Expiry is compared in whole seconds.
      {valid().Exp(kNow).Sign(), "accepted", ""},
      {valid().Exp(kNow - 1).Sign(), kRefused, "Token is expired\n"},
      {valid().Exp(-5).Sign(), kRefused, "Token is expired\n"},
      {valid().Claim("exp", "").Sign(), kRefused, "Token is expired\n"},
      // The issuer contains "/attestation" anywhere.
      {valid().Claim("iss", "/attestation").Sign(), "accepted", ""},
      {valid().Claim("iss", "https://h/attestation/v1").Sign(), "accepted", ""},
      {valid().Claim("iss", "https://h/attest").Sign(), kRefused,
       "Jwt issuer grant is invalid: https://h/attest\n"},
      {valid().Claim("iss", "").Sign(), kRefused, "Jwt issuer grant is invalid: \n"},
      // The audience is a string that starts with "zyrd".
      {valid().Claim("aud", "zyrd-host-7").Sign(), "accepted", ""},
      {valid().Claim("aud", "zyr").Sign(), kRefused, "Jwt aud grant is invalid: zyr\n"},
      {valid().Claim("aud", "").Json(R"({"aud":["zyrd"]})").Sign(), kRefused,
       "Jwt aud grant is invalid: \n"},
      // Only the compact form, each segment the one encoding of its bytes.
      {valid().Sign() + ".", "none", "Not an attestation token"},
      {valid().Sign() + "=", "none", "Not an attestation token"},
      {"." + valid().Sign(), "none", "Not an attestation token"},
      {StandardBase64Signature(valid().Sign()), "none", "Not an attestation token"},
      // One meaning only: no member twice, no extension this reader does not
      // know, no validity that starts later (a minute of skew aside).
      {ZyrdTest::SignRaw(kHeader, std::string(R"({"iss":"/attestation","aud":"zyrd","exp":1,)") +
                                      R"("exp":)" + std::to_string(kNow + 60) + "}"),
       kRefused, "Token header or claims name a member twice\n"},
      {ZyrdTest::SignRaw(kHeader, kClaims), "accepted", ""},
      {ZyrdTest::SignRaw(R"({"alg":"RS256","typ":"JWT","alg":"RS256"})", kClaims), kRefused,
       "Token header or claims name a member twice\n"},
      {ZyrdTest::SignRaw(R"({"alg":"RS256","typ":"JWT","crit":["x"],"x":1})", kClaims), kRefused,
       "Token names critical extensions\n"},
      {valid().Json(("{\"nbf\":" + std::to_string(kNow + 60) + "}").c_str()).Sign(), "accepted",
       ""},
      {valid().Json(("{\"nbf\":" + std::to_string(kNow + 3600) + "}").c_str()).Sign(), kRefused,
       "Token nbf is in the future\n"},
      {valid().Json(("{\"iat\":" + std::to_string(kNow + 3600) + "}").c_str()).Sign(), kRefused,
       "Token iat is in the future\n"},
  };
  for (const auto& c : cases) {
    log_.Clear();
    EXPECT_EQ(Check(c.token), c.outcome) << c.token;
    // An empty expected log line skips the log check. Otherwise the line must appear exactly once
    // for that case.
    EXPECT_EQ(*c.logged ? log_.Count(c.logged) : 1u, 1u) << c.token << ": " << c.logged;
    // The level 2 "validation failed" line appears exactly when the outcome is a refusal, and
    // never for tokens that are passed on.
    EXPECT_EQ(log_.Has(2, "Attestation token validation failed\n"),
              c.outcome == std::string(kRefused));
  }
  // One read across all the cases: the key is fetched on the first check and reused for every
  // later one.
  EXPECT_EQ(keyReads_, 1);  // the key is read once and cached
}

TEST_F(KmsAuthTokenHandlerTest, WithoutAKeyCallsPassOnAndEveryCallRetries) {
  keyAvailable_ = false;
  std::string token = TokenBuilder::Valid(kNow).Sign();
  // Without a key the token cannot be checked, so it is passed on rather than refused.
  EXPECT_EQ(Check(token), "none");
  EXPECT_EQ(Check(token), "none");
  EXPECT_TRUE(log_.Has(2, "Error retrieving vouchd pubkey\n"));
  keyAvailable_ = true;
  EXPECT_EQ(Check(token), "accepted");
  // Two failed reads plus one successful one make 3. A failed read is not remembered, so each call
  // tries again.
  EXPECT_EQ(keyReads_, 3);
}

TEST_F(KmsAuthTokenHandlerTest, AnAcceptedTokenStillExpires) {
  std::string token = TokenBuilder::Valid(kNow).Exp(kNow + 10).Sign();
  EXPECT_EQ(Check(token), "accepted");
  // Still accepted at the last microsecond of the exp second. One microsecond later, in the next
  // second, the same token is refused, so an earlier acceptance does not carry over.
  clock_.SetRealtimeUs((kNow + 10) * 1'000'000 + 999'999);
  EXPECT_EQ(Check(token), "accepted");
  clock_.SetRealtimeUs((kNow + 11) * 1'000'000);
  EXPECT_EQ(Check(token), kRefused);
}

}  // namespace
