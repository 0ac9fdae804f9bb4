/*
 * Decides whether a string is a host name: a DNS name or a literal IPv4 or IPv6 address other than
 * the unspecified one. IsValidHostname checks length and NULs, then tries the label rules and,
 * failing them, the address parse.
 */
#include "platform/util/hostname.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace Groundwork {
namespace {

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsDnsName(std::string_view name) {
  size_t start = 0;
  std::string_view last;
  while (true) {
    // An empty label catches a leading, trailing or doubled dot.
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!IsLetterOrDigit(c) && c != '-') return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // An all-digit last label, as in "10.1", fails here and is left for IsAddress.
  return !std::all_of(last.begin(), last.end(), IsDigit);
}

// A literal address other than the unspecified one of its family.
bool IsAddress(const std::string& text) {
  unsigned char bytes[16] = {};
  static const unsigned char kZero[16] = {};
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return std::memcmp(bytes, kZero, 4) != 0;
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return std::memcmp(bytes, kZero, 16) != 0;
  return false;
}

}  // namespace

bool IsValidHostname(std::string_view hostname) {
  if (hostname.empty() || hostname.size() > kMaxHostnameLength) return false;
  // inet_pton reads up to a NUL: a name holding one is neither form.
  if (hostname.find('\0') != std::string_view::npos) return false;
  return IsDnsName(hostname) || IsAddress(std::string(hostname));
}

}  // namespace Groundwork
