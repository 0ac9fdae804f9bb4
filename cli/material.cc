// Trust material and configuration commands: the server certificates a
// provider trusts (trust show/accept), its client certificate (cert ...),
// and the whole providers configuration as a file (config export/import).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "cli/commands.h"
#include "cli/output.h"
#include "platform/util/files.h"
#include "platform/util/log.h"
#include "platform/util/wiping_json.h"

namespace Zyrctl {
namespace {

namespace json = boost::json;

// Prefix of every provider operation name; each call below appends the operation path to it.
const std::string kProviders = "com.tarsel.orna.kms.providers";

// The daemon takes at most 2,500,000 bytes per request; a configuration
// file larger than that cannot be imported.
constexpr off_t kMaxImportBytes = 2500000;

// Empty when the member is absent or not a string, which Describe then reports with an empty
// fingerprint.
std::string PemOf(const json::value* v) {
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The four fields that trust show and cert show print, keyed as they appear in the JSON output.
json::object InfoJson(const std::string& pem) {
  const CertificateInfo info = Describe(pem);
  return json::object{{"subject", info.subject},
                      {"issuer", info.issuer},
                      {"expires", info.expires},
                      {"sha256", info.fingerprint}};
}

// Reads a public file (a certificate), bounded.
bool ReadPublicFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  // False when the file is over 1 << 20 = 1,048,576 bytes.
  return out->size() <= 1 << 20;
}

// Asks on the terminal; false without one.
bool Confirm(const std::string& question) {
  // Without a terminal on standard input the answer is no, so a script that lacks --yes or
  // --fingerprint cannot trust a certificate by waiting on input.
  if (::isatty(STDIN_FILENO) != 1) return false;
  std::cout << question << " [y/N] " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  // Anything but "y", "Y" or "yes", including an empty line or end of input, declines.
  return answer == "y" || answer == "Y" || answer == "yes";
}

// Fetches the trusted list and what each server presents, turns both into the InfoJson shape, then
// prints them as one JSON object or as two tables followed by each server's messages.
int TrustShow(const Globals& g, const std::string& name) {
  auto client = AdminClient(g);
  if (!client) return kExitFailed;
  auto trusted = CallOrReport(*client, kProviders + ".server_certificates.get",
                              Params({{"provider", json::value(name)}}));
  if (!trusted) return kExitFailed;
  auto remote = CallOrReport(*client, kProviders + ".server_certificates.remote.list",
                             Params({{"provider", json::value(name)}}));
  // The remote list must be an array; anything else ends the command as failed.
  if (!remote || !remote->is_array()) return kExitFailed;

  json::array trusted_out;
  if (const json::value* list = Member(*trusted, "certificates"); list && list->is_array()) {
    for (const json::value& pem : list->as_array()) trusted_out.push_back(InfoJson(PemOf(&pem)));
  }
  json::array servers_out;
  for (const json::value& s : remote->as_array()) {
    json::object server = InfoJson(PemOf(Member(s, "certificate")));
    server["server"] = Show(s, "server");
    const json::value* t = Member(s, "trusted");
    // Only a JSON true counts as trusted; a missing or non-boolean member gives false.
    server["trusted"] = t != nullptr && t->is_bool() && t->as_bool();
    json::array messages;
    for (std::string& m : Sentences(Member(s, "messages"))) messages.push_back(json::value(m));
    server["messages"] = std::move(messages);
    servers_out.push_back(std::move(server));
  }
  if (g.json) {
    // Both lists go out in one object, under trusted and servers.
    PrintJson(json::object{{"trusted", trusted_out}, {"servers", servers_out}});
    return kExitOk;
  }
  std::cout << "Trusted server certificates:\n";
  // With no trusted certificate the table, header included, is left out and only "none" is
  // printed.
  if (trusted_out.empty()) std::cout << "  none\n";
  Table t({"SUBJECT", "EXPIRES (UTC)", "SHA-256"}, "  ");
  for (const json::value& c : trusted_out) {
    t.Add({Show(c, "subject"), Show(c, "expires"), Show(c, "sha256")});
  }
  if (!trusted_out.empty()) t.Print(std::cout);
  std::cout << "\nCertificates the servers present:\n";
  Table s({"SERVER", "TRUSTED", "SUBJECT", "ISSUER", "EXPIRES (UTC)", "SHA-256"}, "  ");
  for (const json::value& c : servers_out) {
    s.Add({Show(c, "server"), Show(c, "trusted"), Show(c, "subject"), Show(c, "issuer"),
           Show(c, "expires"), Show(c, "sha256")},
          {"", Colour() ? (Show(c, "trusted") == "yes" ? "\033[32m" : "\033[31m") : ""});
  }
  s.Print(std::cout);
  for (const json::value& c : servers_out) {
    for (const std::string& m : Texts(Member(c, "messages"))) {
      std::cout << "  " << Show(c, "server") << ": " << m << "\n";
    }
  }
  return kExitOk;
}

// A SHA-256 fingerprint as Describe() writes it (upper-case hex pairs joined
// by ':'), from hex with or without colons, in either case, optionally
// after "SHA256:"; empty when `text` is not 32 bytes of hex.
std::string NormalFingerprint(std::string_view text) {
  // The prefix is dropped only in these two spellings and only when something follows it, so
  // "SHA256:" alone gives an empty result because 'S' is not a hex digit.
  if (text.size() > 7 && (text.substr(0, 7) == "SHA256:" || text.substr(0, 7) == "sha256:")) {
    text.remove_prefix(7);
  }
  std::string hex;
  for (char c : text) {
    if (c == ':') continue;
    // Any character other than a hex digit or ':' rejects the whole text, spaces included.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // 32 bytes are 64 hex digits; "ab:CD" followed by 62 more digits becomes "AB:CD:..." with 31
  // colons.
  if (hex.size() != 64) return "";
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i > 0) out += ':';
    out.append(hex, i, 2);
  }
  return out;
}

// With `fingerprint` (normalised), only a certificate with that fingerprint
// is trusted, without asking; a server presenting another one fails the
// command and its certificate is not trusted.
int TrustAccept(const Globals& g, const std::string& name, const std::vector<std::string>& only,
                bool yes, const std::string& fingerprint) {
  auto client = AdminClient(g);
  if (!client) return kExitFailed;
  json::object params = Params({{"provider", json::value(name)}});
  // --server values restrict the remote list to those servers through spec.servers.
  if (!only.empty()) {
    json::array servers;
    for (const std::string& s : only) servers.push_back(json::value(s));
    params["spec"] = json::object{{"servers", std::move(servers)}};
  }
  auto remote = CallOrReport(*client, kProviders + ".server_certificates.remote.list", params);
  if (!remote || !remote->is_array()) return kExitFailed;
  auto current = CallOrReport(*client, kProviders + ".server_certificates.get",
                              Params({{"provider", json::value(name)}}));
  if (!current) return kExitFailed;

  // The new list starts from the currently trusted certificates so the final set call keeps them;
  // `known` holds their fingerprints so a certificate already trusted, or presented by two
  // servers, is added once.
  json::array certificates;
  std::set<std::string> known;
  if (const json::value* list = Member(*current, "certificates"); list && list->is_array()) {
    for (const json::value& pem : list->as_array()) {
      certificates.push_back(pem);
      known.insert(Describe(PemOf(&pem)).fingerprint);
    }
  }
  // A server that presents nothing is skipped (and fails the command): the
  // others are still accepted.
  size_t added = 0;
  bool unreachable = false;
  bool mismatch = false;
  for (const json::value& s : remote->as_array()) {
    const std::string server = Show(s, "server");
    const std::string pem = PemOf(Member(s, "certificate"));
    const CertificateInfo info = Describe(pem);
    // An empty fingerprint means Describe found no certificate in the PEM; the first message
    // sentence, if any, gives the reason.
    if (info.fingerprint.empty()) {
      std::vector<std::string> why = Sentences(Member(s, "messages"));
      std::cerr << "zyrctl: server " << server << " presented no certificate"
                << (why.empty() ? "" : ": " + why.front()) << "\n";
      unreachable = true;
      continue;
    }
    const json::value* t = Member(s, "trusted");
    // A server counts as trusted when the daemon says so or when its fingerprint is already in the
    // list.
    if ((t != nullptr && t->is_bool() && t->as_bool()) || known.count(info.fingerprint) > 0) {
      std::cout << "Server " << server << ": trusted already.\n";
      continue;
    }
    if (!fingerprint.empty() && info.fingerprint != fingerprint) {
      std::cerr << "zyrctl: server " << server << " presents a certificate with SHA-256 "
                << info.fingerprint << ", not the one given; not trusted\n";
      mismatch = true;
      continue;
    }
    std::cout << "Server " << server << " presents:\n"
              << "  subject  " << info.subject << "\n  issuer   " << info.issuer << "\n  expires  "
              << info.expires << " UTC\n  SHA-256  " << info.fingerprint << "\n";
    // The prompt is skipped with --yes or --fingerprint; declining returns before the set call, so
    // certificates accepted for earlier servers are dropped too.
    if (!yes && fingerprint.empty() && !Confirm("Trust this certificate?")) {
      std::cerr << "zyrctl: not trusted"
                << (::isatty(STDIN_FILENO) == 1 ? "" : " (without a terminal, give --yes)")
                << "; nothing changed\n";
      return kExitFailed;
    }
    certificates.push_back(json::value(pem));
    known.insert(info.fingerprint);
    ++added;
  }
  // Servers with no certificate or with the wrong fingerprint make the exit status failed even
  // when others were added.
  const int status = unreachable || mismatch ? kExitFailed : kExitOk;
  // Nothing new means no set call at all.
  if (added == 0) return status;
  json::object set = Params({{"provider", json::value(name)}});
  set["certificates"] = std::move(certificates);
  // The set call sends the full list: the old entries, then the new ones in server order.
  if (!CallOrReport(*client, kProviders + ".server_certificates.set", set)) return kExitFailed;
  std::cout << "Trusted " << added << " more certificate" << (added == 1 ? "" : "s") << ".\n";
  return status;
}

void PrintCertificate(const Globals& g, const std::string& pem) {
  // JSON mode prints the info fields and the PEM even when no certificate is installed; the text
  // form says so instead.
  if (g.json) {
    json::object out = InfoJson(pem);
    out["certificate"] = pem;
    PrintJson(out);
    return;
  }
  if (pem.empty()) {
    std::cout << "No client certificate is installed.\n";
    return;
  }
  const CertificateInfo info = Describe(pem);
  Table t({"Subject", info.subject});
  t.Add({"Issuer", info.issuer});
  t.Add({"Expires", info.expires + " UTC"});
  t.Add({"SHA-256", info.fingerprint});
  t.Print(std::cout);
  // pem is non-empty here, so back() has a character to read; a final newline is added only when
  // missing.
  std::cout << pem << (pem.back() == '\n' ? "" : "\n");
}

// Takes the client from the caller so install and generate can show the result over the client
// they already opened.
int CertShow(const Globals& g, RpcClient& client, const std::string& name) {
  auto cert = CallOrReport(client, kProviders + ".client_certificate.get",
                           Params({{"provider", json::value(name)}}));
  if (!cert) return kExitFailed;
  PrintCertificate(g, PemOf(Member(*cert, "certificate")));
  return kExitOk;
}

// Writes `text` to `path` atomically, readable by the owner only.
bool WriteFile(const std::string& path, std::string_view text) {
  std::string error;
  // The file gets mode 0600 through ReplaceFile; on failure its error text is printed escaped.
  if (!Groundwork::ReplaceFile(path, text, 0600, &error)) {
    std::cerr << "zyrctl: " << Groundwork::EscapeForLog(error) << "\n";
    return false;
  }
  return true;
}

// `word` quoted for a POSIX shell where it needs it.
std::string ShellWord(const std::string& word) {
  // Letters, digits and -_./=:@+ pass unquoted; anything else, and the empty word, is wrapped in
  // single quotes.
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_./=:@+", c) != nullptr;
  });
  if (plain) return word;
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      // A quote ends the quoted part, adds an escaped quote and reopens it, so it's becomes
      // 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Parsed values for all subcommands below; each subcommand fills and reads only the fields its own
