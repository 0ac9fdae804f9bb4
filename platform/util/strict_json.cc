/*
 * Accepts a JSON text only when it parses as one object and no object at any depth repeats a
 * member name. The text is read twice: first by a `basic_parser` driven by DuplicateFinder, which
 * builds no tree and only keeps one set of names per open object, then by `json::parse`, which
 * builds the tree handed out. For example, {"a":1,"b":{"a":2}} passes because each object has its
 * own set, while {"a":1,"a":2} fails at the second insert.
 */
#include "platform/util/strict_json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <set>
#include <string>
#include <vector>

namespace Groundwork {
namespace {

namespace json = boost::json;
using boost::system::error_code;

// A parse handler that only sees whether any object repeats a member name.
struct DuplicateFinder {
  // The largest limits possible, so the duplicate pass never refuses a text for its size and
  // leaves that judgement to the second parse.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  // Pushed on each object start and popped on its end, so `back()` is always the innermost open
  // object.
  std::vector<std::set<std::string>> objects;  // the names seen, per open object
  std::string key;
  bool duplicate = false;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    objects.emplace_back();
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    objects.pop_back();
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t, error_code&) { return true; }
  // A name can arrive in pieces; they are joined in `key` until `on_key` delivers the last one.
  bool on_key_part(json::string_view part, std::size_t, error_code&) {
    key.append(part.data(), part.size());
    return true;
  }
  bool on_key(json::string_view part, std::size_t, error_code&) {
    key.append(part.data(), part.size());
    // Once set, `duplicate` stays true, and the parse goes on to the end of the text.
    duplicate = duplicate || !objects.back().insert(key).second;
    key.clear();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, error_code&) { return true; }
  bool on_number_part(json::string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, error_code&) { return true; }
  bool on_uint64(std::uint64_t, json::string_view, error_code&) { return true; }
  bool on_double(double, json::string_view, error_code&) { return true; }
  bool on_bool(bool, error_code&) { return true; }
  bool on_null(error_code&) { return true; }
  bool on_comment_part(json::string_view, error_code&) { return true; }
  bool on_comment(json::string_view, error_code&) { return true; }
};

}  // namespace

bool ParseStrictJsonObject(std::string_view text, json::object& out) {
  json::basic_parser<DuplicateFinder> finder(json::parse_options{});
  error_code ec;
  // Passing false for `more` tells the parser the text is complete, so an unfinished document sets
  // `ec` instead of waiting for more input.
  finder.write_some(false, text.data(), text.size(), ec);
  if (ec || finder.handler().duplicate) return false;
  // Reached only when no name repeats. The tree uses the default storage.
  json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return false;
  out = std::move(value.get_object());
  return true;
}

}  // namespace Groundwork
