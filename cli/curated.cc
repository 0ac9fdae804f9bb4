// Commands with human output over the same API as the generated ones:
// provider status, provider management and a key round trip. Each prints
// aligned tables, or JSON with --json.

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <chrono>
#include <iostream>
#include <map>

#include "cli/commands.h"
#include "cli/output.h"
#include "platform/util/files.h"
#include "platform/util/log.h"
#include "platform/util/wiping_json.h"

namespace Zyrctl {
namespace {

namespace json = boost::json;

// Prefix of every provider method called here; each call appends its own suffix, such as
// ".status.get" or ".create".
constexpr const char* kProviders = "com.tarsel.orna.kms.providers";

// What `status` reports of one provider, as JSON (the --json form and the
// source of the tables).
json::object ProviderStatus(RpcClient& client, const std::string& name, bool* ok) {
  // Makes three reported calls (status, record, client certificate). If any of them fails, *ok is
  // set to false and the result holds only the name and health "UNKNOWN". *ok is never set back to
  // true, so the caller starts it true and reads it after all providers.
  json::object out;
  out["provider"] = name;
  auto status = CallOrReport(client, std::string(kProviders) + ".status.get",
                             Params({{"provider", json::value(name)}}));
  auto record = CallOrReport(client, std::string(kProviders) + ".get",
                             Params({{"provider", json::value(name)}}));
  auto cert = CallOrReport(client, std::string(kProviders) + ".client_certificate.get",
                           Params({{"provider", json::value(name)}}));
  if (!status || !record || !cert) {
    *ok = false;
    out["health"] = "UNKNOWN";
    return out;
  }
  out["health"] = Show(*status, "health");
  const json::value* key_server = Member(*record, "keyServer");
  out["masterKeyId"] = Show(*record, "masterKeyId");
  // The master key is unusable on a server when the status names it with a
  // master_key_* message; the provider's health says whether any server has
  // it usable.
  json::array key_problems;
  const json::value* messages = Member(*status, "messages");
  if (messages != nullptr && messages->is_array()) {
    for (const json::value& m : messages->as_array()) {
      if (StartsWith(Show(m, "id"), "com.tarsel.orna.kms.master_key_")) {
        key_problems.push_back(json::value(Show(m, "defaultMessage")));
      }
    }
  }
  // Derived only from the provider's health: "ERROR" gives "unusable", and every other health,
  // WARNING included, gives "usable". The master_key_* texts are kept in masterKeyProblems in
  // either case.
  out["masterKey"] = out["health"] == "ERROR" ? "unusable" : "usable";
  out["masterKeyProblems"] = std::move(key_problems);
  const json::value* pem = Member(*cert, "certificate");
  // An empty string when no certificate string came back; PrintStatus shows that as "none
  // installed".
  out["clientCertificateExpires"] =
      pem != nullptr && pem->is_string() ? Expiry(pem->as_string()) : "";
  json::array sentences;
  for (std::string& s : Sentences(messages)) sentences.push_back(json::value(std::move(s)));
  out["messages"] = std::move(sentences);

  // Addresses from the record, trust flags and health from the status.
  std::map<std::string, std::string> address;
  // Maps each server name in the record to "hostname:port". A server that the status lists but the
  // record does not gets "" below, because operator[] inserts an empty entry.
  if (key_server != nullptr) {
    const json::value* kmip = Member(*key_server, "kmipServer");
    const json::value* servers = kmip != nullptr ? Member(*kmip, "servers") : nullptr;
    if (servers != nullptr && servers->is_array()) {
      for (const json::value& s : servers->as_array()) {
        const json::value* a = Member(s, "address");
        address[Show(s, "name")] =
            a != nullptr ? Show(*a, "hostname") + ":" + Show(*a, "port") : "";
      }
    }
  }
  json::array servers;
  if (const json::value* list = Member(*status, "servers"); list != nullptr && list->is_array()) {
    for (const json::value& s : list->as_array()) {
      json::object server;
      server["name"] = Show(s, "name");
      server["address"] = address[Show(s, "name")];
      server["health"] = Show(s, "health");
      for (const char* flag : {"clientTrustServer", "serverTrustClient"}) {
        const json::value* f = Member(s, flag);
        server[flag] = f != nullptr && f->is_bool() && f->as_bool();
      }
      // The days of a server_certificate_expiring message, when there is one.
      json::array texts;
      if (const json::value* ms = Member(s, "messages"); ms != nullptr && ms->is_array()) {
        for (const json::value& m : ms->as_array()) {
          // When several messages match, the last one's days value is kept.
          if (StartsWith(Show(m, "id"),
                         "com.tarsel.orna.kms.providers.statussvc.server_certificate_expiring")) {
            const json::value* args = Member(m, "args");
            server["certificateExpiresInDays"] = args != nullptr ? Show(*args, "days") : "";
          }
        }
      }
      for (std::string& t : Sentences(Member(s, "messages"))) texts.push_back(json::value(t));
      server["messages"] = std::move(texts);
      servers.push_back(std::move(server));
    }
  }
  // Why each server is in its state, from the last probe: a bounded reason
  // and the key server's own words. A daemon without the operation leaves
  // the reasons out.
  CallResult reasons = client.Call(std::string(kProviders) + ".status.reasons",
                                   Params({{"provider", json::value(name)}}));
  if (reasons.kind == CallResult::Kind::kOutput && reasons.value.is_array()) {
    for (const json::value& r : reasons.value.as_array()) {
      for (json::value& server : servers) {
        if (Show(server, "name") != Show(r, "name")) continue;
        server.as_object()["reason"] = Show(r, "reason");
        server.as_object()["serverMessage"] = Show(r, "message");
      }
    }
  }
  out["servers"] = std::move(servers);
  return out;
}

// Prints one summary row per provider, coloured by health. Then, for each provider, a server table
// (only when it has servers), the provider's messages, each server's messages prefixed by its name
// and, with verbose, what each server said.
void PrintStatus(const json::array& providers, bool verbose) {
  Table top({"PROVIDER", "HEALTH", "MASTER KEY", "CLIENT CERTIFICATE EXPIRES"});
  for (const json::value& p : providers) {
    const std::string health = Show(p, "health");
    top.Add(
        {Show(p, "provider"), health, Show(p, "masterKeyId") + " (" + Show(p, "masterKey") + ")",
         Show(p, "clientCertificateExpires").empty()
             ? "none installed"
             : Show(p, "clientCertificateExpires") + " UTC"},
        {"", HealthColour(health)});
  }
  top.Print(std::cout);
  for (const json::value& p : providers) {
    std::cout << "\n" << Show(p, "provider") << ":\n";
    const json::value* servers = Member(p, "servers");
    if (servers != nullptr && servers->is_array() && !servers->as_array().empty()) {
      Table t({"SERVER", "ADDRESS", "HEALTH", "REASON", "TRUSTS SERVER", "TRUSTED BY SERVER",
               "CERTIFICATE EXPIRES IN"},
              "  ");
      for (const json::value& s : servers->as_array()) {
        const std::string days = Show(s, "certificateExpiresInDays");
        const std::string reason = Show(s, "reason");
        t.Add({Show(s, "name"), Show(s, "address"), Show(s, "health"),
               reason.empty() ? "-" : reason, Show(s, "clientTrustServer"),
               Show(s, "serverTrustClient"), days.empty() ? "-" : days + " days"},
              {"", "", HealthColour(Show(s, "health"))});
      }
      t.Print(std::cout);
    }
    for (const std::string& m : Texts(Member(p, "messages"))) std::cout << "  " << m << "\n";
    if (servers != nullptr && servers->is_array()) {
      for (const json::value& s : servers->as_array()) {
        for (const std::string& m : Texts(Member(s, "messages"))) {
          std::cout << "  " << Show(s, "name") << ": " << m << "\n";
        }
        if (verbose && !Show(s, "serverMessage").empty()) {
          std::cout << "  " << Show(s, "name") << " said: " << Show(s, "serverMessage") << "\n";
        }
      }
    }
  }
}

// The exit status of `status`: kExitFailed when some call failed, else the
// worst health of the providers (none: kExitOk).
int StatusExitCode(bool allAnswered, const json::array& providers) {
  // Example: HEALTHY and WARNING give 3, and any ERROR returns 4 at once. A health other than
  // HEALTHY or ERROR, such as UNKNOWN, also counts as a warning. No providers gives 0.
  if (!allAnswered) return kExitFailed;
  int code = kExitOk;
  for (const json::value& p : providers) {
    const std::string health = Show(p, "health");
    if (health == "ERROR") return kExitError;
    if (health != "HEALTHY") code = kExitWarning;
  }
  return code;
}

int Status(const Globals& g, bool verbose) {
  auto client = AdminClient(g);
  if (!client) return kExitFailed;
  // The provider names come from the list call, and each is then queried in turn on the same
  // client; a failure for one provider does not stop the others.
  auto list = CallOrReport(*client, std::string(kProviders) + ".list", nullptr);
  if (!list || !list->is_array()) return kExitFailed;
  json::array providers;
  bool ok = true;
  for (const json::value& p : list->as_array()) {
    providers.push_back(ProviderStatus(*client, Show(p, "provider"), &ok));
  }
  // With --json the providers array is printed even when it is empty; the exit status is worked
  // out the same way in every branch.
  if (g.json) {
    PrintJson(json::object{{"providers", providers}});
  } else if (providers.empty()) {
    std::cout << "No providers are configured.\n";
  } else {
    PrintStatus(providers, verbose);
  }
  return StatusExitCode(ok, providers);
}

// HOST[:PORT] or [IPV6]:PORT into {hostname, port?}.
json::object Address(const std::string& option, const std::string& text) {
  // Examples: "kms1:5696" gives host kms1 and port 5696; "[::1]:5696" gives host ::1 and port
  // 5696; "[::1]" gives a host only; "fe80::1" has more than one colon and no brackets, so all of
  // it is the host. "[::1]x" is rejected.
  std::string host = text;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
      throw CLI::ValidationError(option, "expects HOST[:PORT], [IPV6]:PORT");
    }
    host = text.substr(1, close - 1);
    // Only reached when the character after ']' is ':', so close + 2 is at most the text size and
    // substr does not throw.
    if (close + 1 < text.size()) port = text.substr(close + 2);
  } else if (const size_t colon = text.rfind(':');
             colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) throw CLI::ValidationError(option, "the host is empty");
  json::object a;
  a["hostname"] = host;
  // A trailing ':' forces the parse even though the port is empty, so "host:" and "[::1]:" fail
  // with the port error. Without any port, the address has no "port" member at all.
  if (!port.empty() || (text.size() > 0 && text.back() == ':')) {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
      throw CLI::ValidationError(option, "the port must be 1 to 65535");
    }
    a["port"] = n;
  }
  return a;
}

