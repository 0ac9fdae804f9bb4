/*
 * Converts store objects to and from JSON text on Boost.JSON. Encoding builds a tree recursively
 * through EncodeNode in wiping storage and serializes it. EncodeExport first sorts objects and
 * scopes, so equal contents give identical texts. Decoding parses into a tree, whole for
 * DecodeBody and piece by piece through ExportDecoder's stream parser. DecodeRoot, DecodeTopLevel
 * and DecodeNode then check every member's shape and throw DecodeError with a path such as
 * objects[2].values.x. The public entry points turn that error into an error string or a
 * ConfigStoreException.
 */
#include "platform/configstore/export_codec.h"

#include <algorithm>
#include <boost/json.hpp>
#include <climits>
#include <initializer_list>
#include <set>

#include "platform/util/wiping_json.h"

namespace OrnaConfigStore::Codec {
namespace {

namespace json = boost::json;

// ---- encoding ----

json::object EncodeNode(const StoreObject& object, json::object node) {
  // Every nested container takes node's storage, so the whole tree lives in the memory the caller
  // chose, wiping memory for every caller here.
  json::object values(node.storage());
  for (const auto& [name, value] : object.Values()) {
    // A value is tested as Text, then long; anything else is read as a TextList.
    if (const auto* s = std::get_if<StoreObject::Text>(&value)) {
      values.emplace(name, json::string(std::string_view(*s), node.storage()));
    } else if (const auto* n = std::get_if<long>(&value)) {
      // The value is widened to int64_t so Boost.JSON stores a signed integer, which DecodeValues
      // reads back through is_int64.
      values.emplace(name, static_cast<int64_t>(*n));
    } else {
      json::array list(node.storage());
      for (const auto& item : std::get<StoreObject::TextList>(value)) {
        list.emplace_back(json::string(std::string_view(item), node.storage()));
      }
      values.emplace(name, std::move(list));
    }
  }
  json::array subObjects(node.storage());
  // A sub-object's id key is written as "name" with its instance. Group and component are not
  // written, since only the top level carries them.
  for (const auto& sub : object.GetAllSubObjects()) {
    const auto& id = sub->GetConfigStoreObjectId();
    json::object subNode(node.storage());
    subNode.emplace("name", id.GetKey());
    subNode.emplace("instance", id.GetInstanceId());
    subObjects.emplace_back(EncodeNode(*sub, std::move(subNode)));
  }
  // values and subObjects are added after whatever identifying members node already holds, which
  // fixes their place in the text.
  node.emplace("values", std::move(values));
  node.emplace("subObjects", std::move(subObjects));
  return node;
}

json::object EncodeTopLevel(const ConfigStoreObject& object, const json::storage_ptr& sp) {
  const auto& id = object.GetConfigStoreObjectId();
  json::object node(sp);
  node.emplace("key", id.GetKey());
  node.emplace("group", id.GetGroup());
  node.emplace("component", id.GetComponent());
  node.emplace("instance", id.GetInstanceId());
  return EncodeNode(object, std::move(node));
}

// ---- decoding ----

struct DecodeError {
  std::string message;
};

// An empty path gives the bare reason. For example, path "objects[0].key" and what "empty" give
// "objects[0].key: empty".
[[noreturn]] void Fail(const std::string& path, const std::string& what) {
  throw DecodeError{path.empty() ? what : path + ": " + what};
}

const json::object& AsObject(const json::value& v, const std::string& path) {
  if (!v.is_object()) Fail(path, "not a JSON object");
  return v.get_object();
}

const json::array& AsArray(const json::value& v, const std::string& path) {
  if (!v.is_array()) Fail(path, "not a JSON array");
  return v.get_array();
}

std::string AsString(const json::value& v, const std::string& path) {
  if (!v.is_string()) Fail(path, "not a JSON string");
  return std::string(v.get_string());
}

std::string NonEmptyString(const json::value& v, const std::string& path) {
  std::string s = AsString(v, path);
  if (s.empty()) Fail(path, "empty");
  return s;
}

const json::value& Required(const json::object& o, std::string_view name, const std::string& path) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr) Fail(path, "missing \"" + std::string(name) + "\"");
  return *v;
}

