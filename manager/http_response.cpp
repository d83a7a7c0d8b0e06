#include "http_response.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "text.h"

namespace {

const char *status_text(int code) {
    switch (code) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    default: return "Error";
    }
}

}  // namespace

static answer_defer_fn defer_rest = nullptr;

void http_set_defer(answer_defer_fn fn) { defer_rest = fn; }

// Sends the pieces in order with as few calls as the socket allows. A socket that cannot take
// more now (a client that reads slowly) hands the rest to the service loop, which finishes it
// while it serves others; a peer that went away ends the answer silently.
static void send_vec(int fd, struct iovec *iov, int n) {
    while (n > 0) {
        // MSG_NOSIGNAL: a vanished peer is an ordinary end, never a signal.
        struct msghdr mh;
        memset(&mh, 0, sizeof mh);
        mh.msg_iov = iov;
        mh.msg_iovlen = (size_t)n;
        ssize_t k = sendmsg(fd, &mh, MSG_NOSIGNAL);
        if (k < 0) {
            // An app ending mid-answer interrupts us with SIGCHLD; that is no reason to cut it.
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && defer_rest) defer_rest(fd, iov, n);
            return;
        }
        if (k == 0) return;
        size_t done = (size_t)k;
        while (n > 0 && done >= iov->iov_len) {
            done -= iov->iov_len;
            iov++;
            n--;
        }
        if (n > 0) {
            iov->iov_base = (char *)iov->iov_base + done;
            iov->iov_len -= done;
        }
    }
}

void send_all(int fd, const void *buf, size_t len) {
    struct iovec iov = {(void *)buf, len};
    if (len > 0) send_vec(fd, &iov, 1);
}

static int format_head(char *head, size_t cap, int code, const char *ctype, long blen,
                       const char *extra) {
    int n = snprintf(head, cap,
                     "HTTP/1.0 %d %s\r\nContent-Type: %s\r\nContent-Length: %ld\r\n"
                     "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                     "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
                     "Content-Security-Policy: " SVK_CSP "\r\n%sConnection: close\r\n\r\n",
                     code, status_text(code), ctype, blen, extra ? extra : "");
    if (n < 0) n = 0;
    if ((size_t)n >= cap) n = (int)cap - 1;
    return n;
}

void send_resp_pieces(int fd, int code, const char *ctype, const struct iovec *pieces, int n,
                      const char *extra) {
    struct iovec iov[31];
    if (n > 30) n = 30;
    long blen = 0;
    int m = 1;
    for (int i = 0; i < n; i++) {
        if (!pieces[i].iov_len) continue;
        iov[m++] = pieces[i];
        blen += (long)pieces[i].iov_len;
    }
    char head[1024];
    iov[0] = {head, (size_t)format_head(head, sizeof head, code, ctype, blen, extra)};
    send_vec(fd, iov, m);
}

void send_resp_extra(int fd, int code, const char *ctype, const void *body, long blen,
                     const char *extra) {
    char head[1024];
    int n = format_head(head, sizeof head, code, ctype, blen, extra);
    // Header and body leave in one call: one system call, and one packet for a small answer.
    struct iovec iov[2] = {{head, (size_t)n}, {(void *)body, body && blen > 0 ? (size_t)blen : 0}};
    send_vec(fd, iov, iov[1].iov_len ? 2 : 1);
}

void send_resp(int fd, int code, const char *ctype, const void *body, long blen) {
    send_resp_extra(fd, code, ctype, body, blen, nullptr);
}

void send_text(int fd, int code, const char *text) {
    send_resp(fd, code, "text/plain; charset=utf-8", text, (long)strlen(text));
}

void send_json(int fd, int code, const char *json) {
    send_resp(fd, code, "application/json", json, (long)strlen(json));
}

void send_err(int fd, const char *text) {
    char esc[160];
    char body[192];
    json_escape(esc, sizeof esc, text);
    snprintf(body, sizeof body, "{\"error\":\"%s\"}", esc);
    send_json(fd, 400, body);
}

void send_ok(int fd) { send_json(fd, 200, "{\"ok\":true}"); }

int get_query(const httpreq *rq, const char *key, char *out, size_t outsz) {
    return query_val(rq->url, key, out, outsz);
}
