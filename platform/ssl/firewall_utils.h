// The host firewall rulesets that the daemon owns.
//
// A ruleset is a named set of host names that the host firewall lets the
// daemon reach. Each ruleset is kept as a text file under the root,
// "/var/lib/zyrd/firewall/<ruleset>": one host per line, sorted, without
// duplicates, mode 0644, replaced atomically on every change (temporary
// file, flush, rename, flush of the directory), so the host's firewall
// integration always reads a complete set. Calls are serialised within the
// process; the functions are thread-safe.
//
// A firewall command, when one is set, applies each change to the host's
// firewall as well: a change that would alter a ruleset file first runs
//
//   PROGRAM allow|withdraw RULESET -- HOSTNAME
//
// (no shell; see Groundwork::RunProgram for what the program inherits) and
// writes the file only when the program exited with status 0. A program
// that fails, is killed or times out therefore leaves the file as it was,
// with no second write that could fail in turn. When the file cannot be
// written after the program succeeded, the program is run once more with the
// opposite action to undo its change. The program's output is logged,
// escaped and cut to its first 4 KiB.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace Kestrel::Common::FirewallUtils {

inline constexpr std::string_view kRulesetDirectory = "/var/lib/zyrd/firewall";

inline constexpr std::chrono::milliseconds kCommandTimeout{30000};

// Sets the firewall command's program, an absolute path, and how long one
// run may take before it is killed; "" (the default) runs nothing. Any
// other program that is not an absolute path makes every change fail.
// Meant for start-up, but safe at any time.
void SetCommand(std::string program, std::chrono::milliseconds timeout = kCommandTimeout);

// Allows (`allow` true) or withdraws (false) `hostname` in `ruleset`.
// Allowing a host already allowed and withdrawing one that is not both
// succeed, run no command and leave the file untouched. Fails (logging why
// at level 2) when the firewall command fails, when the file cannot be read
// or replaced, for a ruleset name that is not a plain file name, and for
// anything but a host name (Groundwork::IsValidHostname): a firewall program
// reads each line as one host.
bool AddOrRemoveServer(const std::string& ruleset, bool allow, const std::string& hostname);

// Replaces `hosts` with the hosts `ruleset` allows, sorted (none when it has
// no file yet). False (logging why at level 2) when the file cannot be read.
bool ListHosts(const std::string& ruleset, std::vector<std::string>& hosts);

}  // namespace Kestrel::Common::FirewallUtils
