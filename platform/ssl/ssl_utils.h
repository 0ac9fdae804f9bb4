// Certificate and digest utilities on OpenSSL 3.
//
// All functions are thread-safe and report success with true; on failure
// their outputs are left as they were. None of them logs.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "platform/util/secure_buffer.h"

namespace Kestrel::Common::SslUtils {

inline constexpr std::string_view kCertificateHeader = "-----BEGIN CERTIFICATE-----";
inline constexpr std::string_view kCertificateFooter = "-----END CERTIFICATE-----";
inline constexpr std::string_view kCsrHeader = "-----BEGIN CERTIFICATE REQUEST-----";
inline constexpr std::string_view kCsrFooter = "-----END CERTIFICATE REQUEST-----";

// Rewrites the one PEM block in `pem` into its standardised form, in place:
//
//   <header>\n
//   <base64 of the payload in lines of exactly 64 characters, the last line
//    possibly shorter, each ending in \n>
//   <footer>[\n]
//
// `header` and `footer` are the marker lines (e.g. kCertificateHeader and
// kCertificateFooter); trailing white space on them is not part of the
// marker. The result ends in a line feed exactly when `footer` does, so
// callers ask for one by passing the footer with "\n".
//
// The input may wrap its base64 at any width, use CR LF line ends, carry
// blanks inside the payload and white space before the header or after the
// footer. The payload is decoded and re-encoded, so padding and unused bits
// come out canonical. It fails when a marker is missing, the footer comes
// before the header, anything but white space lies outside the block (a
// second block, explanatory text), or the payload is empty or not base64.
// Only the text is checked: whether the bytes are a valid certificate is
// not.
bool StandardizePemString(std::string_view header, std::string_view footer, std::string& pem);

// StandardizePemString for one certificate, ending in a line feed.
bool StandardizePemCert(std::string& pem);

// The public key of the PEM certificate `certPem` as a PEM "PUBLIC KEY"
// block (SubjectPublicKeyInfo), the form JWT libraries take to verify
// RS256 (and ES256) signatures. Fails when `certPem` holds no certificate.
bool ExtractKeyFromCert(const std::string& certPem, std::string& keyPem);

// ---- keys, certificates and signing requests ----
//
// Keys are RSA 2048 and signatures SHA-256; private keys are PKCS#8 PEM
// ("-----BEGIN PRIVATE KEY-----") and are only ever held in wiping memory
// here. The subject of what is generated is CN = the host's name.

// A new key and a self-signed client certificate for it: a random 128-bit
// serial, valid for ten years from now, basicConstraints CA:FALSE, keyUsage
// digitalSignature and keyEncipherment, extendedKeyUsage clientAuth.
bool GenerateKeyAndCert(Groundwork::SecureString& privateKeyPem, std::string& certPem);

// A new key and a signing request for it that asks for extendedKeyUsage
// clientAuth.
bool GenerateKeyAndCsr(Groundwork::SecureString& privateKeyPem, std::string& csrPem);

// StandardizePemString for a signing request, in place: the markers are
// kCsrHeader and kCsrFooter (the older "NEW CERTIFICATE REQUEST" markers are
// accepted and rewritten) and the result ends in a line feed.
bool StandardizePemCsr(std::string& pem);

// Whether `certPem` is one PEM certificate that parses.
bool ValidatePemCert(std::string_view certPem);
// Whether the private key `keyPem` belongs to the certificate `certPem`.
bool ValidatePemCertWithKey(std::string_view certPem, std::string_view keyPem);
// Whether the signing request `csrPem` is signed with, and carries the
// public half of, the private key `keyPem`.
bool ValidatePemCsrWithKey(std::string_view csrPem, std::string_view keyPem);

// Whether two PEM texts hold the same certificate, whatever their layout.
// False when either is not a certificate.
bool ComparePemCerts(std::string_view a, std::string_view b);

// Whole days from `now` until the certificate expires, rounded down:
// negative once it has expired (-1 within the first day after). False when
// `certPem` is not a certificate.
bool GetPemCertDaysToExpire(std::string_view certPem, int64_t& days,
                            std::time_t now = std::time(nullptr));

// When the certificate expires, in seconds since the Unix epoch. False when
// `certPem` is not a certificate.
bool GetPemCertNotAfter(std::string_view certPem, int64_t& unixSeconds);

// The digest of `data` as lower-case hexadecimal text. `algorithm` is an
// OpenSSL digest name ("SHA256", "SHA384", ...); an unknown name fails.
bool ComputeHashHex(std::string_view data, std::string& hex, const char* algorithm = "SHA256");

}  // namespace Kestrel::Common::SslUtils
