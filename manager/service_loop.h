// The service loop, the manager log and the crash handler.
#pragma once
#include <stdint.h>

#define SVK_RUN_DIR "/tmp/sarvik"
#define SVK_MANAGER_LOG "/tmp/sarvik/manager.log"

struct bind_want {
    char ip[64];
    int fd;
};

// Appends one line "[seconds] message" to the manager log; failures are silent.
void qlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// SIGSEGV/SIGBUS: one crash line in the manager log, then exit status 99.
[[noreturn]] void on_fatal(int sig);
// Installs on_fatal for SIGSEGV and SIGBUS, running on a stack of its own: a stack overflow
// leaves no room on the thread's stack for the handler, and would end the process unrecorded.
void install_fatal_handlers(void);

// A listening socket on ip:g_port, or -1 with errno telling why.
int try_bind(const char *ip);

// Fills the listener table from g_bind_explicit (or the default pair); returns the count.
int build_listeners(bind_want *want, int max);

// Never returns.
[[noreturn]] void service_loop(bind_want *want, int nwant);
