/*
 * Builds the version strings from the macros in zyrd_version.h. VersionLine appends the revision
 * in parentheses only when the revision is not empty.
 */
#include "platform/util/version.h"

#include "zyrd_version.h"

namespace Groundwork {

const char* VersionNumber() { return ZYRD_VERSION_NUMBER; }

const char* GitRevision() { return ZYRD_GIT_REVISION; }

std::string VersionLine(std::string_view program) {
  std::string line(program);
  line += ' ';
  line += VersionNumber();
  if (*GitRevision() != '\0') {
    line += " (git ";
    line += GitRevision();
    line += ')';
  }
  return line;
}

}  // namespace Groundwork
