// Termination and hangup signals.
//
// SignalsInit installs handlers for SIGTERM and SIGINT, and for SIGHUP when
// given a hangup callback. A handler only notes the signal and writes a byte
// to a pipe; a watcher thread reads it and calls the callbacks, so they run
// on an ordinary thread (they may log, lock and exit). The stop callback runs
// at most once however many signals arrive, and ends the watching; the hangup
// callback runs once for one or more hangups that arrived since it last ran.
#pragma once

#include <functional>

namespace Kestrel::Common::SignalUtils {

// Returns false when the handlers or the watcher could not be set up (and
// then nothing is installed). A second call while installed fails.
bool SignalsInit(std::function<void()> callback, std::function<void()> onHangup = {});

// Restores the default dispositions of SIGTERM and SIGINT, and ignores
// SIGHUP if it was handled (a hangup while the process leaves has nothing
// left to do). Safe to call from the callback itself, and when SignalsInit
// never ran.
void SignalsExit();

}  // namespace Kestrel::Common::SignalUtils
