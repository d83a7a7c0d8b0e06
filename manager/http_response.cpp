// Writing answers, and the text helpers every route shares.
#include "http_response.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>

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
    char head[512];
    int n = snprintf(head, sizeof head,
                     "HTTP/1.0 %d %s\r\nContent-Type: %s\r\nContent-Length: %ld\r\n"
                     "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                     "X-Content-Type-Options: nosniff\r\n%sConnection: close\r\n\r\n",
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

int unhex(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int unhex_bytes(const char *s, unsigned char *out, int n) {
    for (int i = 0; i < n; i++) {
        int hi = unhex((unsigned char)s[2 * i]);
        if (hi < 0) return 0;
        int lo = unhex((unsigned char)s[2 * i + 1]);
        if (lo < 0) return 0;
        out[i] = (unsigned char)(hi << 4 | lo);
    }
    return 1;
}

int get_val(const char *src, const char *key, char *out, size_t outsz) {
    if (!src || !key) return 0;
    size_t klen = strlen(key);
    // Only where a pair starts: a key that merely ends a longer field name ("rename" for
    // "name") would let one field stand in for another.
    const char *p = src;
    const char *val = nullptr;
    for (;;) {
        if (strncmp(p, key, klen) == 0 && p[klen] == '=') {
            val = p + klen + 1;
            break;
        }
        p = strchr(p, '&');
        if (!p) return 0;
        p++;
    }
    if (outsz == 0) return 1;
    size_t o = 0;
    for (const char *s = val; *s && *s != '&' && *s != '\r' && *s != '\n' && o + 1 < outsz; s++) {
        if (*s == '+') {
            out[o++] = ' ';
        } else if (*s == '%' && unhex((unsigned char)s[1]) >= 0 &&
                   unhex((unsigned char)s[2]) >= 0) {
            out[o++] = (char)(unhex((unsigned char)s[1]) * 16 + unhex((unsigned char)s[2]));
            s += 2;
        } else {
            out[o++] = *s;
        }
    }
    out[o] = 0;
    return 1;
}

int get_query(const httpreq *rq, const char *key, char *out, size_t outsz) {
    const char *q = strchr(rq->url, '?');
    if (!q) return 0;
    return get_val(q + 1, key, out, outsz);
}

void json_escape(char *out, size_t len, const char *in) {
    if (len == 0) return;
    size_t o = 0;
    for (const unsigned char *s = (const unsigned char *)in; *s && o + 7 < len; s++) {
        if (*s == '"' || *s == '\\') {
            out[o++] = '\\';
            out[o++] = (char)*s;
        } else if (*s < 0x20) {
            snprintf(out + o, len - o, "\\u%04x", *s);
            o += 6;
        } else {
            out[o++] = (char)*s;
        }
    }
    out[o] = 0;
}
