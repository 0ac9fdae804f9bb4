// Commands generated at run time from the cli section of the API metadata
// installed under the root, so that zyrctl offers exactly the operations the
// daemon of that root serves: each namespace becomes a command group, each
// command a subcommand calling its operation, each option an option.

#include <openssl/crypto.h>

#include <boost/json/parse.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "cli/commands.h"
#include "platform/util/files.h"
#include "platform/util/log.h"
#include "platform/util/wiping_json.h"

namespace Zyrctl {
namespace {

namespace json = boost::json;

// The metadata file is ours to trust less than the daemon does: it may be
// stale or damaged, so it is bounded and every member is type-checked.
constexpr std::streamsize kMaxMetadataBytes = 16 << 20;

const json::value* Member(const json::value& v, std::string_view name) {
  const json::object* o = v.if_object();
  return o != nullptr ? o->if_contains(name) : nullptr;
}

std::string Text(const json::value& v, std::string_view name) {
  const json::value* m = Member(v, name);
  return m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string();
}

// A type of the metamodel with its `optional` wrapper taken off.
const json::value& Unwrapped(const json::value& type, bool* optional = nullptr) {
  if (const json::value* inner = Member(type, "optional")) {
    if (optional != nullptr) *optional = true;
    return *inner;
  }
  return type;
}

// "string", "secret", "long", "boolean", "binary", "list", "structure",
// "enumeration", or "" for a type this version does not know.
std::string Kind(const json::value& type) {
  if (type.is_string()) return std::string(type.as_string());
  for (const char* k : {"list", "structure", "enumeration"}) {
    if (Member(type, k) != nullptr) return k;
  }
  return "";
}

struct Metamodel {
  std::map<std::string, const json::value*> structures;  // by id
  std::map<std::string, const json::value*> outputs;     // "<service>.<operation>"
};

Metamodel IndexMetamodel(const json::value& file) {
  Metamodel m;
  const json::value* packages = Member(file, "metamodel");
  packages = packages != nullptr ? Member(*packages, "packages") : nullptr;
  if (packages == nullptr || !packages->is_array()) return m;
  for (const json::value& p : packages->as_array()) {
    if (const json::value* list = Member(p, "structures"); list && list->is_array()) {
      for (const json::value& s : list->as_array()) m.structures[Text(s, "id")] = &s;
    }
    if (const json::value* list = Member(p, "services"); list && list->is_array()) {
      for (const json::value& s : list->as_array()) {
        const json::value* ops = Member(s, "operations");
        if (ops == nullptr || !ops->is_array()) continue;
        for (const json::value& op : ops->as_array()) {
          if (const json::value* out = Member(op, "output")) {
            m.outputs[Text(s, "id") + "." + Text(op, "id")] = out;
          }
        }
      }
    }
  }
  return m;
}

// Replaces, in `value` of metamodel type `type`, every secret and binary
// (raw configuration: it holds private keys) with a placeholder.
void Redact(json::value& value, const json::value& type, const Metamodel& m, int depth = 0) {
  if (depth > 32 || value.is_null()) return;
  const json::value& t = Unwrapped(type);
  const std::string kind = Kind(t);
  if (kind == "secret" || kind == "binary") {
    value = "(hidden; --show-secrets prints it)";
  } else if (kind == "list" && value.is_array()) {
    for (json::value& item : value.as_array()) Redact(item, *Member(t, "list"), m, depth + 1);
  } else if (kind == "structure" && value.is_object()) {
    const json::value* id = Member(t, "structure");
    auto s = m.structures.find(id->is_string() ? std::string(id->as_string()) : "");
    if (s == m.structures.end()) return;
    const json::value* fields = Member(*s->second, "fields");
    if (fields == nullptr || !fields->is_array()) return;
    for (const json::value& f : fields->as_array()) {
      json::value* member = value.as_object().if_contains(Text(f, "name"));
      const json::value* ftype = Member(f, "type");
      if (member != nullptr && ftype != nullptr) Redact(*member, *ftype, m, depth + 1);
    }
  }
}

// One option's text converted to the JSON its metamodel type asks for.
json::value Convert(const std::string& option, const std::string& text, const json::value& type) {
  const std::string kind = Kind(type);
  if (kind == "long") {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
      throw CLI::ValidationError("--" + option,
                                 "'" + Groundwork::EscapeForLog(text) + "' is not an integer");
    }
    return n;
  }
  if (kind == "boolean") {
    if (text == "true") return true;
    if (text == "false") return false;
    throw CLI::ValidationError("--" + option, "expects true or false");
  }
  if (kind == "structure") {
    json::error_code ec;
    json::value v = json::parse(text, ec, Groundwork::WipingJsonStorage());
    if (ec || !v.is_object()) {
      throw CLI::ValidationError("--" + option, "expects a JSON object");
    }
    return v;
  }
  if (kind == "secret" && text == "-") {
    Groundwork::SecureString secret;
    if (!Groundwork::ReadSecretFile("-", &secret)) {
      throw CLI::ValidationError("--" + option, "cannot read standard input");
    }
    while (!secret.empty() && (secret.str().back() == '\n' || secret.str().back() == '\r')) {
      secret.str().pop_back();
    }
    return json::value(json::string(secret.view(), Groundwork::WipingJsonStorage()));
  }
  // string, secret, binary (Base64 text), enumeration, and types this
  // version does not know: the daemon checks the text.
  return json::value(json::string(text, Groundwork::WipingJsonStorage()));
}

std::string TypeHint(const json::value& type) {
  const std::string kind = Kind(type);
  if (kind == "long") return "INT";
  if (kind == "boolean") return "true|false";
  if (kind == "structure") return "JSON";
  if (kind == "secret") return "SECRET|-";
  if (kind == "binary") return "BASE64";
  if (kind == "enumeration") return "NAME";
  if (kind == "list") return TypeHint(*Member(type, "list")) + " ...";
  return "TEXT";
}

struct Option {
  std::string name;
  std::string field;
  json::value type;  // without `optional`
  std::vector<std::string> values;
};

struct Command {
  std::string method;
  const json::value* output = nullptr;
  std::vector<Option> options;  // values are wiped after use when secret
};

// Sets `field` (dot-separated) in `params` to `value`.
void Place(json::object& params, const std::string& field, json::value value) {
  json::object* at = &params;
  size_t start = 0;
  for (size_t dot; (dot = field.find('.', start)) != std::string::npos; start = dot + 1) {
    json::value& next = (*at)[field.substr(start, dot - start)];
    if (!next.is_object()) next = json::object(Groundwork::WipingJsonStorage());
    at = &next.as_object();
  }
  (*at)[field.substr(start)] = std::move(value);
}

// Everything the generated commands refer to lives as long as the process.
struct Loaded {
  json::value file;
  Metamodel metamodel;
  std::vector<std::unique_ptr<Command>> commands;
};

bool Load(const std::string& path, json::value& out, std::string& reason) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    reason = "cannot read " + path + ": " + std::strerror(errno);
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || size > kMaxMetadataBytes) {
    reason = path + " is not a file of at most 16 MiB";
    return false;
  }
  in.seekg(0);
  std::string text(static_cast<size_t>(size), '\0');
  in.read(text.data(), size);
  text.resize(static_cast<size_t>(in.gcount()));
  json::error_code ec;
  out = json::parse(text, ec);
  if (ec || !out.is_object()) {
    reason = path + " is not a JSON object";
    return false;
  }
  return true;
}

}  // namespace

