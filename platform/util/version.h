// The version of this build, from one place: the project version in the
// top-level CMakeLists.txt and, when built from a git checkout, the
// revision (`git describe`) at build time.
#pragma once

#include <string>
#include <string_view>

namespace Groundwork {

// "0.1.0"
const char* VersionNumber();
// "1a2bea3", "v0.1.0-4-g1a2bea3-dirty", or "" when not built from a checkout.
const char* GitRevision();
// The one line `--version` prints: "zyrd 0.1.0 (git 1a2bea3)".
std::string VersionLine(std::string_view program);

}  // namespace Groundwork
