// Output helpers of zyrctl's commands: reading members of answers, tables,
// certificates' details.
#pragma once

#include <algorithm>
#include <boost/json/value.hpp>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Zyrctl {

// The member `name` of an object, or null.
const boost::json::value* Member(const boost::json::value& v, std::string_view name);

// A value for display: escaped text, "yes"/"no", JSON for the rest, "" when
// absent or null.
std::string Show(const boost::json::value* v);
std::string Show(const boost::json::value& v, std::string_view name);

// The readable sentences of a list of localized messages.
std::vector<std::string> Sentences(const boost::json::value* messages);

// The strings of a JSON array.
std::vector<std::string> Texts(const boost::json::value* list);

// Whether standard output is a terminal (colour is used only then).
bool Colour();

// The colour escape for a health value, "" off a terminal.
std::string HealthColour(const std::string& health);

// The expiry (UTC, "YYYY-MM-DD HH:MM:SS") of a PEM certificate, or "".
std::string Expiry(std::string_view pem);

// A certificate's subject and issuer (one line each, escaped), expiry as
// Expiry() gives it, and SHA-256 fingerprint (colon-separated hex); empty
// when `pem` holds no certificate.
struct CertificateInfo {
  std::string subject;
  std::string issuer;
  std::string expires;
  std::string fingerprint;
};
CertificateInfo Describe(std::string_view pem);

bool StartsWith(std::string_view text, std::string_view prefix);

// An object of parameters in wiping storage.
boost::json::object Params(
    std::initializer_list<std::pair<boost::json::string_view, boost::json::value>> members);

// Columns padded to their widest cell; a cell may carry an escape sequence
// for colour that does not count toward its width.
class Table {
 public:
  explicit Table(std::vector<std::string> head, std::string indent = "")
      : indent_(std::move(indent)) {
    Add(std::move(head));
  }
  void Add(std::vector<std::string> row, std::vector<std::string> colours = {}) {
    rows_.push_back({std::move(row), std::move(colours)});
  }
  void Print(std::ostream& out) const {
    std::vector<size_t> width;
    for (const auto& [row, unused] : rows_) {
      width.resize(std::max(width.size(), row.size()));
      for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
    }
    for (const auto& [row, colours] : rows_) {
      std::string line = indent_;
      for (size_t i = 0; i < row.size(); ++i) {
        const bool last = i + 1 == row.size();
        if (i < colours.size() && !colours[i].empty()) {
          line += colours[i] + row[i] + "\033[0m";
        } else {
          line += row[i];
        }
        if (!last) line.append(width[i] - row[i].size() + 2, ' ');
      }
      out << line << "\n";
    }
  }

 private:
  std::string indent_;
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> rows_;
};

}  // namespace Zyrctl
