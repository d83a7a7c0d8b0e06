#include "dispatch.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "http_response.h"
#include "route_access.h"
#include "route_apps.h"
#include "route_selfupdate.h"
#include "session.h"

// The access policy of the panel, in walking order.
static const route ROUTES[] = {
    {"GET", "/", GATE_OPEN, route_page, SVK_BODY_MAX_SMALL},
    {"POST", "/api/setup", GATE_OPEN, route_setup, SVK_BODY_MAX_SMALL},
    {"POST", "/api/login", GATE_OPEN, route_login, SVK_BODY_MAX_SMALL},
    {"POST", "/api/logout", GATE_OPEN, route_logout, SVK_BODY_MAX_SMALL},
    // --- authentication gate ---
    {"GET", "/api/status", GATE_AUTH, route_status, SVK_BODY_MAX_SMALL},
    {"GET", "/api/list", GATE_AUTH, route_list, SVK_BODY_MAX_SMALL},
    {"GET", "/api/log", GATE_AUTH, route_log, SVK_BODY_MAX_SMALL},
    // --- CSRF gate (POSTs) ---
    {"POST", "/api/password", GATE_CSRF, route_password, SVK_BODY_MAX_SMALL},
    {"POST", "/api/upload", GATE_CSRF, route_upload, SVK_BODY_MAX_LONG},
    {"POST", "/api/file", GATE_CSRF, route_file, SVK_BODY_MAX_LONG},
    {"POST", "/api/selfupdate", GATE_CSRF, route_selfupdate, SVK_BODY_MAX_LONG},
    {"POST", "/api/manifest", GATE_CSRF, route_manifest, SVK_BODY_MAX_SMALL},
    {"POST", "/api/autorun", GATE_CSRF, route_autorun, SVK_BODY_MAX_SMALL},
    {"POST", "/api/start", GATE_CSRF, route_start, SVK_BODY_MAX_SMALL},
    {"POST", "/api/stop", GATE_CSRF, route_stop, SVK_BODY_MAX_SMALL},
};

long route_body_limit(const char *path) {
    // A row's limit holds for every path that begins with the row's path, whatever the method:
    // the reader sizes the body before the route is known, and a path that merely extends a
    // long route's (a stray suffix) is no reason to refuse the upload it carries.
    long limit = SVK_BODY_MAX_SMALL;
    for (const route &r : ROUTES)
        if (r.body_max > limit && strncmp(path, r.path, strlen(r.path)) == 0) limit = r.body_max;
    return limit;
}

const route *route_table(int *n) {
    *n = (int)(sizeof ROUTES / sizeof ROUTES[0]);
    return ROUTES;
}

// The reader's refusals, each answered 400 with its text; null: close without an answer.
static const char *refusal_text(read_outcome got) {
    switch (got) {
    case REQ_CHUNKED: return "chunked bodies not supported\n";
    case REQ_TOO_LARGE: return "body too large\n";
    case REQ_SHORT_BODY: return "incomplete body\n";
    case REQ_URI_TOO_LONG: return "uri too long\n";
    case REQ_BAD_HOST: return "bad host\n";
    case REQ_ACCEPTED:
    case REQ_DROPPED: break;
    }
    return nullptr;
}

// Passes the gates up to `to`; 0 when the request was answered by one of them.
static int pass_gates(httpreq *rq, session *s, int is_post, route_gate from, route_gate to) {
    if (from < GATE_AUTH && to >= GATE_AUTH && !(s && s->authed)) {
        send_json(rq->fd, 401, "{\"error\":\"unauthorized\"}");
        return 0;
    }
    if (from < GATE_CSRF && to >= GATE_CSRF && is_post && !csrf_ok(rq, s)) {
        send_json(rq->fd, 403, CSRF_REFUSAL);
        return 0;
    }
    return 1;
}

static void dispatch(httpreq *rq) {
    // By prefix, so a longer method token beginning with GET or POST counts as one.
    int is_get = strncmp(rq->method, "GET", 3) == 0;
    int is_post = strncmp(rq->method, "POST", 4) == 0;

    session *s = sess_find_cookie(rq->cookie, rq->ip);
    if (!s && (is_get || is_post)) {
        s = sess_new(rq->ip);
        if (s) cookie_hdr(rq->set_cookie, sizeof rq->set_cookie, s);
    }

    route_gate at = GATE_OPEN;
    for (const route &r : ROUTES) {
        if (r.gate > at) {
            if (!pass_gates(rq, s, is_post, at, r.gate)) return;
            at = r.gate;
        }
        int method_ok = r.method[0] == 'G' ? is_get : is_post;
        if (method_ok && strcmp(rq->path, r.path) == 0) {
            r.fn(rq, s);
            return;
        }
    }
    if (!pass_gates(rq, s, is_post, at, GATE_CSRF)) return;
    send_text(rq->fd, 404, "not found\n");
}

// How long, and how much, a connection is drained after an answer that left request bytes unread.
static const long LINGER_MS = 2000;
static const long LINGER_MAX_BYTES = 64L * 1024 * 1024;

static long ms_since(const struct timespec &t0) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)(t.tv_sec - t0.tv_sec) * 1000 + (t.tv_nsec - t0.tv_nsec) / 1000000;
}

// Closing a socket that still holds unread bytes makes the kernel reset the connection: the
// answer may be thrown away on the way, and a client still sending its body (an upload refused
// as too large) sees its send fail and never reads the answer. So we half-close, which ends the
// answer for the client, and discard what is still coming until the client closes too, for a
// bounded time and amount so that one client cannot hold the daemon.
static void linger_close(int fd) {
    shutdown(fd, SHUT_WR);
    static char sink[16384];
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    long drained = 0;
    while (drained < LINGER_MAX_BYTES) {
        long left = LINGER_MS - ms_since(t0);
        if (left <= 0) break;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) break;
        drained += (long)n;
    }
    close(fd);
}

static int unread_bytes(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

void handle_client(int fd, uint32_t ip) {
    struct timeval tv = {30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    httpreq rq;
    memset(&rq, 0, sizeof rq);
    rq.fd = fd;
    rq.ip = ip;
    read_outcome got = read_request(&rq, route_body_limit);
    // Refusals of the reader come before any session is looked up or made: a request naming a
    // foreign host must not even open a session.
    // A refusal goes out before the body is read (or after it came up short): the client may
    // still be sending.
    bool linger = false;
    if (got != REQ_ACCEPTED) {
        const char *text = refusal_text(got);
        if (text) {
            send_text(fd, 400, text);
            linger = true;
        }
    } else {
        dispatch(&rq);
    }
    free(rq.body);
    if (linger || unread_bytes(fd)) linger_close(fd);
    else close(fd);
}
