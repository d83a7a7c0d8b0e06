// The manager log, the one log file of the daemon, and the crash handler that writes its last
// line there.
#pragma once

#include "config.h"

#define SVK_MANAGER_LOG SVK_RUN_DIR "/manager.log"

// Appends one line "[seconds] message" to the manager log; failures are silent.
void qlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// SIGSEGV/SIGBUS: one crash line in the manager log, then exit status 99.
[[noreturn]] void on_fatal(int sig);
// Installs on_fatal for SIGSEGV and SIGBUS, running on a stack of its own: a stack overflow
// leaves no room on the thread's stack for the handler, and would end the process unrecorded.
void install_fatal_handlers(void);