// The parsed options of one subcommand. Each instance is a static in AddProviderCommands, so run
// lambdas can read it after parsing ends.
struct ProviderOptions {
  std::string name;
  std::string master_key_id;
  std::vector<std::string> servers;
  std::string proxy;
  bool no_proxy = false;
  std::string username;
  std::string credential_file;
  std::string description;
  int connection_timeout = 0;
};

// On create, the master key and at least one server are required. --no-proxy exists only on update
// and excludes --proxy.
void AddProviderOptions(CLI::App* sub, ProviderOptions& o, bool create) {
  sub->add_option("NAME", o.name, "Provider identifier")->required();
  auto* key =
      sub->add_option("--master-key-id", o.master_key_id, "KMIP identifier of the master key");
  // allow_extra_args(false) makes each --server take exactly one value, so several servers need
  // the option repeated; their order is kept.
  auto* servers = sub->add_option("--server", o.servers,
                                  "Key server NAME=HOST[:PORT] (port 5696 by default); repeat "
                                  "for fail-over, in order. Replaces the whole list on update")
                      ->type_name("NAME=HOST[:PORT]")
                      ->allow_extra_args(false);
  if (create) {
    key->required();
    servers->required();
  }
  auto* proxy = sub->add_option("--proxy", o.proxy, "HTTP proxy HOST[:PORT] (port 443 by default)");
  if (!create) {
    sub->add_flag("--no-proxy", o.no_proxy, "Connect without a proxy")->excludes(proxy);
  }
  sub->add_option("--username", o.username, "KMIP user name");
  sub->add_option("--credential-file", o.credential_file,
                  "File holding the KMIP password (- for standard input)")
      ->type_name("FILE");
  sub->add_option("--description", o.description, "Free text");
  sub->add_option("--connection-timeout", o.connection_timeout, "Seconds per key-server connection")
      ->check(CLI::Range(1, 3600));
}

