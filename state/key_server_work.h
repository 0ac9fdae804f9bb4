// How services run work that may wait on a provider's key servers (reading a
// master key that is not cached, probing servers, fetching the certificates
// they present). The daemon hands such work to a bounded pool with a lane per
// provider, so the HTTP workers go on serving other calls while a key server
// is slow, and a dead provider holds no more than its lane's share of the
// pool. Work that needs no key server runs on the calling thread.
#pragma once

#include <functional>
#include <string>

namespace Zyrd::State {

// Runs `task` for `provider`, now or later, on some thread. A task that never
// runs (the daemon stops) is destroyed, which answers its call.
using KeyServerWork = std::function<void(const std::string& provider, std::function<void()> task)>;

// Runs every task at once on the calling thread.
inline KeyServerWork RunAtOnce() {
  return [](const std::string&, std::function<void()> task) { task(); };
}

}  // namespace Zyrd::State
