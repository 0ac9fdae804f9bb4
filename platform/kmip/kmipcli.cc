// kmipcli: an operator's diagnostic tool for KMIP key servers.
//
//   kmipcli --host H --port P [--ca FILE]... [--cert FILE --key FILE]
//           [--proxy H:P] [--user U --password-file F] [--timeout S]
//           versions | state ID | key-info ID | server-cert
//
// versions     the protocol versions the server speaks, one per line
// state ID     the State attribute of the object, as number and name
// key-info ID  the length and SHA-256 fingerprint of a symmetric key (the key
//              bytes themselves are never printed)
// server-cert  the certificate the server presents, as PEM (no trust needed)
//
// Failures print "kmipcli: error N: explanation" on standard error and exit
// with status 1; wrong usage exits with status 2. --help prints the usage on
// standard output and exits with status 0; --version prints the version.
#include <openssl/evp.h>

#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "platform/kmip/qlkmipsimple.h"
#include "platform/kmip/session_description.h"
#include "platform/util/files.h"
#include "platform/util/secure_buffer.h"
#include "platform/util/version.h"

namespace {

// Printed in two places: on wrong usage, on standard error after the reason, and by --help, on
// standard output ahead of kHelp.
constexpr const char* kUsage =
    "usage: kmipcli --host H --port P [--ca FILE]... [--cert FILE --key FILE]\n"
    "               [--proxy H:P] [--user U --password-file F] [--timeout S]\n"
    "               versions | state ID | key-info ID | server-cert\n"
    "       kmipcli --help | --version\n";

constexpr const char* kHelp =
    "\n"
    "Talks to a KMIP key server as zyrd does (TLS 1.2 or later; the server is\n"
    "verified against the --ca certificates only).\n"
    "\n"
    "  versions     the protocol versions the server speaks, one per line\n"
    "  state ID     the State attribute of the object, as number and name\n"
    "  key-info ID  the length and SHA-256 fingerprint of a symmetric key\n"
    "  server-cert  the certificate the server presents, as PEM (no --ca needed)\n"
    "\n"
    "--timeout is in seconds (30 by default). Exit status 0 on success, 1 on\n"
    "a failure (\"kmipcli: error N: explanation\"), 2 on wrong usage.\n";

// The 2 returned here is what main returns, which keeps usage errors apart from operation failures
// (status 1).
int Usage(const std::string& why) {
  std::cerr << "kmipcli: " << why << "\n" << kUsage;
  return 2;
}

// Only 1 to 5 decimal digits pass the first check, so stoi can neither throw nor overflow. "0" and
// "70000" pass that check but fail the range check. On failure *port is left untouched.
bool ParsePort(const std::string& text, uint16_t* port) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int p = std::stoi(text);
  if (p < 1 || p > 65535) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

// The number printed is the result's library error number as qlc_ok gives it. It always returns 1,
// so callers can return its value directly as the exit status.
int Report(const qlc_result* r) {
  std::cerr << "kmipcli: error " << qlc_ok(r) << ": " << qlc_explain(r) << "\n";
  return 1;
}

// Index 0 is a placeholder so that a State value indexes the table directly: 2 gives "Active".
// Anything outside 1 to 6 gives "unknown".
const char* StateName(int state) {
  static const char* const kNames[] = {
      "",          "Pre-Active",           "Active", "Deactivated", "Compromised",
      "Destroyed", "Destroyed Compromised"};
  return state >= 1 && state <= 6 ? kNames[state] : "unknown";
}

struct Options {
  Qlc::SessionConfig config;
  std::string user;
  Groundwork::SecureString password;
  std::vector<std::string> command;
};

// A session's command with the credential options when a user is given.
qlc_result* Run(qlc_session* s, const Options& o, const std::string& base, const char* id) {
  if (o.user.empty()) {
    return id ? qlc_perform(s, base.c_str(), id) : qlc_perform(s, base.c_str());
  }
  // The credential adds two more %s fields after the command's own. With an id, the id fills the
  // first %s and the user and password follow in that order, which matches the argument order
  // below.
  std::string full = base + ", Options={Authentication={User=%s, Password=%s}}";
  return id ? qlc_perform(s, full.c_str(), id, o.user.c_str(), o.password.data())
            : qlc_perform(s, full.c_str(), o.user.c_str(), o.password.data());
}

// Clears the trusted certificates so that the connect is expected to fail with
// QLC_E_UNTRUSTED_SERVER, and then takes the certificate from that failed result. A connect that
// succeeds with no trust at all is treated as an error.
int ServerCert(Options& o) {
  o.config.trustedCertificates.clear();
  Groundwork::SecureString description = Qlc::FormatSessionDescription(o.config);
  qlc_session* session = nullptr;
  qlc_result* r = qlc_connect_key_manager(&session, description.data());
  int rc = 0;
  qlc_server_credentials* cred = nullptr;
  // PEM is written only when all three conditions hold. An untrusted result whose credential
  // cannot be fetched, or is not PEM, falls through to Report with the original result.
  if (qlc_ok(r) == QLC_E_UNTRUSTED_SERVER && qlc_fetch_server_credentials(r, &cred) == QLC_OK &&
      cred->format == QLC_CERT_FORMAT_PEM) {
    std::fwrite(cred->data, 1, cred->length, stdout);
  } else if (qlc_ok(r) == QLC_OK) {
    std::cerr << "kmipcli: the server was trusted without any trusted certificate\n";
    rc = 1;
  } else {
    rc = Report(r);
  }
  // Cleanup runs after whichever branch was taken; cred stays null unless the fetch set it.
  qlc_free_credentials(cred);
  qlc_release(r);
  qlc_disconnect_key_manager(session);
  return rc;
}

// Dispatches on a verb that main has already validated. Anything other than "versions" and "state"
// is therefore "key-info", and id is non-null for the two verbs that need one.
int Perform(qlc_session* s, const Options& o) {
  const std::string& verb = o.command[0];
  const char* id = o.command.size() > 1 ? o.command[1].c_str() : nullptr;
  qlc_result* r = nullptr;
  int rc = 0;
  if (verb == "versions") {
    r = Run(s, o, "Query, Versions", nullptr);
    // The comma expression reports, releases the result and then returns 1.
    if (qlc_ok(r) != QLC_OK) return Report(r), qlc_release(r), 1;
    // rc stays 0 however many versions the loop prints, including none.
    for (const qlc_node* n = qlc_find("Versions/", r); n != nullptr; n = qlc_next(n)) {
      char* text = nullptr;
      if (qlc_value_of(nullptr, n, "%s", &text) == QLC_OK) std::cout << text << "\n";
      qlc_free(text);
    }
  } else if (verb == "state") {
    r = Run(s, o, "Get, Attributes, Id=%s, Names=State", id);
    int state = 0;
    // A failed operation and a failed extraction both go through Report with the same result. The
    // "d" format reads the State into an int.
    if (qlc_ok(r) != QLC_OK || qlc_value_of("Attributes/State", r, "d", &state) != QLC_OK) {
      rc = Report(r);
    } else {
      std::cout << state << " (" << StateName(state) << ")\n";
    }
  } else {
    r = Run(s, o, "Get, Object, Id=%s", id);
    unsigned char* key = nullptr;
    int length = 0;
    if (qlc_ok(r) != QLC_OK ||
        qlc_value_of("Symmetric_Key/Key", r, "bs", &key, &length) != QLC_OK) {
      rc = Report(r);
    } else {
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int digest_len = 0;
      // Only the digest is printed, and the key buffer is freed right after hashing. For example,
      // a 32-byte key prints "length: 32 bytes (256 bits)" followed by 64 hex digits.
      EVP_Digest(key, static_cast<size_t>(length), digest, &digest_len, EVP_sha256(), nullptr);
      qlc_free(key);
      std::printf("length: %d bytes (%d bits)\nsha256: ", length, length * 8);
      for (unsigned i = 0; i < digest_len; ++i) std::printf("%02x", digest[i]);
      std::printf("\n");
    }
  }
  qlc_release(r);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Set before parsing so that --timeout can override it.
  o.config.timeoutSeconds = 30;
  bool have_port = false;
  std::string cert_file, key_file, password_file;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "--", or any word that does not start with "--", counts as a command word. Options
    // and command words may be mixed in any order.
    bool is_option = a.size() > 2 && a.compare(0, 2, "--") == 0;
    if (!is_option) {
      o.command.push_back(a);
      continue;
    }
    if (a == "--help") {
      std::cout << kUsage << kHelp;
      return 0;
    }
    if (a == "--version") {
      std::cout << Groundwork::VersionLine("kmipcli") << "\n";
      return 0;
    }
    // Only these options take a value. The value is the next argument as it stands, even if it
    // starts with "--".
    static const std::set<std::string> kValueOptions = {"--host", "--port",          "--ca",
                                                        "--cert", "--key",           "--proxy",
                                                        "--user", "--password-file", "--timeout"};
    if (kValueOptions.count(a) == 0) return Usage("unknown option " + a);
    if (i + 1 >= args.size()) return Usage(a + " needs a value");
    const std::string& v = args[++i];
    if (a == "--host") {
      o.config.server.host = v;
    } else if (a == "--port") {
      if (!ParsePort(v, &o.config.server.port)) return Usage("bad --port");
      have_port = true;
    } else if (a == "--ca") {
      Groundwork::SecureString pem;
      // Each repeated --ca adds one more trusted certificate.
      if (!Groundwork::ReadSecretFile(v, &pem)) return Usage("cannot read " + v);
      o.config.trustedCertificates.emplace_back(pem.view());
    } else if (a == "--cert") {
      cert_file = v;
    } else if (a == "--key") {
      key_file = v;
    } else if (a == "--proxy") {
      // rfind splits at the last colon, so a host that contains colons keeps all but the port:
      // "::1:3128" gives host "::1" and port 3128.
      size_t colon = v.rfind(':');
      Qlc::Endpoint proxy;
      if (colon == std::string::npos || !ParsePort(v.substr(colon + 1), &proxy.port)) {
        return Usage("bad --proxy, expected HOST:PORT");
      }
      proxy.host = v.substr(0, colon);
      o.config.proxy = proxy;
    } else if (a == "--user") {
      o.user = v;
    } else if (a == "--password-file") {
      password_file = v;
    } else if (a == "--timeout") {
      // The same 5-digit limit as ParsePort keeps stoi in range, and 0 is rejected.
      if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(v) < 1) {
        return Usage("bad --timeout");
      }
      o.config.timeoutSeconds = std::stoi(v);
    } else {
      return Usage("unknown option " + a);
    }
  }
  // These checks run after the loop so that options may come in any order.
  if (o.config.server.host.empty() || !have_port) return Usage("--host and --port are required");
  if (cert_file.empty() != key_file.empty()) return Usage("--cert and --key go together");
  if (!cert_file.empty()) {
    Groundwork::SecureString cert;
    if (!Groundwork::ReadSecretFile(cert_file, &cert)) return Usage("cannot read " + cert_file);
    if (!Groundwork::ReadSecretFile(key_file, &o.config.clientPrivateKey))
      return Usage("cannot read " + key_file);
    o.config.clientCertificate.assign(cert.view());
  }
  if (o.user.empty() != password_file.empty())
    return Usage("--user and --password-file go together");
  if (!password_file.empty()) {
    if (!Groundwork::ReadSecretFile(password_file, &o.password))
      return Usage("cannot read " + password_file);
    auto& p = o.password.str();
    // Only the first line of the password file is used: "secret\r\n" becomes "secret", and a file
    // that starts with a newline gives an empty password.
    size_t end = p.find_first_of("\r\n");
    if (end != std::string::npos) p.resize(end);
  }
  if (o.command.empty()) return Usage("no command");
  const std::string& verb = o.command[0];
  // state and key-info need exactly one argument; versions and server-cert take none.
  bool needs_id = verb == "state" || verb == "key-info";
  if ((verb != "versions" && verb != "server-cert" && !needs_id) ||
      o.command.size() != (needs_id ? 2u : 1u)) {
    return Usage("unknown command or wrong arguments");
  }
  // server-cert must work without trust, so it has its own connect path and returns before the
  // normal one.
  if (verb == "server-cert") return ServerCert(o);

  Groundwork::SecureString description = Qlc::FormatSessionDescription(o.config);
  qlc_session* session = nullptr;
  qlc_result* r = qlc_connect_key_manager(&session, description.data());
  if (qlc_ok(r) != QLC_OK) {
    int rc = Report(r);
    qlc_release(r);
    return rc;
  }
  // The result is released on success too. The session stays open for Perform and is disconnected
  // whatever Perform returns.
  qlc_release(r);
  int rc = Perform(session, o);
  qlc_disconnect_key_manager(session);
  return rc;
}
