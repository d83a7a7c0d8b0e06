// Serving one accepted connection: read, gates, route table, answer, close.
#pragma once
#include <stdint.h>
#include "http_request.h"

struct session;

// Answers at most once and always closes fd.
void handle_client(int fd, uint32_t ip);

// A route handler answers the request exactly once.
typedef void (*route_fn)(httpreq *rq, session *s);

// What a request must bring to reach a row. The table is ordered by gate: the walk passes the
// authentication gate before the first GATE_AUTH row and the CSRF gate (POSTs only) before the
// first GATE_CSRF row, whether or not the request matches a row after it.
enum route_gate {
    GATE_OPEN = 0,  // the page and the login flow: the route checks what it needs itself
    GATE_AUTH,      // an authenticated session
    GATE_CSRF,      // an authenticated session and, for a POST, its CSRF token
};

struct route {
    const char *method;  // "GET" or "POST"
    const char *path;    // compared whole, exactly
    route_gate gate;
    route_fn fn;
    long
        body_max;  // largest body the reader accepts for this path and longer ones beginning with it
};

// The table, read-only, in walking order.
const route *route_table(int *n);

// The body limit of a request path, for the reader: the largest body_max of the rows whose
// path the request path begins with, and never below SVK_BODY_MAX_SMALL.
long route_body_limit(const char *path);
