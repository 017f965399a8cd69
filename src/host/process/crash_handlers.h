// Records the crashes that no handler catches, in crash.log's usual entry
// form: an exception escaping the top of any thread (through
// std::terminate, handled as a panic: recorded, reported, process ended
// with code 1) and the fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT (recorded with async-signal-safe writes only, then the signal
// ends the process as it would have, so the supervisor restarts it).
#pragma once

#include "host/process/crash_log_service.h"

namespace host {

// Installs the handlers for the whole process. Call once at start, on the
// main thread (which gets an alternate signal stack, so a stack overflow
// there is recorded too); `service` must live until the process ends.
void InstallCrashHandlers(CrashLogService* service);

}  // namespace host
