#include "api/kms_auth_token_handler.h"

#include <jwt.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "errors/error_builders.h"
#include "platform/metrics/series.h"
#include "platform/util/base64.h"
#include "platform/util/log.h"
#include "platform/util/strict_json.h"

namespace Zyrd::Authn {
namespace {

struct JwtFree {
  void operator()(jwt_t* jwt) const { jwt_free(jwt); }
};
using JwtPtr = std::unique_ptr<jwt_t, JwtFree>;

constexpr uint32_t kAuthLockRank = 0xff000000;

// How far ahead of this host's clock a token may say it was issued or
// becomes valid.
constexpr int64_t kClockSkewSeconds = 60;

// Whether `token` is in compact form: three segments of URL-safe Base64
// without padding, each one the only encoding of its bytes. Every other
// spelling of a token is refused before its signature is checked, so that
// one token has one spelling (and one entry among the remembered tokens).
bool IsCompact(std::string_view token, std::vector<uint8_t>& header,
               std::vector<uint8_t>& payload) {
  std::string_view segments[3];
  for (size_t i = 0; i < 3; ++i) {
    const size_t dot = token.find('.');
    if ((dot == std::string_view::npos) != (i == 2)) return false;
    segments[i] = token.substr(0, dot);
    if (segments[i].empty()) return false;
    token.remove_prefix(i == 2 ? token.size() : dot + 1);
  }
  std::vector<uint8_t> signature;
  return Groundwork::Base64UrlDecode(segments[0], header) &&
         Groundwork::Base64UrlDecode(segments[1], payload) &&
         Groundwork::Base64UrlDecode(segments[2], signature);
}

// A claim that may be absent: false when it is.
bool IntClaim(jwt_t* jwt, const char* name, long& value) {
  errno = 0;
  value = jwt_get_grant_int(jwt, name);
  return errno == 0;
}

// Checks a token whose signature verified: the first failing check logs its
// line and returns false. `exp` receives the token's expiry.
std::string_view Text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool CheckClaims(jwt_t* jwt, const std::vector<uint8_t>& header,
                 const std::vector<uint8_t>& payload, int64_t nowSeconds, int64_t& expOut) {
  jwt_alg_t alg = jwt_get_alg(jwt);
  if (alg != JWT_ALG_RS256) {
    Log_Level(2, "Token algorithm is invalid: %d\n", static_cast<int>(alg));
    return false;
  }
  // A member named twice means what the reader makes of it; an extension
  // marked critical is one this reader does not know.
  boost::json::object headerObject, claims;
  if (!Groundwork::ParseStrictJsonObject(Text(header), headerObject) ||
      !Groundwork::ParseStrictJsonObject(Text(payload), claims)) {
    Log_Level(2, "Token header or claims name a member twice\n");
    return false;
  }
  if (headerObject.contains("crit")) {
    Log_Level(2, "Token names critical extensions\n");
    return false;
  }
  long exp = jwt_get_grant_int(jwt, "exp");
  if (exp < 0) exp = 0;
  expOut = exp;
  if (exp < nowSeconds) {
    Log_Level(2, "Token is expired\n");
    return false;
  }
  for (const char* claim : {"nbf", "iat"}) {
    long when = 0;
    if (IntClaim(jwt, claim, when) && when > nowSeconds + kClockSkewSeconds) {
      Log_Level(2, "Token %s is in the future\n", claim);
      return false;
    }
  }
  const char* iss = jwt_get_grant(jwt, "iss");
  if (iss == nullptr || std::string_view(iss).find("/attestation") == std::string_view::npos) {
    Log_Level(2, "Jwt issuer grant is invalid: %s\n",
              Groundwork::LogText(iss != nullptr ? iss : "").c_str());
    return false;
  }
  const char* aud = jwt_get_grant(jwt, "aud");
  if (aud == nullptr || std::string_view(aud).substr(0, 4) != "zyrd") {
    Log_Level(2, "Jwt aud grant is invalid: %s\n",
              Groundwork::LogText(aud != nullptr ? aud : "").c_str());
    return false;
  }
  return true;
}

}  // namespace

KmsAuthTokenHandler::KmsAuthTokenHandler(KeyReader readKey, const Groundwork::Clock& clock)
    : readKey_(std::move(readKey)),
      clock_(clock),
      lock_("kms-auth-lock", kAuthLockRank),
      rememberedLock_("kms-auth-tokens", kAuthLockRank) {}

bool KmsAuthTokenHandler::Remembered(const Digest& digest, int64_t nowSeconds, std::string& sub) {
  UserLock::ReadGuard read(*rememberedLock_);
  auto it = remembered_.find(digest);
  if (it == remembered_.end() || it->second.exp < nowSeconds) return false;
  sub = it->second.sub;
  return true;
}

void KmsAuthTokenHandler::Remember(const Digest& digest, Accepted accepted, int64_t nowSeconds) {
  UserLock::WriteGuard write(*rememberedLock_);
  if (remembered_.size() >= kMaxRememberedTokens) {
    std::erase_if(remembered_, [&](const auto& entry) { return entry.second.exp < nowSeconds; });
    if (remembered_.size() >= kMaxRememberedTokens) remembered_.clear();
  }
  remembered_[digest] = std::move(accepted);
}

void KmsAuthTokenHandler::Accept(std::string_view token, std::string sub,
                                 Lumo::Authn::AuthnCallback& done) const {
  auto result = std::make_shared<Lumo::Authn::AuthenticationResult>();
  result->name = kResultName;
  result->accessToken.assign(token);
  result->username = kUsername;
  result->caller = std::move(sub);
  result->entitlements = {kEntitlement};
  done({std::move(result), nullptr});
}

bool KmsAuthTokenHandler::EnsureKey() {
  {
    UserLock::ReadGuard read(*lock_);
    if (!key_.empty()) return true;
  }
  UserLock::WriteGuard write(*lock_);
  if (!key_.empty()) return true;
  std::string key;
  if (!readKey_ || !readKey_(key) || key.empty()) {
    Log_Level(2, "Error retrieving vouchd pubkey\n");
    return false;
  }
  key_ = std::move(key);
  Log_Level(6, "Successfully cached vouchd public key\n");
  return true;
}

void KmsAuthTokenHandler::Authenticate(const Lumo::Core::AsyncActivation& activation,
                                       Lumo::Authn::AuthnCallback done) {
  if (!EnsureKey()) {
    done({});
    return;
  }
  Lumo::Core::OAuthSecurityContextReader reader(activation.securityContext);
  if (!reader.IsValid()) {
    Log_Level(6, "OAuth security context is invalid\n");
    done({});
    return;
  }
  const int64_t now = clock_.RealtimeUs() / 1000000;
  Digest digest;
  // The digest is looked up in the provider once: a lookup per call takes
  // the method store's lock.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (sha256 == nullptr || EVP_Digest(reader.accessToken().data(), reader.accessToken().size(),
                                      digest.data(), nullptr, sha256, nullptr) != 1) {
    Log_Level(2, "Cannot hash the access token\n");
    done({});
    return;
  }
  if (std::string sub; Remembered(digest, now, sub)) {
    Accept(reader.accessToken(), std::move(sub), done);
    return;
  }

  // The context's token is NUL-terminated: it lives in a string.
  const char* token = activation.securityContext.accessToken.data();
  std::vector<uint8_t> header, payload;
  if (!IsCompact(reader.accessToken(), header, payload)) {
    Log_Level(6, "Not an attestation token\n");
    done({});
    return;
  }
  JwtPtr jwt;
  {
    UserLock::ReadGuard read(*lock_);
    jwt_t* decoded = nullptr;
    if (jwt_decode(&decoded, token, reinterpret_cast<const unsigned char*>(key_.data()),
                   static_cast<int>(key_.size())) == 0) {
      jwt.reset(decoded);
    }
  }
  if (jwt == nullptr) {
    Log_Level(6, "Not an attestation token\n");
    done({});
    return;
  }
  int64_t exp = std::numeric_limits<int64_t>::max();  // until the claims give it
  if (!CheckClaims(jwt.get(), header, payload, now, exp)) {
    Log_Level(2, "Attestation token validation failed\n");
    Zyrd::Metrics::Global()
        .authFailures.With({exp < now ? "expired_token" : "invalid_token"})
        .Inc();
    Lumo::NamedMessageBuilder message("com.tarsel.orna.kms.authentication.invalid_token");
    const Lumo::L10n::Localizer& localizer = activation.requestLocalizer != nullptr
                                                 ? *activation.requestLocalizer
                                                 : ZyrApi::CatalogueLocalizer();
    jwt.reset();
    done({nullptr,
          ZyrApi::MakeUnauthenticatedError(
              Lumo::L10n::LocalizableMessageHelpers::ConvertMessages(localizer, {message}))});
    return;
  }
  const char* sub = jwt_get_grant(jwt.get(), "sub");
  std::string caller = sub != nullptr ? sub : "";
  jwt.reset();
  Remember(digest, {exp, caller}, now);
  Accept(reader.accessToken(), std::move(caller), done);
}

}  // namespace Zyrd::Authn
