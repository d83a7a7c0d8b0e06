// The service loop: listening sockets, accepting, the periodic retries and sweeps.
#pragma once
#include <stdint.h>

// The most listening addresses the table holds.
#define SVK_MAX_LISTENERS 8

struct bind_want {
    char ip[64];
    int fd;
};

// A listening socket on ip:g_port, or -1 with errno telling why.
int try_bind(const char *ip);

// Fills the listener table from g_bind_explicit (or the default pair); returns the count.
int build_listeners(bind_want *want, int max);

// Never returns.
[[noreturn]] void service_loop(bind_want *want, int nwant);