// The provider settings that providers.create or providers.update take, from
// the options given.
json::object ProviderSettings(const CLI::App* sub, const ProviderOptions& o, bool create) {
  // Only options actually given (count > 0) enter the spec, so an update leaves the rest
  // unchanged; create also sets the name and type KMIP. Empty kmipServer and keyServer objects are
  // left out. Example: update --username u gives {"keyServer":{"kmipServer":{"username":"u"}}}.
  json::object spec;
  if (create) spec["provider"] = o.name;
  if (sub->count("--master-key-id") > 0) spec["masterKeyId"] = o.master_key_id;
  json::object key_server;
  if (create) key_server["type"] = "KMIP";
  if (sub->count("--description") > 0) key_server["description"] = o.description;
  if (sub->count("--proxy") > 0) key_server["proxyServer"] = Address("--proxy", o.proxy);
  // --no-proxy sends a proxyServer whose hostname is empty.
  if (o.no_proxy) key_server["proxyServer"] = json::object{{"hostname", ""}};
  if (sub->count("--connection-timeout") > 0)
    key_server["connectionTimeout"] = o.connection_timeout;
  json::object kmip;
  if (!o.servers.empty()) {
    json::array servers;
    for (const std::string& s : o.servers) {
      const size_t eq = s.find('=');
      // Rejects a missing '=' and an empty name. "a=" passes here, but Address then throws because
      // the host is empty.
      if (eq == std::string::npos || eq == 0) {
        throw CLI::ValidationError("--server", "expects NAME=HOST[:PORT]");
      }
      servers.push_back(json::object{{"name", s.substr(0, eq)},
                                     {"address", Address("--server", s.substr(eq + 1))}});
    }
    kmip["servers"] = std::move(servers);
  }
  if (sub->count("--username") > 0) kmip["username"] = o.username;
  if (!kmip.empty()) key_server["kmipServer"] = std::move(kmip);
  if (!key_server.empty()) spec["keyServer"] = std::move(key_server);
  return spec;
}

