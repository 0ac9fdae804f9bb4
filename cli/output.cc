/*
 * Turns the daemon's JSON answers and PEM certificates into text for the terminal. Show and Member
 * read a member of an object and return escaped display text. Sentences and Texts flatten arrays,
 * Colour and HealthColour pick ANSI colours only when standard output is a terminal, and Expiry
 * and Describe parse a certificate with OpenSSL. Params builds call parameters in storage that
 * wipes its memory.
 */
#include "cli/output.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <ctime>

#include "platform/util/log.h"
#include "platform/util/wiping_json.h"

namespace Zyrctl {

namespace json = boost::json;

// Returns null both when `v` is not an object and when the member is missing, so Show can take the
// result without a check.
const json::value* Member(const json::value& v, std::string_view name) {
  const json::object* o = v.if_object();
  return o != nullptr ? o->if_contains(name) : nullptr;
}

// Text of a member for display: escaped, "" when absent or null.
std::string Show(const json::value* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return Groundwork::EscapeForLog(v->as_string());
  if (v->is_bool()) return v->as_bool() ? "yes" : "no";
  // Numbers, arrays and objects are serialized before escaping; for example 3 shows as "3".
  return Groundwork::EscapeForLog(json::serialize(*v));
}
std::string Show(const json::value& v, std::string_view name) { return Show(Member(v, name)); }

// The readable sentences of a list of localized messages.
std::vector<std::string> Sentences(const json::value* messages) {
  std::vector<std::string> out;
  if (messages == nullptr || !messages->is_array()) return out;
  for (const json::value& m : messages->as_array()) {
    std::string text = Show(m, "defaultMessage");
    // Show gives "" both for an absent and for an empty defaultMessage, so either case falls back
    // to the id.
    out.push_back(text.empty() ? Show(m, "id") : text);
  }
  return out;
}

// The strings of a JSON array (the sentences `status` collected).
std::vector<std::string> Texts(const json::value* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const json::value& t : list->as_array()) {
    // Non-string elements are skipped, and the kept strings are copied without escaping.
    if (t.is_string()) out.emplace_back(t.as_string());
  }
  return out;
}

bool Colour() {
  // The static caches the check, so it runs once per process.
  static const bool tty = ::isatty(STDOUT_FILENO) == 1;
  return tty;
}

std::string HealthColour(const std::string& health) {
  if (!Colour()) return "";
  if (health == "HEALTHY") return "\033[32m";
  if (health == "WARNING") return "\033[33m";
  // Any other value, the empty string included, is red.
  return "\033[31m";
}

// The expiry (UTC, "YYYY-MM-DD HH:MM:SS") of a PEM certificate, or "".
std::string Expiry(std::string_view pem) {
  if (pem.empty()) return "";
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (cert == nullptr) return "";
  std::tm tm{};
  std::string out;
  // If the time cannot be converted, `out` stays "" but the certificate is still freed below.
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1) {
    char text[32];
    // The formatted text is 19 characters, which fits the 32-byte buffer with its terminator.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    out = text;
  }
  X509_free(cert);
  return out;
}

namespace {

std::string NameLine(const X509_NAME* name) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "";
  // Clearing ASN1_STRFLGS_ESC_MSB stops OpenSSL from escaping bytes above 0x7F; EscapeForLog does
  // the escaping instead.
  X509_NAME_print_ex(bio, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  // The memory BIO's data has no terminator and belongs to the BIO, so it is copied by length
  // before BIO_free.
  std::string out = Groundwork::EscapeForLog(std::string_view(data, static_cast<size_t>(size)));
  BIO_free(bio);
  return out;
}

}  // namespace

CertificateInfo Describe(std::string_view pem) {
  CertificateInfo info;
  if (pem.empty()) return info;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (cert == nullptr) return info;
  info.subject = NameLine(X509_get_subject_name(cert));
  info.issuer = NameLine(X509_get_issuer_name(cert));
  // Expiry parses the PEM a second time rather than reusing `cert`.
  info.expires = Expiry(pem);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // If the digest fails, the fingerprint stays empty while the other fields stay set.
  if (X509_digest(cert, EVP_sha256(), md, &n) == 1) {
    static const char* hex = "0123456789ABCDEF";
    for (unsigned int i = 0; i < n; ++i) {
      if (i > 0) info.fingerprint += ':';
      // Each byte gives its high nibble, then its low nibble; 0xA7 gives "A7". SHA-256's 32 bytes
      // give 64 digits and 31 colons.
      info.fingerprint += hex[md[i] >> 4];
      info.fingerprint += hex[md[i] & 15];
    }
  }
  X509_free(cert);
  return info;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr stops at the end of `text`, so a prefix longer than the text compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

json::object Params(std::initializer_list<std::pair<json::string_view, json::value>> members) {
  json::object o(Groundwork::WipingJsonStorage());
  // If a key repeats, the later value overwrites the earlier one.
  for (const auto& [k, v] : members) o[k] = v;
  return o;
}

}  // namespace Zyrctl
