#include "http_response.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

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

void send_all(int fd, const void *buf, size_t len) {
    const char *p = (const char *)buf;
    size_t off = 0;
    while (off < len) {
        // MSG_NOSIGNAL: a vanished peer is an ordinary end, never a signal.
        ssize_t n = send(fd, p + off, len - off, MSG_NOSIGNAL);
        // An app ending mid-answer interrupts us with SIGCHLD; that is no reason to cut it.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        off += (size_t)n;
    }
}

void send_resp_extra(int fd, int code, const char *ctype, const void *body, long blen,
                     const char *extra) {
    char head[1024];
    int n = snprintf(head, sizeof head,
                     "HTTP/1.0 %d %s\r\nContent-Type: %s\r\nContent-Length: %ld\r\n"
                     "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                     "X-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
                     "Content-Security-Policy: " SVK_CSP "\r\n%sConnection: close\r\n\r\n",
                     code, status_text(code), ctype, blen, extra ? extra : "");
    if (n < 0) n = 0;
    if ((size_t)n >= sizeof head) n = (int)sizeof head - 1;
    send_all(fd, head, (size_t)n);
    if (body && blen > 0) send_all(fd, body, (size_t)blen);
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