// Reads the credential file before anything is changed: a file that cannot
// be read is a usage error that leaves the daemon untouched.
Groundwork::SecureString ReadCredential(const std::string& path) {
  // Only trailing CR and LF characters are removed, so "secret\r\n" becomes "secret"; newlines
  // inside the file are kept.
  Groundwork::SecureString credential;
  if (!Groundwork::ReadSecretFile(path, &credential)) {
    throw CLI::ValidationError(
        "--credential-file",
        "cannot read " + Groundwork::EscapeForLog(path) + ": " + std::strerror(errno));
  }
  while (!credential.empty() &&
         (credential.str().back() == '\n' || credential.str().back() == '\r')) {
    credential.str().pop_back();
  }
  return credential;
}

int SetCredential(RpcClient& client, const std::string& name,
                  const Groundwork::SecureString& credential) {
  // The credential is placed only in this request object. Both the object and the credential
  // string are allocated from WipingJsonStorage rather than going through Params.
  json::object params(Groundwork::WipingJsonStorage());
  params["provider"] = name;
  params["credential"] = json::string(credential.view(), Groundwork::WipingJsonStorage());
  return CallOrReport(client, std::string(kProviders) + ".credential.set", params) ? kExitOk
                                                                                   : kExitFailed;
}

// Prints a field table, then the key servers in the order the record lists them.
void PrintProvider(const std::string& name, const json::value& record) {
  const json::value* ks = Member(record, "keyServer");
  // When the record has no keyServer, an empty object stands in, so the lookups below run on an
  // object rather than on null.
  const json::value empty = json::object();
  const json::value& k = ks != nullptr ? *ks : empty;
  const json::value* kmip = Member(k, "kmipServer");
  const json::value* proxy = Member(k, "proxyServer");
  Table fields({"Provider", name});
  fields.Add({"Master key id", Show(record, "masterKeyId")});
  fields.Add({"Type", Show(k, "type")});
  fields.Add({"Description", Show(k, "description")});
  // A proxy that is not an object prints as "none".
  fields.Add({"Proxy", proxy != nullptr && proxy->is_object()
                           ? Show(*proxy, "hostname") + ":" + Show(*proxy, "port")
                           : "none"});
  fields.Add({"Connection timeout", Show(k, "connectionTimeout").empty()
                                        ? "default"
                                        : Show(k, "connectionTimeout") + " s"});
  fields.Add({"KMIP user name", kmip != nullptr ? Show(*kmip, "username") : ""});
  fields.Print(std::cout);
  const json::value* servers = kmip != nullptr ? Member(*kmip, "servers") : nullptr;
  if (servers != nullptr && servers->is_array()) {
    Table t({"SERVER", "HOST", "PORT"}, "  ");
    for (const json::value& s : servers->as_array()) {
      const json::value* a = Member(s, "address");
      t.Add({Show(s, "name"), a ? Show(*a, "hostname") : "", a ? Show(*a, "port") : ""});
    }
    std::cout << "Key servers, in fail-over order:\n";
    t.Print(std::cout);
  }
}

