// Reading one HTTP/1.0 request from an accepted connection.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "sha256.h"
#include "svk_durable.h"

#define SVK_HDR_MAX 16384
#define SVK_BODY_MAX_SMALL 16384
#define SVK_BODY_MAX_LONG 33554432L

struct httpreq {
    char method[8];
    char url[320];
    char path[320];
    char cookie[160];
    char csrf_hdr[80];
    int32_t clen;
    char *body;  // clen + 1 bytes, NUL after the received bytes; null when clen is 0
    int32_t blen;
    char *rawhdr;  // header block in the reader's static buffer
    uint32_t ip;   // host byte order
    int fd;
    char set_cookie[200];
};

enum read_outcome {
    REQ_ACCEPTED = 0,
    REQ_DROPPED,       // close without an answer
    REQ_CHUNKED,       // 400 "chunked bodies not supported\n"
    REQ_TOO_LARGE,     // 400 "body too large\n"
    REQ_SHORT_BODY,    // 400 "incomplete body\n": the body ended before its announced length
    REQ_URI_TOO_LONG,  // 400 "uri too long\n"
    REQ_BAD_HOST,      // 400 "bad host\n": a Host header naming something else than us
};

// The largest body accepted for a request path; the reader knows no routes of its own.
typedef long (*body_limit_fn)(const char *path);

// Fills rq (zero-filled by the caller, fd and ip set) from its socket, blocking until the whole
// request is in or the socket gives no more.
read_outcome read_request(httpreq *rq, body_limit_fn body_limit);

// Finding the end of a header block that arrives in pieces. The caller keeps the bytes in one
// buffer (NUL-terminated at `held`) and calls this after each arrival, with the length held
// before it; the result is the first "\r\n\r\n" or null. A NUL byte hides every blank line
// after it, as in the whole-block search.
struct head_scan {
    size_t scan_from;
    bool nul_seen;
};
char *head_scan_step(char *buf, size_t old_held, size_t held, head_scan *st);

// Reads the header block that ends at `blank` (cut there; rq->rawhdr points at buf): request
// line, host, transfer coding, announced length against the path's limit, cookie and CSRF
// header. REQ_ACCEPTED means the header passed; the body is the caller's to read.
read_outcome parse_head(httpreq *rq, char *buf, char *blank, body_limit_fn body_limit);

// 1 when an HTTP/1.1 client asked (Expect: 100-continue) to be told to go on before it sends
// its body; rawhdr is the header block that parse_head cut.
int http_expects_continue(const char *rawhdr);

// A header field's value by name, found only at the start of a header line and compared
// without regard to case; blanks around the value trimmed. 1 when found (out filled, cut to
// outsz-1), 0 when absent (out untouched).
int http_header(const char *rawhdr, const char *name, char *out, int outsz);

// A request body that goes to a file as it arrives instead of into memory: the route opens
// `file` before the first byte is read (or leaves it closed to let the bytes pass), and keeps
// the first bytes for checks of what kind of file it is.
struct body_sink {
    durable_file file;
    long got;
    unsigned char head[64];
    int hashing;  // set by the route: keep the SHA-256 of every byte in sha
    sha256_ctx sha;
    const char *held_err;  // a refusal the route found before the body, answered after it
    bool note;             // a route's own word from its begin to its end
};
void body_sink_init(body_sink *b);
// Keeps the first bytes, appends to the file when it is open (a failed write closes it for good,
// see durable_append) and counts.
void body_sink_put(body_sink *b, const char *p, size_t n);
