#include "platform/ssl/firewall_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "platform/util/files.h"
#include "platform/util/hostname.h"
#include "platform/util/log.h"
#include "platform/util/paths.h"
#include "platform/util/subprocess.h"

namespace Kestrel::Common::FirewallUtils {
namespace {

std::mutex gMutex;  // serialises the changes: command run and file replacement

struct Command {
  std::string program;  // "" runs nothing
  std::chrono::milliseconds timeout = kCommandTimeout;
};
Command gCommand;  // guarded by gMutex

// A plain file name of printable ASCII without blanks.
bool IsValidRulesetName(const std::string& ruleset) {
  if (ruleset.empty() || ruleset == "." || ruleset == "..") return false;
  for (char c : ruleset) {
    if (c <= ' ' || c > '~' || c == '/') return false;  // also every byte of 0x80 and above
  }
  return true;
}

// Far beyond any ruleset the daemon writes.
constexpr off_t kMaxRulesetSize = 16 << 20;

std::string RulesetPath(const std::string& ruleset) {
  return Groundwork::RootPath(kRulesetDirectory) + "/" + ruleset;
}

// The hosts the file at `path` allows (none when there is no file). A link
// there, or anything but a plain file, is refused: the ruleset would take in
// the text of whatever it points to. A line that is no host name never came
// from here; it is dropped with a warning, so it never reaches the firewall.
bool ReadHosts(const std::string& path, std::set<std::string>& hosts) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) return false;
    hosts.clear();
    return true;
  }
  struct stat st;
  Groundwork::SecureString content;
  errno = EINVAL;  // what a file that is not plain or is too large reports
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxRulesetSize &&
                  Groundwork::ReadAll(fd, &content);
  const int saved = errno;
  ::close(fd);
  if (!ok) {
    errno = saved;
    return false;
  }
  const std::string_view text = content.view();
  std::set<std::string> read;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    if (Groundwork::IsValidHostname(line)) {
      read.insert(std::move(line));
    } else {
      Log_Level(3, "Firewall ruleset %s: dropped a line that is no host name: %s\n", path.c_str(),
                line.substr(0, 256).c_str());
    }
  }
  hosts = std::move(read);
  return true;
}

const char* ActionName(bool allow) { return allow ? "allow" : "withdraw"; }

// The program's output for the log, which escapes every record: trailing
// line ends dropped, NUL bytes (which would end the formatted text) shown as
// '?', "..." where it was cut.
std::string OutputForLog(const Groundwork::ProgramResult& result) {
  std::string text = result.output;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() && !result.truncated) return "";
  std::replace(text.begin(), text.end(), '\0', '?');
  return "; output: " + text + (result.truncated ? "..." : "");
}

// Runs the firewall command for one change; true when it exited with 0.
bool RunCommand(const Command& command, const std::string& ruleset, bool allow,
                const std::string& hostname) {
  const Groundwork::ProgramResult result = Groundwork::RunProgram(
      {command.program, ActionName(allow), ruleset, "--", hostname}, command.timeout);
  const std::string what =
      "Firewall ruleset " + ruleset + ": " + ActionName(allow) + " " + hostname + ": ";
  if (result.Succeeded()) {
    Log_Level(5, "%scommand done%s\n", what.c_str(), OutputForLog(result).c_str());
    return true;
  }
  std::string why = result.Describe();
  if (result.outcome == Groundwork::ProgramResult::Outcome::kTimedOut) {
    why += " after " + std::to_string(command.timeout.count()) + " ms";
  }
  Log_Level(2, "%scommand %s failed: %s%s\n", what.c_str(), command.program.c_str(), why.c_str(),
            OutputForLog(result).c_str());
  return false;
}

}  // namespace

void SetCommand(std::string program, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> lock(gMutex);
  gCommand = Command{std::move(program), timeout};
}

bool AddOrRemoveServer(const std::string& ruleset, bool allow, const std::string& hostname) {
  if (!IsValidRulesetName(ruleset) || !Groundwork::IsValidHostname(hostname)) {
    Log_Level(2, "Firewall ruleset: refused an unusable ruleset or host name\n");
    return false;
  }
  std::lock_guard<std::mutex> lock(gMutex);
  const std::string path = RulesetPath(ruleset);
  std::set<std::string> hosts;
  if (!ReadHosts(path, hosts)) {
    Log_Level(2, "Firewall ruleset %s: cannot read %s: %s\n", ruleset.c_str(), path.c_str(),
              strerror(errno));
    return false;
  }
  const bool changed = allow ? hosts.insert(hostname).second : hosts.erase(hostname) > 0;
  if (!changed) return true;

  std::string text;
  for (const auto& host : hosts) text += host + "\n";
  const std::string dir = path.substr(0, path.rfind('/'));
  if (!Groundwork::MakeDirectories(dir, 0755)) {
    Log_Level(2, "Firewall ruleset %s: cannot create %s\n", ruleset.c_str(), dir.c_str());
    return false;
  }
  // The command first: when it fails the file still says what the firewall
  // was last told, and nothing needs to be written back.
  const bool hasCommand = !gCommand.program.empty();
  if (hasCommand && !RunCommand(gCommand, ruleset, allow, hostname)) return false;
  std::string error;
  if (!Groundwork::ReplaceFile(path, text, 0644, &error)) {
    Log_Level(2, "Firewall ruleset %s: %s\n", ruleset.c_str(), error.c_str());
    if (hasCommand && !RunCommand(gCommand, ruleset, !allow, hostname)) {
      Log_Level(2, "Firewall ruleset %s: the firewall and the file now disagree about %s\n",
                ruleset.c_str(), hostname.c_str());
    }
    return false;
  }
  return true;
}

bool ListHosts(const std::string& ruleset, std::vector<std::string>& hosts) {
  if (!IsValidRulesetName(ruleset)) return false;
  std::lock_guard<std::mutex> lock(gMutex);
  const std::string path = RulesetPath(ruleset);
  std::set<std::string> read;
  if (!ReadHosts(path, read)) {
    Log_Level(2, "Firewall ruleset %s: cannot read %s: %s\n", ruleset.c_str(), path.c_str(),
              strerror(errno));
    return false;
  }
  hosts.assign(read.begin(), read.end());
  return true;
}

}  // namespace Kestrel::Common::FirewallUtils