// Every subcommand callback only assigns run; the daemon is contacted when the caller invokes run
// after parsing. The callbacks hold g and run by reference, so both must outlive parsing and the
// call to run.
void AddProviderCommands(CLI::App& app, Globals& g, std::function<int()>& run) {
  CLI::App* provider =
      app.add_subcommand("provider", "List, show, add, change and remove providers.");
  provider->require_subcommand(1);

  provider->add_subcommand("list", "Lists the providers with their master key and servers.")
      ->callback([&g, &run] {
        run = [&g] {
          auto client = AdminClient(g);
          if (!client) return kExitFailed;
          auto list = CallOrReport(*client, std::string(kProviders) + ".list", nullptr);
          if (!list || !list->is_array()) return kExitFailed;
          json::array records;
          Table t({"PROVIDER", "MASTER KEY", "SERVERS"});
          for (const json::value& p : list->as_array()) {
            const std::string name = Show(p, "provider");
            auto record = CallOrReport(*client, std::string(kProviders) + ".get",
                                       Params({{"provider", json::value(name)}}));
            if (!record) return kExitFailed;
            std::string servers;
            const json::value* ks = Member(*record, "keyServer");
            const json::value* kmip = ks ? Member(*ks, "kmipServer") : nullptr;
            const json::value* list_of = kmip ? Member(*kmip, "servers") : nullptr;
            if (list_of != nullptr && list_of->is_array()) {
              for (const json::value& s : list_of->as_array()) {
                const json::value* a = Member(s, "address");
                if (!servers.empty()) servers += ", ";
                servers += Show(s, "name") + "=" +
                           (a ? Show(*a, "hostname") + ":" + Show(*a, "port") : "");
              }
            }
            t.Add({name, Show(*record, "masterKeyId"), servers});
            records.push_back(json::object{{"provider", name}, {"info", *record}});
          }
          if (g.json) {
            PrintJson(records);
          } else if (records.empty()) {
            std::cout << "No providers are configured.\n";
          } else {
            t.Print(std::cout);
          }
          return kExitOk;
        };
      });

  // Static, so the run lambda can read the parsed name without capturing it.
  static std::string show_name;
  CLI::App* show = provider->add_subcommand("show", "Shows one provider's configuration.");
  show->add_option("NAME", show_name, "Provider identifier")->required();
  show->callback([&g, &run] {
    run = [&g] {
      auto client = AdminClient(g);
      if (!client) return kExitFailed;
      auto record = CallOrReport(*client, std::string(kProviders) + ".get",
                                 Params({{"provider", json::value(show_name)}}));
      if (!record) return kExitFailed;
      if (g.json) {
        PrintJson(*record);
      } else {
        PrintProvider(Groundwork::EscapeForLog(show_name), *record);
      }
      return kExitOk;
    };
  });

  static ProviderOptions add_options;
  CLI::App* add = provider->add_subcommand(
      "add",
      "Adds a provider. It has no trust material yet: then run `zyrctl trust accept NAME "
      "--fingerprint SHA256` to trust the key servers' certificates (`zyrctl trust show NAME` "
      "lists them), and `zyrctl cert csr NAME` to get a client certificate signed (or `zyrctl "
      "cert generate NAME`); `zyrctl status` shows what is still missing.");
  AddProviderOptions(add, add_options, true);
  // The spec is built and the credential file read during parsing, before run is set, so a bad
  // --server or an unreadable file throws ValidationError before any call reaches the daemon. The
  // shared_ptr lets the copyable std::function hold the credential.
  add->callback([&g, &run, add] {
    json::object spec = ProviderSettings(add, add_options, true);
    auto credential = std::make_shared<Groundwork::SecureString>();
    if (!add_options.credential_file.empty())
      *credential = ReadCredential(add_options.credential_file);
    run = [&g, spec = std::move(spec), credential] {
      auto client = AdminClient(g);
      if (!client) return kExitFailed;
      if (!CallOrReport(*client, std::string(kProviders) + ".create",
                        json::object{{"spec", spec}})) {
        return kExitFailed;
      }
      // The create call has already succeeded at this point, so a failed credential call leaves
      // the provider without a credential; the message says how to set it.
      if (!add_options.credential_file.empty() &&
          SetCredential(*client, add_options.name, *credential) != kExitOk) {
        std::cerr << "zyrctl: the provider was added without its credential; set it with "
                     "`zyrctl provider update NAME --credential-file FILE`\n";
        return kExitFailed;
      }
      if (!g.json)
        std::cout << "Provider " << Groundwork::EscapeForLog(add_options.name) << " added.\n";
      return kExitOk;
    };
  });

  static ProviderOptions update_options;
  CLI::App* update =
      provider->add_subcommand("update", "Changes what the options give; the rest stays.");
  AddProviderOptions(update, update_options, false);
  update->callback([&g, &run, update] {
    json::object spec = ProviderSettings(update, update_options, false);
    // Rejects an update that would change nothing: no setting options and no credential file.
    if (spec.empty() && update_options.credential_file.empty()) {
      throw CLI::ValidationError("update", "give at least one option to change");
    }
    auto credential = std::make_shared<Groundwork::SecureString>();
    if (!update_options.credential_file.empty()) {
      *credential = ReadCredential(update_options.credential_file);
    }
    run = [&g, spec = std::move(spec), credential] {
      auto client = AdminClient(g);
      if (!client) return kExitFailed;
      // The update call is skipped when only --credential-file was given, so that case makes the
      // credential call alone.
      if (!spec.empty() &&
          !CallOrReport(*client, std::string(kProviders) + ".update",
                        json::object{{"provider", update_options.name}, {"spec", spec}})) {
        return kExitFailed;
      }
      if (!update_options.credential_file.empty() &&
          SetCredential(*client, update_options.name, *credential) != kExitOk) {
        return kExitFailed;
      }
      if (!g.json)
        std::cout << "Provider " << Groundwork::EscapeForLog(update_options.name) << " updated.\n";
      return kExitOk;
    };
  });

  static std::string remove_name;
  CLI::App* remove =
      provider->add_subcommand("remove", "Removes a provider with its trust material.");
  remove->add_option("NAME", remove_name, "Provider identifier")->required();
  remove->callback([&g, &run] {
    run = [&g] {
      auto client = AdminClient(g);
      if (!client) return kExitFailed;
      if (!CallOrReport(*client, std::string(kProviders) + ".delete",
                        Params({{"provider", json::value(remove_name)}}))) {
        return kExitFailed;
      }
      if (!g.json)
        std::cout << "Provider " << Groundwork::EscapeForLog(remove_name) << " removed.\n";
      return kExitOk;
    };
  });
}