// options name.
struct Args {
  std::string name;
  std::vector<std::string> servers;
  bool yes = false;
  std::string file;
  std::string key_file;
  std::string fingerprint;
};

}  // namespace

void AddMaterialCommands(CLI::App& app, Globals& g, std::function<int()>& run) {
  // Static so the fields outlive this function: the callbacks and the `run` lambdas read them
  // after it returns.
  static Args a;

  CLI::App* trust = app.add_subcommand("trust", "The key-server certificates a provider trusts.");
  trust->require_subcommand(1);
  CLI::App* show = trust->add_subcommand(
      "show", "The trusted certificates, and what each server presents, with fingerprints.");
  show->add_option("NAME", a.name, "Provider identifier")->required();
  // Callbacks fire during parsing and only store the work in `run`; Main calls it once parsing has
  // succeeded.
  show->callback([&] { run = [&] { return TrustShow(g, a.name); }; });
  CLI::App* accept = trust->add_subcommand(
      "accept", "Adds the certificates the servers present to the trusted ones, after a check.");
  accept->add_option("NAME", a.name, "Provider identifier")->required();
  accept->add_option("--server", a.servers, "Only this server (repeat for more)")
      ->allow_extra_args(false);
  accept->add_flag("--yes", a.yes, "Trust without asking (check the fingerprints first)");
  accept
      ->add_option("--fingerprint", a.fingerprint,
                   "Trust only a certificate with this SHA-256 fingerprint (as `trust show` "
                   "prints it; colons and case do not matter), without asking")
      ->type_name("SHA256");
  accept->callback([&] {
    // Checked in the callback so that a malformed fingerprint is a usage error raised from parse,
    // before any daemon call.
    const std::string fingerprint = NormalFingerprint(a.fingerprint);
    if (!a.fingerprint.empty() && fingerprint.empty()) {
      throw CLI::ValidationError("--fingerprint", "expects 32 bytes of hexadecimal (SHA-256)");
    }
    // The normalised fingerprint is a local, so it is copied into the lambda; the other arguments
    // are read from `a` when it runs.
    run = [&g, fingerprint] { return TrustAccept(g, a.name, a.servers, a.yes, fingerprint); };
  });

  CLI::App* cert = app.add_subcommand("cert", "The TLS client certificate of a provider.");
  cert->require_subcommand(1);
  CLI::App* csr = cert->add_subcommand(
      "csr", "Makes a key and a certificate signing request; prints the request (the key stays).");
  csr->add_option("NAME", a.name, "Provider identifier")->required();
  csr->add_option("--out", a.file, "Write the request to this file")->type_name("FILE");
  csr->callback([&] {
    run = [&] {
      auto client = AdminClient(g);
      if (!client) return kExitFailed;
      auto out = CallOrReport(*client, kProviders + ".client_certificate.csr.create",
                              Params({{"provider", json::value(a.name)}}));
      if (!out) return kExitFailed;
      // The request is taken from the clientCSR member; a missing one gives an empty text.
      const std::string pem = PemOf(Member(*out, "clientCSR"));
      // With --out the request goes to the file with mode 0600 and nothing of it to standard
      // output.
      if (!a.file.empty() && !WriteFile(a.file, pem)) return kExitFailed;
      if (a.file.empty()) std::cout << pem;
      // The request asks for client authentication; a CA signs it with
      // that usage only when told to copy the request's extensions. With
      // the request on standard output the hint goes to standard error.
      const std::string request = a.file.empty() ? "REQUEST.csr" : a.file;
      (a.file.empty() ? std::cerr : std::cout)
          << "Sign the request with your CA, keeping its clientAuth usage:\n"
          << "  openssl x509 -req -in " << ShellWord(request)
          << " -CA ca.pem -CAkey ca.key -CAcreateserial -days 365 -sha256"
          << " -copy_extensions copy -out " << ShellWord(a.name + ".pem") << "\n"
          << "then install the certificate: zyrctl cert install " << ShellWord(a.name) << " "
          << ShellWord(a.name + ".pem") << "\n";
      return kExitOk;
    };
  });
  CLI::App* install = cert->add_subcommand(
      "install", "Installs a certificate; without --key-file it uses the key of the last csr.");
  install->add_option("NAME", a.name, "Provider identifier")->required();
  install->add_option("CERT_FILE", a.file, "PEM certificate")->required();
  install->add_option("--key-file", a.key_file, "PEM private key (- for standard input)")
      ->type_name("FILE");
  install->callback([&] {
    std::string pem;
    // The certificate and key files are read during parsing, so an unreadable file is reported as
    // a usage error before the token is read.
    if (!ReadPublicFile(a.file, &pem)) {
      throw CLI::ValidationError("CERT_FILE", "cannot read " + Groundwork::EscapeForLog(a.file));
    }
    // Wiping storage because the spec may hold the private key.
    json::object spec(Groundwork::WipingJsonStorage());
    spec["certificate"] = pem;
    if (!a.key_file.empty()) {
      Groundwork::SecureString key;
      if (!Groundwork::ReadSecretFile(a.key_file, &key)) {
        throw CLI::ValidationError(
            "--key-file",
            "cannot read " + Groundwork::EscapeForLog(a.key_file) + ": " + std::strerror(errno));
      }
      // Without --key-file the spec holds only the certificate.
      spec["privateKey"] = json::string(key.view(), Groundwork::WipingJsonStorage());
    }
    // The spec is moved into the lambda rather than referenced, since this local ends when the
    // callback returns.
    run = [&g, spec = json::value(std::move(spec))] {
      auto client = AdminClient(g);
      if (!client) return kExitFailed;
      json::object params = Params({{"provider", json::value(a.name)}});
      params["spec"] = spec;
      if (!CallOrReport(*client, kProviders + ".client_certificate.set", params)) {
        return kExitFailed;
      }
      // After a successful set, the installed certificate is read back and printed.
      return CertShow(g, *client, a.name);
    };
  });
  CLI::App* generate = cert->add_subcommand(
      "generate", "Makes a self-signed client certificate and installs it; prints it.");
  generate->add_option("NAME", a.name, "Provider identifier")->required();
  generate->callback([&] {
    run = [&] {
      auto client = AdminClient(g);
      if (!client) return kExitFailed;
      if (!CallOrReport(*client, kProviders + ".client_certificate.create",
                        Params({{"provider", json::value(a.name)}}))) {
        return kExitFailed;
      }
      return CertShow(g, *client, a.name);
    };
  });
  CLI::App* cshow = cert->add_subcommand("show", "The installed client certificate.");
  cshow->add_option("NAME", a.name, "Provider identifier")->required();
  cshow->callback([&] {
    run = [&] {
      auto client = AdminClient(g);
      return client ? CertShow(g, *client, a.name) : kExitFailed;
    };
  });

  CLI::App* config = app.add_subcommand(
      "config", "The whole providers configuration as a file (it holds keys in clear).");
  config->require_subcommand(1);
  CLI::App* exp = config->add_subcommand("export", "Writes the configuration to FILE (mode 0600).");
  exp->add_option("FILE", a.file, "Where to write it")->required();
  exp->callback([&] {
    run = [&] {
      auto client = AdminClient(g);
      if (!client) return kExitFailed;
      // CONFIG_AND_HASH asks for the configuration together with its hash; the hash is printed in
      // the confirmation.
      auto out = CallOrReport(*client, "com.tarsel.orna.kms.raw_config.get",
                              Params({{"infoType", json::value("CONFIG_AND_HASH")}}));
      if (!out || !out->is_object()) return kExitFailed;
      // The whole answer is written, not just its configuration member, and import later reads
      // that member from this file.
      std::string text = Groundwork::SerializeWiping(*out);
      text += '\n';
      const bool written = WriteFile(a.file, text);
      // The serialized text holds keys in clear, so it is wiped whether or not the write
      // succeeded.
      OPENSSL_cleanse(text.data(), text.size());
      if (!written) return kExitFailed;
      // In JSON mode success prints nothing.
      if (!g.json) {
        std::cout << "Exported the configuration (SHA-256 " << Show(*out, "hash") << ") to "
                  << Groundwork::EscapeForLog(a.file)
                  << ". It holds private keys and credentials in clear.\n";
      }
      return kExitOk;
    };
  });
  CLI::App* imp = config->add_subcommand(
      "import", "Replaces every provider with those of a file from config export.");
  imp->add_option("FILE", a.file, "A file from config export")->required();
  imp->callback([&] {
    struct stat st {};
    // stat rejects missing files, directories and anything larger than kMaxImportBytes before any
    // content is read.
    if (::stat(a.file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxImportBytes) {
      throw CLI::ValidationError(
          "FILE", Groundwork::EscapeForLog(a.file) + " is not a readable file of at most 2.5 MB");
    }
    Groundwork::SecureString text;
    if (!Groundwork::ReadSecretFile(a.file, &text)) {
      throw CLI::ValidationError("FILE", "cannot read " + Groundwork::EscapeForLog(a.file));
    }
    json::error_code ec;
    // Parsed into wiping storage because the configuration holds keys in clear.
    json::value file = json::parse(text.view(), ec, Groundwork::WipingJsonStorage());
    const json::value* blob = ec ? nullptr : Member(file, "configuration");
    if (blob == nullptr || !blob->is_string()) {
      throw CLI::ValidationError("FILE", "not a file from zyrctl config export");
    }
    // Only the configuration string is sent; other members of the exported file, such as its hash,
    // are not.
    json::object params = Params({{"configuration", *blob}});
    run = [&g, params = json::value(std::move(params))] {
      auto client = AdminClient(g);
      if (!client) return kExitFailed;
      if (!CallOrReport(*client, "com.tarsel.orna.kms.raw_config.set", params)) {
        return kExitFailed;
      }
      if (!g.json) std::cout << "Imported the configuration.\n";
      return kExitOk;
    };
  });
}

}  // namespace Zyrctl