void AddGeneratedCommands(CLI::App& app, Globals& g, std::function<int()>& run) {
  static Loaded loaded;
  const std::string path = UnderRoot(g, kMetadataPath);
  std::string reason;
  const json::value* cli = nullptr;
  if (Load(path, loaded.file, reason)) {
    cli = Member(loaded.file, "cli");
    if (cli == nullptr || !cli->is_object()) reason = path + " has no cli section";
  }
  if (!reason.empty()) {
    app.footer("Commands from the API metadata are unavailable: " +
               Groundwork::EscapeForLog(reason));
    return;
  }
  loaded.metamodel = IndexMetamodel(loaded.file);

  // Namespaces as nested command groups; a group for a path that the file
  // does not declare is made on the way.
  std::map<std::string, CLI::App*> groups{{"", &app}};
  std::function<CLI::App*(const std::string&)> group = [&](const std::string& p) -> CLI::App* {
    if (auto it = groups.find(p); it != groups.end()) return it->second;
    const size_t dot = p.rfind('.');
    CLI::App* parent = group(dot == std::string::npos ? "" : p.substr(0, dot));
    const std::string name = dot == std::string::npos ? p : p.substr(dot + 1);
    CLI::App* sub = parent->add_subcommand(name, "");
    sub->require_subcommand(1);
    return groups[p] = sub;
  };
  auto each = [&](const char* member, auto&& fn) {
    const json::value* list = Member(*cli, member);
    if (list == nullptr || !list->is_array()) return;
    for (const json::value& item : list->as_array()) {
      if (!Text(item, "name").empty()) fn(item);
    }
  };
  each("namespaces", [&](const json::value& ns) {
    const std::string p = Text(ns, "path");
    group(p.empty() ? Text(ns, "name") : p + "." + Text(ns, "name"))
        ->description(Text(ns, "description"));
  });
  each("commands", [&](const json::value& c) {
    auto command = std::make_unique<Command>();
    command->method = Text(c, "service") + "." + Text(c, "operation");
    if (auto out = loaded.metamodel.outputs.find(command->method);
        out != loaded.metamodel.outputs.end()) {
      command->output = out->second;
    }
    CLI::App* sub = group(Text(c, "path"))->add_subcommand(Text(c, "name"), Text(c, "description"));
    // An operation that can only fail (encrypt) stays callable but out of
    // the help.
    if (const json::value* hidden = Member(c, "hidden");
        hidden && hidden->is_bool() && hidden->as_bool()) {
      sub->group("");
    }
    if (const json::value* options = Member(c, "options"); options && options->is_array()) {
      command->options.reserve(options->as_array().size());
      for (const json::value& o : options->as_array()) {
        const json::value* type = Member(o, "type");
        if (Text(o, "name").empty() || type == nullptr) continue;
        bool optional = false;
        Option& opt = command->options.emplace_back();
        opt.name = Text(o, "name");
        opt.field = Text(o, "field").empty() ? opt.name : Text(o, "field");
        opt.type = Unwrapped(*type, &optional);
        const bool list = Kind(opt.type) == "list";
        const json::value* required = Member(o, "required");
        CLI::Option* added = sub->add_option("--" + opt.name, opt.values, Text(o, "description"));
        added->type_name(TypeHint(opt.type));
        if (list) {
          added->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        } else {
          added->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        }
        if (required != nullptr && required->is_bool() ? required->as_bool() : !optional) {
          added->required();
        }
      }
    }
    Command* cmd = command.get();
    loaded.commands.push_back(std::move(command));
    sub->callback([&g, &run, cmd] {
      // Options are converted before anything is called: a bad value is a
      // usage error that reaches no daemon.
      json::object params(Groundwork::WipingJsonStorage());
      for (const Option& o : cmd->options) {
        if (o.values.empty()) continue;
        if (Kind(o.type) == "list") {
          json::array items(Groundwork::WipingJsonStorage());
          for (const std::string& v : o.values) {
            items.push_back(Convert(o.name, v, *Member(o.type, "list")));
          }
          Place(params, o.field, std::move(items));
        } else {
          Place(params, o.field, Convert(o.name, o.values.back(), o.type));
        }
      }
      // Secret texts are wiped from the option values once they are in the
      // (wiping) parameters.
      for (Option& o : cmd->options) {
        if (Kind(o.type) != "secret") continue;
        for (std::string& v : o.values) OPENSSL_cleanse(v.data(), v.size());
      }
      run = [&g, cmd, params = json::value(std::move(params))]() -> int {
        auto client = AdminClient(g);
        if (!client) return kExitFailed;
        std::optional<json::value> output =
            CallOrReport(*client, cmd->method, params.as_object().empty() ? nullptr : params);
        if (!output) return kExitFailed;
        if (!g.show_secrets && cmd->output != nullptr) {
          Redact(*output, *cmd->output, loaded.metamodel);
        }
        PrintJson(*output);
        return kExitOk;
      };
    });
  });
}

}  // namespace Zyrctl