void AddKeyCommands(CLI::App& app, Globals& g, std::function<int()>& run) {
  CLI::App* key = app.add_subcommand("key", "Data-key checks.");
  key->require_subcommand(1);
  // Statics, because the run lambda reads them after parsing; the key size defaults to 32 bytes.
  static std::string name;
  static int size = 32;
  CLI::App* test = key->add_subcommand(
      "test", "Generates a data key, unwraps it again and compares the two; prints the latencies.");
  test->add_option("NAME", name, "Provider identifier")->required();
  test->add_option("--key-size", size, "Key length in bytes")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  test->callback([&g, &run] {
    run = [&g] {
      auto client = AdminClient(g);
      if (!client) return kExitFailed;
      using Clock = std::chrono::steady_clock;
      // t0 to t1 covers the generate_key round trip, and t1 to t2 covers decrypt. Each time
      // includes the client and transport as well as the daemon.
      const auto t0 = Clock::now();
      auto generated =
          CallOrReport(*client, "com.tarsel.orna.kms.key_operation.generate_key",
                       Params({{"provider", json::value(name)}, {"keySize", json::value(size)}}));
      const auto t1 = Clock::now();
      if (!generated) return kExitFailed;
      const json::value* wrapped = Member(*generated, "wrappedKey");
      const json::value* key1 = Member(*generated, "key");
      if (wrapped == nullptr || !wrapped->is_string() || key1 == nullptr || !key1->is_string()) {
        std::cerr << "zyrctl: generate_key answered without a key\n";
        return kExitFailed;
      }
      auto unwrapped =
          CallOrReport(*client, "com.tarsel.orna.kms.key_operation.decrypt",
                       Params({{"provider", json::value(name)}, {"wrappedKey", *wrapped}}));
      const auto t2 = Clock::now();
      if (!unwrapped) return kExitFailed;
      const json::value* key2 = Member(*unwrapped, "key");
      // Checks the sizes first, because CRYPTO_memcmp compares a fixed length, then compares the
      // two key strings in constant time.
      const bool same = key2 != nullptr && key2->is_string() &&
                        key1->as_string().size() == key2->as_string().size() &&
                        CRYPTO_memcmp(key1->as_string().data(), key2->as_string().data(),
                                      key1->as_string().size()) == 0;
      auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
      };
      auto us = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
      };
      if (g.json) {
        PrintJson(json::object{{"provider", name},
                               {"keySize", size},
                               {"match", same},
                               {"generateMicroseconds", us(t1 - t0)},
                               {"decryptMicroseconds", us(t2 - t1)}});
      } else {
        // snprintf bounds the write to the buffer, cutting the text short instead of overrunning
        // if a latency prints wider than expected.
        char line[160];
        std::snprintf(line, sizeof line, "generate_key  %9.1f ms\ndecrypt       %9.1f ms\n",
                      ms(t1 - t0), ms(t2 - t1));
        std::cout << line;
        std::cout << (same ? "The unwrapped key matches the generated one.\n"
                           : "The unwrapped key differs from the generated one.\n");
      }
      // A mismatch is reported after the result is printed, in either output form, and ends with
      // kExitFailed.
      if (!same) {
        std::cerr << "zyrctl: provider " << Groundwork::EscapeForLog(name)
                  << " gave back a different key\n";
        return kExitFailed;
      }
      return kExitOk;
    };
  });
}

}  // namespace

void AddCuratedCommands(CLI::App& app, Globals& g, std::function<int()>& run) {
  // Static, because the run lambda reads the flag after parsing.
  static bool verbose = false;
  CLI::App* status = app.add_subcommand(
      "status",
      "Health of every provider and its key servers, with the reason the last probe gave for "
      "each server. Exits 0 when all are HEALTHY, 3 when some is WARNING, 4 when some is "
      "ERROR, 1 when the daemon could not be asked.");
  status->add_flag("-v,--verbose", verbose, "Also print what each key server said");
  // As with the other commands, the callback only sets run; Status does the calls and returns the
  // exit status the help text describes.
  status->callback([&g, &run] { run = [&g] { return Status(g, verbose); }; });
  AddProviderCommands(app, g, run);
  AddKeyCommands(app, g, run);
}

}  // namespace Zyrctl
