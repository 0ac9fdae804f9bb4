// zyrctl: the operators' command line for zyrd. It calls the daemon's
// JSON-RPC API on 127.0.0.1 with the host admin token of the root.

#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "cli/commands.h"
#include "platform/util/files.h"
#include "platform/util/log.h"
#include "platform/util/version.h"

namespace Zyrctl {
namespace {

namespace json = boost::json;

// Starts a new line indented two spaces per level, so depth 2 gives a newline and four spaces.
void Indent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// Writes `v` with one member or element per line, each level two spaces deeper; empty objects and
// arrays fall to the last branch and stay on one line as {} or [].
void Pretty(std::string& out, const json::value& v, int depth) {
  if (const json::object* o = v.if_object(); o != nullptr && !o->empty()) {
    out += '{';
    bool first = true;
    for (const auto& member : *o) {
      if (!first) out += ',';
      first = false;
      Indent(out, depth + 1);
      // The key goes through serialize so that quotes, backslashes and control characters in it
      // are escaped as in any JSON string.
      out += json::serialize(json::value(member.key()));
      out += ": ";
      Pretty(out, member.value(), depth + 1);
    }
    Indent(out, depth);
    out += '}';
  } else if (const json::array* a = v.if_array(); a != nullptr && !a->empty()) {
    out += '[';
    bool first = true;
    for (const json::value& item : *a) {
      if (!first) out += ',';
      first = false;
      Indent(out, depth + 1);
      Pretty(out, item, depth + 1);
    }
    Indent(out, depth);
    out += ']';
  } else {
    out += json::serialize(v);
  }
}

}  // namespace

// Joins `absolute` onto the root with exactly one slash between them, dropping trailing slashes of
// the root and leading slashes of the path; root "/srv/z/" with "/etc/x" gives "/srv/z/etc/x", and
// a root of "/" or empty gives "/etc/x".
std::string UnderRoot(const Globals& g, std::string_view absolute) {
  std::string root = g.root.empty() ? "/" : g.root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return (root == "/" ? "" : root) + "/" + std::string(absolute);
}

// Returns null after printing the reason to standard error when the token file cannot be read or
// holds only whitespace; otherwise a client on the chosen port with the chosen timeout.
std::unique_ptr<RpcClient> AdminClient(const Globals& g) {
  const std::string path = UnderRoot(g, kAdminTokenPath);
  Groundwork::SecureString token;
  if (!Groundwork::ReadSecretFile(path, &token)) {
    // errno is saved at once because the stream output below may change it before the hint is
    // chosen.
    const int e = errno;
    std::cerr << "zyrctl: cannot read the admin token " << Groundwork::EscapeForLog(path) << ": "
              << std::strerror(e)
              << (e == EACCES   ? " (run as root)"
                  : e == ENOENT ? " (has zyrd started under this root? see --root)"
                                : "")
              << "\n";
    return nullptr;
  }
  // Trailing whitespace, such as the newline an editor adds, is not part of the token.
  while (!token.empty() && std::isspace(static_cast<unsigned char>(token.str().back()))) {
    token.str().pop_back();
  }
  if (token.empty()) {
    std::cerr << "zyrctl: the admin token " << Groundwork::EscapeForLog(path) << " is empty\n";
    return nullptr;
  }
  return std::make_unique<RpcClient>(g.port, std::move(token),
                                     std::chrono::seconds(g.timeout_seconds));
}

// A daemon error is printed through ErrorLine and a transport failure through its problem text;
// both give nullopt, so callers only check the optional and print nothing more.
std::optional<json::value> CallOrReport(RpcClient& client, const std::string& method,
                                        const json::value& params) {
  CallResult r = client.Call(method, params);
  switch (r.kind) {
    case CallResult::Kind::kOutput:
      return std::move(r.value);
    case CallResult::Kind::kError:
      std::cerr << "zyrctl: " << ErrorLine(r.value) << "\n";
      return std::nullopt;
    case CallResult::Kind::kTransport:
      break;
  }
  std::cerr << "zyrctl: " << r.problem << "\n";
  return std::nullopt;
}

void PrintJson(const json::value& value) {
  std::string out;
  Pretty(out, value, 0);
  out += '\n';
  std::cout << out << std::flush;
  // The printed text can hold keys when --show-secrets is given, so the buffer is wiped before it
  // is freed.
  OPENSSL_cleanse(out.data(), out.size());
}

void AddGlobalOptions(CLI::App& app, Globals& g) {
  app.add_option("--root", g.root, "Root the daemon runs under (default $ZYRD_ROOT or /)")
      ->type_name("DIR");
  // Out-of-range ports and timeouts fail parsing as usage errors; capture_default_str shows the
  // value already in `g` as the default in the help.
  app.add_option("--port", g.port, "Daemon's port on 127.0.0.1")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--timeout", g.timeout_seconds, "Seconds to wait for one call")
      ->check(CLI::Range(1, 3600))
      ->capture_default_str();
  app.add_flag("--json", g.json, "Print JSON instead of tables");
  app.add_flag("--show-secrets", g.show_secrets,
               "Print private keys, credentials and data keys that answers hold");
}

int Main(int argc, char** argv) {
  Globals g;
  const char* env_root = std::getenv("ZYRD_ROOT");
  g.root = env_root != nullptr && *env_root != '\0' ? env_root : "/";

  // The generated commands depend on the root's metadata: a first pass
  // finds --root, ignoring everything else.
  {
    CLI::App first;
    // Without a help flag and with extras allowed, this pass neither exits on --help nor rejects
    // the subcommands and options it does not know.
    first.set_help_flag();
    first.allow_extras();
    first.add_option("--root", g.root);
    try {
      first.parse(argc, argv);
    } catch (const CLI::ParseError&) {
      // The full pass reports it.
    }
  }

  CLI::App app{"Operates the zyrd key-provider daemon over its API.", "zyrctl"};
  // Global options are accepted after a subcommand name as well, because options a subcommand does
  // not match fall through to this app.
  app.fallthrough();
  app.require_subcommand(1);
  app.set_version_flag("--version", Groundwork::VersionLine("zyrctl"),
                       "Print the version and exit");
  AddGlobalOptions(app, g);
  std::function<int()> run;
  AddCuratedCommands(app, g, run);
  AddMaterialCommands(app, g, run);
  try {
    AddGeneratedCommands(app, g, run);
  } catch (const CLI::Error& e) {
    // A metadata file whose commands clash with each other or with the
    // commands above: the rest of the CLI still works.
    app.footer("Commands from the API metadata are unavailable: " +
               Groundwork::EscapeForLog(e.what()));
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // exit() prints the error or the requested help and returns 0 for --help and --version,
    // nonzero for real errors.
    const int status = app.exit(e);
    if (status != 0) {
      // The usage line of the full help, so a wrong argument shows what is right.
      const std::string help = app.help();
      const size_t usage = help.find("Usage:");
      if (usage != std::string::npos) {
        // Only the text from "Usage:" to its newline is printed; with no newline after it, substr
        // takes the rest.
        std::cerr << help.substr(usage, help.find('\n', usage) - usage) << "\n";
      }
    }
    if (status != 0 && !app.get_footer().empty()) {
      std::cerr << "zyrctl: " << app.get_footer() << "\n";
    }
    return status == 0 ? kExitOk : kExitUsage;
  }
  // Parsing only records the work in `run` through the chosen command's callback; a parse that set
  // no work exits as a usage error.
  return run ? run() : kExitUsage;
}

}  // namespace Zyrctl

int main(int argc, char** argv) { return Zyrctl::Main(argc, argv); }
