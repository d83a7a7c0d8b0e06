// The connections of the service loop. Each accepted socket lives in a slot of a fixed table with
// a state of its own: reading its header, reading a small body into memory, streaming a raw body
// to its file, sending the rest of an answer, draining after an answer that came early. Every
// state has an absolute deadline, so no client, however slow or silent, holds a slot for long or
// delays anybody else; handlers still run one at a time, to completion, on the one thread.
#pragma once
#include <poll.h>
#include <stdint.h>

#define CONN_SLOTS 32

// A header must be complete this long after the connection was accepted.
#define CONN_HEADER_MS 5000
// A body (and the rest of an answer) may take this long plus its size at the least rate below.
#define CONN_GRACE_MS 5000
#define CONN_LEAST_RATE (64 * 1024)  // bytes per second

int conn_free_slots(void);
// Takes over an accepted non-blocking socket; closes it at once when no slot is free.
void conn_add(int fd, uint32_t ip);
// One pollfd per live connection, at most max; gives the count. conn_serve takes them back.
int conn_poll_set(struct pollfd *pfd, int max);
void conn_serve(const struct pollfd *pfd, int n);
// Ends or answers connections past their deadline; gives the milliseconds until the next
// deadline, or -1 when no connection is open.
int conn_expire(void);

// One accepted connection from its first byte to its close, blocking the caller, through the
// same states as in the loop (for callers that serve a single connection, such as tests).
void handle_client(int fd, uint32_t ip);
