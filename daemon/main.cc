/*
 * Handles the command line before the daemon starts. Exactly one argument, --help or --version,
 * prints to standard output and exits. Any other argument, or more than one, prints the usage to
 * standard error and exits with status 2. With no argument, the process passes to RunDaemon, which
 * never returns.
 */
#include <cstdio>
#include <cstring>

#include "daemon/daemon.h"
#include "platform/util/version.h"

namespace {

constexpr const char* kUsage = "Usage: zyrd [--help | --version]\n";

constexpr const char* kHelp =
    "\n"
    "The host's key-provider daemon: serves JSON-RPC on 127.0.0.1:7888 (the\n"
    "ZYRD_HTTP_PORT environment variable overrides the port), wraps data keys\n"
    "under master keys read from KMIP key servers, and logs to standard error.\n"
    "It runs in the foreground and takes no options; its settings are in\n"
    "etc/tarsel/cpservices/zyrd/config.xml and its state in var/lib/zyrd, both\n"
    "under the root directory ZYRD_ROOT (default /).\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    std::fputs(kHelp, stdout);
    // A failed flush of standard output gives status 1.
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::puts(Groundwork::VersionLine("zyrd").c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc > 1) {
    std::fprintf(stderr, "zyrd: unknown argument\n%s", kUsage);
    return 2;
  }
  Zyrd::RunDaemon();
}