// Any member not in `allowed` is refused, so a misspelled member fails instead of being silently
// ignored. Missing members are left to Required.
void CheckMembers(const json::object& o, std::initializer_list<std::string_view> allowed,
                  const std::string& path) {
  for (const auto& member : o) {
    if (std::find(allowed.begin(), allowed.end(), member.key()) == allowed.end()) {
      Fail(path, "unexpected member \"" + std::string(member.key()) + "\"");
    }
  }
}

std::string Join(const std::string& path, std::string_view member) {
  return path.empty() ? std::string(member) : path + "." + std::string(member);
}

// For example, Index("scope", 2) gives "scope[2]", and Join of that with "key" gives
// "scope[2].key".
std::string Index(const std::string& path, size_t i) {
  return path + "[" + std::to_string(i) + "]";
}

void DecodeValues(const json::object& values, StoreObject& target, const std::string& path) {
  for (const auto& member : values) {
    std::string name(member.key());
    std::string where = Join(path, name);
    if (name.empty()) Fail(path, "empty value name");
    const json::value& v = member.value();
    if (v.is_string()) {
      target.SetAnyValue(name, StoreObject::Text(v.get_string()));
    } else if (v.is_int64()) {
      target.SetValue(name, static_cast<long>(v.get_int64()));
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(LONG_MAX)) {
      target.SetValue(name, static_cast<long>(v.get_uint64()));
    } else if (v.is_array()) {
      StoreObject::TextList list;
      list.reserve(v.get_array().size());
      for (const auto& item : v.get_array()) {
        // A list is refused at its first non-string item, and the path names the list rather than
        // the item.
        if (!item.is_string()) Fail(where, "a list holds only strings");
        list.emplace_back(item.get_string());
      }
      target.SetAnyValue(name, std::move(list));
    } else {
      Fail(where, "a value is a string, an integer or a list of strings");
    }
  }
}

void DecodeNode(const json::object& node, StoreObject& target, const std::string& path);

void DecodeSubObjects(const json::array& subs, StoreObject& parent, const std::string& path) {
  for (size_t i = 0; i < subs.size(); ++i) {
    std::string where = Index(path, i);
    const json::object& node = AsObject(subs[i], where);
    CheckMembers(node, {"name", "instance", "values", "subObjects"}, where);
    SubObjectId id(NonEmptyString(Required(node, "name", where), Join(where, "name")),
                   AsString(Required(node, "instance", where), Join(where, "instance")));
    // The lookup runs before CreateSubObject, so a second node with the same name and instance is
    // refused instead of reaching the first one.
    if (parent.GetSubObject(id)) {
      Fail(where,
           "duplicate sub-object \"" + id.GetName() + "\" instance \"" + id.GetInstanceId() + "\"");
    }
    // The recursion passes the child's path, so errors deep in the tree read like
    // objects[0].subObjects[1].values.x.
    DecodeNode(node, *parent.CreateSubObject(id), where);
  }
}

void DecodeNode(const json::object& node, StoreObject& target, const std::string& path) {
  // Both members are optional. A node without them decodes to an object with no values and no
  // sub-objects.
  if (const json::value* values = node.if_contains("values")) {
    DecodeValues(AsObject(*values, Join(path, "values")), target, Join(path, "values"));
  }
  if (const json::value* subs = node.if_contains("subObjects")) {
    DecodeSubObjects(AsArray(*subs, Join(path, "subObjects")), target, Join(path, "subObjects"));
  }
}

// Each of the three parts must be a non-empty string. The instance is left to the caller, so scope
// entries and top-level objects can share this.
ConfigStoreObjectId DecodeScope(const json::object& node, const std::string& path) {
  return ConfigStoreObjectId(
      NonEmptyString(Required(node, "key", path), Join(path, "key")),
      NonEmptyString(Required(node, "group", path), Join(path, "group")),
      NonEmptyString(Required(node, "component", path), Join(path, "component")));
}

ConfigStoreObjectPtr DecodeTopLevel(const json::object& node, const std::string& path) {
  CheckMembers(node, {"key", "group", "component", "instance", "values", "subObjects"}, path);
  ConfigStoreObjectId id = DecodeScope(node, path);
  id.SetInstanceId(AsString(Required(node, "instance", path), Join(path, "instance")));
  auto object = std::make_shared<ConfigStoreObject>(id);
  DecodeNode(node, *object, path);
  std::string provider;
  // A providers object must hold a "provider" value equal to its own instance id. A missing value
  // or any other value is refused.
  if (id.GetKey() == kProvidersKey &&
      (!object->GetValue(kProviderIdValue, &provider) || provider != id.GetInstanceId())) {
    Fail(Join(path, "values"), "\"provider\" must be the instance id");
  }
  return object;
}

