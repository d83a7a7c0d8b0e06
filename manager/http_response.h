// Writing answers: one HTTP/1.0 response with the fixed header set, and the error shapes.
#pragma once
#include <stddef.h>
#include "http_request.h"

// What the panel page may do, sent with every answer (with X-Frame-Options: DENY), so that no
// other site can frame the panel. The page is one file with inline script and style; its
// repository installer fetches packages from an address the user sets in the page, so any web
// address may be fetched, but nothing may be loaded as script, style or frame from elsewhere.
#define SVK_CSP                                                                       \
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "     \
    "img-src 'self' data:; connect-src 'self' http: https:; frame-ancestors 'none'; " \
    "base-uri 'none'; form-action 'self'"

struct iovec;
// Takes the part of an answer that a non-blocking socket could not take at once; it must copy
// what it keeps, the pieces live on the writer's stack.
typedef void (*answer_defer_fn)(int fd, const struct iovec *rest, int n);
// Set by the service loop for its non-blocking connections; without it an answer that does not
// fit ends where the socket stopped taking it.
void http_set_defer(answer_defer_fn fn);

void send_all(int fd, const void *buf, size_t len);
void send_resp_extra(int fd, int code, const char *ctype, const void *body, long blen,
                     const char *extra);
void send_resp(int fd, int code, const char *ctype, const void *body, long blen);
// An answer whose body is pieces in order (a long constant text with a few values set in),
// sent without joining them into one buffer first. At most 30 pieces.
void send_resp_pieces(int fd, int code, const char *ctype, const struct iovec *pieces, int n,
                      const char *extra);
void send_text(int fd, int code, const char *text);
void send_json(int fd, int code, const char *json);
// 400 {"error":"<text escaped>"}
void send_err(int fd, const char *text);
// 200 {"ok":true}
void send_ok(int fd);

// get_val (text.h) on the request's URL query.
int get_query(const httpreq *rq, const char *key, char *out, size_t outsz);
