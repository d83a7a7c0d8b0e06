// Reading one HTTP/1.0 request from an accepted connection.
//
// The checks run in this order, each one only when the previous ones passed:
//   1. header block: nothing received, or no blank line within 16384 bytes -> dropped
//   2. request line: fewer than two tokens on it -> dropped
//   3. URL longer than 319 bytes -> uri too long (a cut URL would name another app or file)
//   4. Host header present and not one of our own address forms -> bad host
//   5. Transfer-Encoding header present, whatever its value -> chunked
//   6. announced Content-Length above the path's limit (the caller's rule) -> too large
//   7. body: no memory -> dropped; fewer bytes than announced -> short body. An HTTP/1.1
//      client that asked with "Expect: 100-continue" is told to go on first.
// Steps 3 to 6 answer before a single body byte is read, so a refused upload costs nothing;
// the host check comes before the chunked and length checks because a request through a
// foreign name is refused whatever it carries.
#include "http_request.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace {

// One request at a time (single service thread), so one buffer for the whole daemon.
char hdr[SVK_HDR_MAX + 1];

// An app that ends during a long upload interrupts our receive with SIGCHLD; that must not
// cost the upload, so interrupted receives are retried. Time-outs and closes still end it.
ssize_t recv_retry(int fd, void *buf, size_t len) {
    for (;;) {
        ssize_t n = recv(fd, buf, len, 0);
        if (n < 0 && errno == EINTR) continue;
        return n;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

void copy_cut(char *out, size_t outsz, const char *src, size_t n) {
    if (outsz == 0) return;
    if (n > outsz - 1) n = outsz - 1;
    memcpy(out, src, n);
    out[n] = 0;
}

// Finds the header field `name` at the start of a header line (never in the request line) and
// gives its value with blanks trimmed at both ends. The first such line wins.
bool find_field(const char *raw, const char *name, const char **val, size_t *vlen) {
    if (!raw || !name) return false;
    size_t nlen = strlen(name);
    const char *line = strstr(raw, "\r\n");  // skip the request line
    while (line) {
        line += 2;
        size_t i = 0;
        while (i < nlen && line[i] && lower(line[i]) == lower(name[i])) i++;
        const char *eol = strstr(line, "\r\n");
        if (i == nlen && line[nlen] == ':') {
            const char *v = line + nlen + 1;
            const char *end = eol ? eol : v + strlen(v);
            while (v < end && is_blank(*v)) v++;
            while (end > v && is_blank(end[-1])) end--;
            *val = v;
            *vlen = (size_t)(end - v);
            return true;
        }
        line = eol;
    }
    return false;
}

// Decimal digits only, value within [lo, hi]; n is the count of characters.
bool dec_in_range(const char *s, size_t n, size_t maxdigits, long lo, long hi) {
    if (n == 0 || n > maxdigits) return false;
    long v = 0;
    for (size_t i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    return v >= lo && v <= hi;
}

// Our own address forms: an IPv4 dotted quad or "localhost", each with an optional ":port".
// Anything else is a name that a stranger's DNS could point at us.
bool host_ok(const char *v, size_t n) {
    size_t hn = n;
    const char *colon = (const char *)memchr(v, ':', n);
    if (colon) {
        hn = (size_t)(colon - v);
        if (!dec_in_range(colon + 1, n - hn - 1, 5, 0, 65535)) return false;
    }
    if (hn == 9) {
        size_t i = 0;
        while (i < 9 && lower(v[i]) == "localhost"[i]) i++;
        if (i == 9) return true;
    }
    size_t pos = 0;
    for (int octet = 0; octet < 4; octet++) {
        size_t start = pos;
        while (pos < hn && v[pos] != '.') pos++;
        if (!dec_in_range(v + start, pos - start, 3, 0, 255)) return false;
        if (octet < 3) {
            if (pos >= hn) return false;
            pos++;  // the dot
        }
    }
    return pos == hn;
}

// Optional sign, then digits up to the first non-digit; no digits gives 0. Saturates far
// above every limit so that a huge number cannot wrap into a small one.
long long parse_length(const char *v, size_t n) {
    size_t i = 0;
    bool neg = false;
    if (i < n && (v[i] == '+' || v[i] == '-')) {
        neg = v[i] == '-';
        i++;
    }
    long long x = 0;
    for (; i < n && v[i] >= '0' && v[i] <= '9'; i++) {
        if (x < (1LL << 40)) x = x * 10 + (v[i] - '0');
    }
    return neg ? -x : x;
}

// "Expect: 100-continue" from an HTTP/1.1 client: it holds the body back until we say go on.
// Only HTTP/1.1 clients may be sent the interim answer; an HTTP/1.0 client sends its body
// anyway. `after_url` points behind the URL on the request line.
bool wants_continue(const char *raw, const char *after_url) {
    const char *v;
    size_t n;
    if (!find_field(raw, "Expect", &v, &n) || n != 12) return false;
    for (size_t i = 0; i < n; i++)
        if (lower(v[i]) != "100-continue"[i]) return false;
    while (is_blank(*after_url)) after_url++;
    return strncmp(after_url, "HTTP/1.", 7) == 0 && after_url[7] >= '1' && after_url[7] <= '9';
}

}  // namespace

int http_expects_continue(const char *rawhdr) {
    // Behind the method and the URL on the request line.
    const char *p = rawhdr;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    for (int tok = 0; tok < 2; tok++) {
        while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
        if (tok == 0)
            while (*p == ' ' || *p == '\t') p++;
    }
    return wants_continue(rawhdr, p) ? 1 : 0;
}

int http_header(const char *rawhdr, const char *name, char *out, int outsz) {
    const char *v;
    size_t n;
    if (outsz <= 0 || !find_field(rawhdr, name, &v, &n)) return 0;
    copy_cut(out, (size_t)outsz, v, n);
    return 1;
}

char *head_scan_step(char *buf, size_t old_held, size_t held, head_scan *st) {
    // The search runs over the text only: once a NUL arrived, nothing after it can count, and
    // the text before it has been searched already.
    if (st->nul_seen) return nullptr;
    if (memchr(buf + old_held, 0, held - old_held)) st->nul_seen = true;
    char *blank = strstr(buf + st->scan_from, "\r\n\r\n");
    if (!blank) st->scan_from = held > 3 ? held - 3 : 0;
    return blank;
}

read_outcome parse_head(httpreq *rq, char *buf, char *blank, body_limit_fn body_limit) {
    *blank = 0;
    rq->rawhdr = buf;

    // 2. Request line: method and URL, the two first tokens of the first non-empty line.
    const char *p = buf;
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') p++;
    const char *m = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
    size_t mlen = (size_t)(p - m);
    while (*p == ' ' || *p == '\t') p++;
    const char *u = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') p++;
    size_t ulen = (size_t)(p - u);
    if (mlen == 0 || ulen == 0) return REQ_DROPPED;
    copy_cut(rq->method, sizeof rq->method, m, mlen);

    // 3.
    if (ulen > sizeof rq->url - 1) return REQ_URI_TOO_LONG;
    copy_cut(rq->url, sizeof rq->url, u, ulen);
    const char *q = (const char *)memchr(u, '?', ulen);
    copy_cut(rq->path, sizeof rq->path, u, q ? (size_t)(q - u) : ulen);

    const char *v;
    size_t vn;
    // 4.
    if (find_field(buf, "Host", &v, &vn) && !host_ok(v, vn)) return REQ_BAD_HOST;
    // 5.
    if (find_field(buf, "Transfer-Encoding", &v, &vn)) return REQ_CHUNKED;
    // 6.
    long long clen = find_field(buf, "Content-Length", &v, &vn) ? parse_length(v, vn) : 0;
    if (clen > body_limit(rq->path)) return REQ_TOO_LARGE;
    if (clen < 0) clen = 0;
    rq->clen = (int32_t)clen;

    http_header(buf, "Cookie", rq->cookie, sizeof rq->cookie);
    http_header(buf, "X-SVK-CSRF", rq->csrf_hdr, sizeof rq->csrf_hdr);
    return REQ_ACCEPTED;
}

read_outcome read_request(httpreq *rq, body_limit_fn body_limit) {
    // 1. The header block, and whatever part of the body came with it.
    size_t held = 0;
    head_scan scan = {0, false};
    char *blank = nullptr;
    while (held < SVK_HDR_MAX) {
        ssize_t n = recv_retry(rq->fd, hdr + held, SVK_HDR_MAX - held);
        if (n <= 0) break;
        size_t old = held;
        held += (size_t)n;
        hdr[held] = 0;
        blank = head_scan_step(hdr, old, held, &scan);
        if (blank) break;
    }
    hdr[held] = 0;
    if (held == 0 || !blank) return REQ_DROPPED;
    const char *body_start = blank + 4;
    size_t body_held = held - (size_t)(body_start - hdr);
    read_outcome got_head = parse_head(rq, hdr, blank, body_limit);
    if (got_head != REQ_ACCEPTED) return got_head;

    // 7.
    if (rq->clen > 0) {
        size_t want = (size_t)rq->clen;
        char *body = (char *)malloc(want + 1);
        if (!body) return REQ_DROPPED;
        size_t got = body_held < want ? body_held : want;
        if (got < want && http_expects_continue(hdr)) {
            static const char CONTINUE[] = "HTTP/1.1 100 Continue\r\n\r\n";
            // A client that does not get it waits before it sends the body anyway (curl: one
            // second); a failed send shows up as a short body below.
            (void)!send(rq->fd, CONTINUE, sizeof CONTINUE - 1, MSG_NOSIGNAL);
        }
        memcpy(body, body_start, got);
        while (got < want) {
            ssize_t n = recv_retry(rq->fd, body + got, want - got);
            if (n <= 0) break;
            got += (size_t)n;
        }
        body[got] = 0;
        rq->blen = (int32_t)got;
        if (got < want) {
            // A cut upload must never replace a good file: refuse it here, before any route.
            free(body);
            return REQ_SHORT_BODY;
        }
        rq->body = body;
    }
    return REQ_ACCEPTED;
}

void body_sink_init(body_sink *b) {
    durable_init(&b->file);
    b->got = 0;
    memset(b->head, 0, sizeof b->head);
    b->hashing = 0;
    b->held_err = nullptr;
    b->note = false;
}

void body_sink_put(body_sink *b, const char *p, size_t n) {
    if (b->got < (long)sizeof b->head) {
        size_t k = sizeof b->head - (size_t)b->got;
        memcpy(b->head + b->got, p, n < k ? n : k);
    }
    b->got += (long)n;
    if (b->hashing) sha256_update(&b->sha, p, n);
    if (b->file.fd >= 0) durable_append(&b->file, p, (long)n);
}
