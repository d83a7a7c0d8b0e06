// The route table and the gates: what a request may reach, decided from its header where that
// suffices, and the handler that answers it.
#pragma once
#include <stdint.h>
#include "http_request.h"

struct session;

// A route handler answers the request exactly once.
typedef void (*route_fn)(httpreq *rq, session *s);
// Routes whose raw body goes to a file as it arrives: begin answers a refusal and gives 0, or
// readies the sink and gives 1; end answers once the whole body went into the sink.
typedef int (*route_begin_fn)(httpreq *rq, session *s, body_sink *b);
typedef void (*route_end_fn)(httpreq *rq, session *s, body_sink *b);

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
    long body_max;         // largest body accepted for this path and longer ones beginning with it
    route_begin_fn begin;  // with end: the body streams (when there is one); null: in memory
    route_end_fn end;
};

// The table, read-only, in walking order.
const route *route_table(int *n);

// The body limit of a request path, for the reader: the largest body_max of the rows whose
// path the request path begins with, and never below SVK_BODY_MAX_SMALL.
long route_body_limit(const char *path);

// The text of a reader's refusal, answered 400; null for outcomes that get no answer.
const char *refusal_text(read_outcome got);

// What the header of a request decided, and what is kept for the rest of it.
struct pending {
    session *s;
    uint8_t token[32];  // s's token when the header was read
    const route *row;   // null: no row, a 404 once the gates are passed
    int is_get, is_post;
    int csrf_done;
    int make_session;  // none yet: make one when the body is in
};
enum head_verdict {
    HEAD_ANSWERED,  // a gate or the route refused from the header: the body is never read
    HEAD_BODY,      // read the body (at most the path's limit) into rq->body, then dispatch_body
    HEAD_STREAM,    // feed the body to the sink, then dispatch_stream_end
};
// Finds or makes the session, passes the gates the header decides (the authentication gate
// always; the CSRF gate too for raw bodies, whose token comes in the header alone) and, for a
// streaming route, runs its begin.
head_verdict dispatch_head(httpreq *rq, pending *p, body_sink *b);
// Once the body is in: the rest of the gates, then the route or the 404.
void dispatch_body(httpreq *rq, pending *p);
// Once a streamed body is whole: the gates once more (the session may have ended meanwhile;
// a refusal drops the sink's file), then the route's end.
void dispatch_stream_end(httpreq *rq, pending *p, body_sink *b);
