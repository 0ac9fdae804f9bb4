// Commands with human output over the same API as the generated ones.

#include "cli/commands.h"

namespace Zyrctl {

void AddCuratedCommands(CLI::App&, Globals&, std::function<int()>&) {}

}  // namespace Zyrctl
