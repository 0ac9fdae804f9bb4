// Host names that the daemon connects to and writes into a firewall
// ruleset, one per line, for programs that may read the line as an address
// or a rule: only a DNS name or a literal address is a host name here.
#pragma once

#include <string_view>

namespace Groundwork {

inline constexpr size_t kMaxHostnameLength = 253;

// True for
//   - a DNS name of at most 253 characters: dot-separated labels of 1 to 63
//     letters, digits and hyphens, none starting or ending with a hyphen,
//     the last one not all digits (a resolver would read "10.1" or "7" as
//     an IPv4 address); no trailing dot;
//   - an IPv4 address in dotted-quad form or an IPv6 address (no brackets,
//     no zone, no prefix length), except the unspecified ones (0.0.0.0, ::),
//     which some firewalls read as "any host".
// Everything else (blanks, control characters, "/", a leading "-") is
// refused.
bool IsValidHostname(std::string_view hostname);

}  // namespace Groundwork