json::parse_options ParseOptions() {
  json::parse_options options;
  // This must match what encoding writes: stored strings may hold bytes that are not UTF-8, and
  // their export must parse again.
  options.allow_invalid_utf8 = true;  // accept every text that export writes
  return options;
}

json::value Parse(std::string_view text) {
  boost::system::error_code ec;
  json::value root = json::parse(text, ec, Groundwork::WipingJsonStorage(), ParseOptions());
  if (ec) Fail("", "not valid JSON (" + ec.message() + ")");
  return root;
}

// Clearing the instances first makes ids that differ only by instance equal. Sorting and unique
// then leave one entry per key, group and component; providers/kms/orna with instances p1 and p2
// becomes one scope.
void SortScopes(std::vector<ConfigStoreObjectId>& scopes) {
  for (auto& scope : scopes) scope.SetInstanceId(kEmptyString);
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
}

}  // namespace

std::string EncodeExport(const std::vector<ConfigStoreObjectId>& scopes,
                         std::vector<ConfigStoreObjectPtr> objects) {
  // The sort uses the full id, instance included, so equal ids end up next to each other, which
  // the duplicate check below needs.
  std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) {
    return a->GetConfigStoreObjectId() < b->GetConfigStoreObjectId();
  });
  std::vector<ConfigStoreObjectId> sortedScopes = scopes;
  // Each object's own scope is added, so an object outside the given scopes still gets its scope
  // listed.
  for (const auto& object : objects) sortedScopes.push_back(object->GetConfigStoreObjectId());
  SortScopes(sortedScopes);

  json::storage_ptr sp = Groundwork::WipingJsonStorage();
  json::array scopeList(sp);
  for (const auto& scope : sortedScopes) {
    scopeList.emplace_back(json::object(
        {{"key", scope.GetKey()}, {"group", scope.GetGroup()}, {"component", scope.GetComponent()}},
        sp));
  }
  json::array objectList(sp);
  for (size_t i = 0; i < objects.size(); ++i) {
    // Because the list is sorted, comparing with the previous object finds every duplicate id in
    // one pass.
    if (i > 0 && objects[i - 1]->GetConfigStoreObjectId() == objects[i]->GetConfigStoreObjectId()) {
      throw ConfigStoreException("two objects " + objects[i]->GetConfigStoreObjectId().ToString());
    }
    objectList.emplace_back(EncodeTopLevel(*objects[i], sp));
  }
  json::object root(sp);
  root.emplace("format", kExportFormat);
  root.emplace("version", static_cast<int64_t>(kExportVersion));
  root.emplace("scope", std::move(scopeList));
  root.emplace("objects", std::move(objectList));
  return Groundwork::SerializeWiping(root);
}

namespace {

// The contents of a parsed export. Each object's subtree of `root` is
// released as soon as the object is decoded, so the tree and the objects
// built from it never both exist whole.
ExportContents DecodeRoot(json::value& root) {
  // The checks run in order: root shape, allowed members, format, version. The first failure is
  // reported.
  if (!root.is_object()) Fail("export", "not a JSON object");
  json::object& top = root.get_object();
  CheckMembers(top, {"format", "version", "scope", "objects"}, "export");
  const json::value& format = Required(top, "format", "export");
  if (!format.is_string() || format.get_string() != kExportFormat) {
    Fail("format", "not \"" + std::string(kExportFormat) + "\"");
  }
  const json::value& version = Required(top, "version", "export");
  // The version is accepted as a signed or an unsigned integer equal to kExportVersion. A double
  // such as 1.0, a string or any other number is refused.
  if (!(version.is_int64() && version.get_int64() == kExportVersion) &&
      !(version.is_uint64() && version.get_uint64() == kExportVersion)) {
    Fail("version", "unsupported version " + json::serialize(version));
  }

  ExportContents decoded;
  // "scope" is optional. Without it, only the objects' own scopes are collected below.
  if (const json::value* scope = top.if_contains("scope")) {
    const json::array& list = AsArray(*scope, "scope");
    for (size_t i = 0; i < list.size(); ++i) {
      std::string where = Index("scope", i);
      const json::object& node = AsObject(list[i], where);
      CheckMembers(node, {"key", "group", "component"}, where);
      decoded.scopes.push_back(DecodeScope(node, where));
    }
  }
  // The array is taken as non-const so that each decoded entry can be released in place.
  json::value* objectsValue = top.if_contains("objects");
  if (objectsValue == nullptr) Fail("export", "missing \"objects\"");
  if (!objectsValue->is_array()) Fail("objects", "not a JSON array");
  json::array& objects = objectsValue->get_array();
  std::set<ConfigStoreObjectId> seen;
  for (size_t i = 0; i < objects.size(); ++i) {
    std::string where = Index("objects", i);
    auto object = DecodeTopLevel(AsObject(objects[i], where), where);
    // Replacing the subtree with null frees its wiping memory at once, so at most one object's
    // JSON lives beside the objects already built.
    objects[i].emplace_null();
    const auto& id = object->GetConfigStoreObjectId();
    if (!seen.insert(id).second) Fail(where, "duplicate object " + id.ToString());
    // Every object adds its own scope, so a text without "scope" covers exactly the keys of its
    // objects.
    decoded.scopes.push_back(id);
    decoded.objects.push_back(std::move(object));
  }
  SortScopes(decoded.scopes);
  return decoded;
}

}  // namespace

bool DecodeExport(std::string_view text, ExportContents& contents, std::string& error) {
  // A whole text is one Write followed by Finish. A failed Write skips Finish, and its reason is
  // already in `error`.
  ExportDecoder decoder;
  return decoder.Write(text, error) && decoder.Finish(contents, error);
}

struct ExportDecoder::Parser {
  // The tree is built in wiping memory; the parser's scratch memory too.
  Parser() : parser(Groundwork::WipingJsonStorage(), ParseOptions()) {
    parser.reset(Groundwork::WipingJsonStorage());
  }
  json::stream_parser parser;
  bool failed = false;
};

ExportDecoder::ExportDecoder() : parser_(std::make_unique<Parser>()) {}
ExportDecoder::~ExportDecoder() = default;

bool ExportDecoder::Write(std::string_view piece, std::string& error) {
  // A failure is sticky: later Writes and Finish return false and leave `error` as the first
  // failure set it.
  if (parser_->failed) return false;
  boost::system::error_code ec;
  parser_->parser.write(piece.data(), piece.size(), ec);
  if (ec) {
    parser_->failed = true;
    error = "not valid JSON (" + ec.message() + ")";
    return false;
  }
  return true;
}

bool ExportDecoder::Finish(ExportContents& contents, std::string& error) {
  if (parser_->failed) return false;
  try {
    boost::system::error_code ec;
    parser_->parser.finish(ec);
    if (ec) Fail("", "not valid JSON (" + ec.message() + ")");
    // release hands over the finished tree. DecodeRoot then frees it object by object as it
    // decodes.
    json::value root = parser_->parser.release();
    contents = DecodeRoot(root);
    return true;
  } catch (const DecodeError& e) {
    error = e.message;
    return false;
  } catch (const ConfigStoreException& e) {
    error = e.what();
    return false;
  }
}

std::string EncodeObject(const ConfigStoreObject& object) {
  return Groundwork::SerializeWiping(EncodeTopLevel(object, Groundwork::WipingJsonStorage()));
}

// The body has no identifying members, only values and subObjects, which is the set DecodeBody
// allows.
std::string EncodeBody(const StoreObject& object) {
  return Groundwork::SerializeWiping(
      EncodeNode(object, json::object(Groundwork::WipingJsonStorage())));
}

void DecodeBody(std::string_view body, StoreObject& object) {
  try {
    json::value root = Parse(body);
    const json::object& node = AsObject(root, "");
    CheckMembers(node, {"values", "subObjects"}, "");
    DecodeNode(node, object, "");
  } catch (const DecodeError& e) {
    // The message names the object's id, because the body text carries no id of its own.
    throw ConfigStoreException("stored object " + object.GetConfigStoreObjectId().ToString() +
                               " is corrupt: " + e.message);
  }
}

}  // namespace OrnaConfigStore::Codec
