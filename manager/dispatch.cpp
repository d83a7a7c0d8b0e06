#include "dispatch.h"

#include <string.h>

#include "http_response.h"
#include "route_access.h"
#include "route_apps.h"
#include "route_selfupdate.h"
#include "session.h"
#include "text.h"

// The access policy of the panel, in walking order.
static const route ROUTES[] = {
    {"GET", "/", GATE_OPEN, route_page, SVK_BODY_MAX_SMALL, nullptr, nullptr},
    {"POST", "/api/setup", GATE_OPEN, route_setup, SVK_BODY_MAX_SMALL, nullptr, nullptr},
    {"POST", "/api/login", GATE_OPEN, route_login, SVK_BODY_MAX_SMALL, nullptr, nullptr},
    {"POST", "/api/logout", GATE_OPEN, route_logout, SVK_BODY_MAX_SMALL, nullptr, nullptr},
    // --- authentication gate ---
    {"GET", "/api/status", GATE_AUTH, route_status, SVK_BODY_MAX_SMALL, nullptr, nullptr},
    {"GET", "/api/list", GATE_AUTH, route_list, SVK_BODY_MAX_SMALL, nullptr, nullptr},
    {"GET", "/api/log", GATE_AUTH, route_log, SVK_BODY_MAX_SMALL, nullptr, nullptr},
    // --- CSRF gate (POSTs) ---
    {"POST", "/api/password", GATE_CSRF, route_password, SVK_BODY_MAX_SMALL, nullptr, nullptr},
    {"POST", "/api/upload", GATE_CSRF, route_upload, SVK_BODY_MAX_LONG, route_upload_begin,
     route_upload_end},
    {"POST", "/api/file", GATE_CSRF, route_file, SVK_BODY_MAX_LONG, route_file_begin,
     route_file_end},
    {"POST", "/api/selfupdate", GATE_CSRF, route_selfupdate, SVK_BODY_MAX_LONG,
     route_selfupdate_begin, route_selfupdate_end},
    {"POST", "/api/manifest", GATE_CSRF, route_manifest, SVK_BODY_MAX_SMALL, nullptr, nullptr},
    {"POST", "/api/autorun", GATE_CSRF, route_autorun, SVK_BODY_MAX_SMALL, nullptr, nullptr},
    {"POST", "/api/start", GATE_CSRF, route_start, SVK_BODY_MAX_SMALL, nullptr, nullptr},
    {"POST", "/api/stop", GATE_CSRF, route_stop, SVK_BODY_MAX_SMALL, nullptr, nullptr},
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

const char *refusal_text(read_outcome got) {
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

// The row a request reaches: the first whose method and path match. The table is ordered by
// gate, so walking it passes exactly the gates up to that row's; a request that matches no row
// passes them all before its 404.
static const route *find_row(const httpreq *rq, int is_get, int is_post) {
    for (const route &r : ROUTES) {
        int method_ok = r.method[0] == 'G' ? is_get : is_post;
        if (method_ok && strcmp(rq->path, r.path) == 0) return &r;
    }
    return nullptr;
}

static route_gate gate_of(const pending *p) { return p->row ? p->row->gate : GATE_CSRF; }

// Raw bodies (programs, asset files) are no forms: their CSRF token comes in the header alone,
// so the gate can refuse them before a byte of the body is read.
static int raw_body_path(const httpreq *rq) {
    return route_body_limit(rq->path) > SVK_BODY_MAX_SMALL;
}

// The session the header named, if it is still the same: while a body arrives, other requests
// run, and one of them may have ended it (a sign-out, a password change) or given its slot to
// somebody else.
static session *still_valid(const httpreq *rq, const pending *p) {
    if (!p->s) return nullptr;
    if (p->s->used && ct_eq(p->s->token, p->token, sizeof p->token)) return p->s;
    return sess_find_cookie(rq->cookie, rq->ip);
}

static session *new_session(httpreq *rq) {
    session *s = sess_new(rq->ip);
    if (s) cookie_hdr(rq->set_cookie, sizeof rq->set_cookie, s);
    return s;
}

// 0 when a gate refused the request (answered).
static int pass_gates(httpreq *rq, const pending *p, session *s, bool csrf_too) {
    route_gate need = gate_of(p);
    if (need >= GATE_AUTH && !(s && s->authed)) {
        send_json(rq->fd, 401, "{\"error\":\"unauthorized\"}");
        return 0;
    }
    if (csrf_too && need >= GATE_CSRF && p->is_post && !csrf_ok(rq, s)) {
        send_json(rq->fd, 403, CSRF_REFUSAL);
        return 0;
    }
    return 1;
}

head_verdict dispatch_head(httpreq *rq, pending *p, body_sink *b) {
    memset(p, 0, sizeof *p);
    // By prefix, so a longer method token beginning with GET or POST counts as one.
    p->is_get = strncmp(rq->method, "GET", 3) == 0;
    p->is_post = strncmp(rq->method, "POST", 4) == 0;

    p->row = find_row(rq, p->is_get, p->is_post);
    session *s = sess_find_cookie(rq->cookie, rq->ip);
    if (!s && (p->is_get || p->is_post)) {
        // The page and the login flow get their fresh session once their body is in, so that
        // a request cut short makes none; past the gates it is made now, as the refusal that
        // follows would have made it.
        if (gate_of(p) == GATE_OPEN) p->make_session = 1;
        else s = new_session(rq);
    }
    p->s = s;
    if (s) memcpy(p->token, s->token, sizeof p->token);

    // Whether the session may go on at all needs nothing of the body.
    int raw = raw_body_path(rq);
    if (!pass_gates(rq, p, s, raw)) return HEAD_ANSWERED;
    if (!raw) return HEAD_BODY;
    p->csrf_done = 1;
    if (!p->row) {
        send_text(rq->fd, 404, "not found\n");
        return HEAD_ANSWERED;
    }
    if (p->row->begin && rq->clen > 0) {
        body_sink_init(b);
        return p->row->begin(rq, s, b) ? HEAD_STREAM : HEAD_ANSWERED;
    }
    return HEAD_BODY;
}

void dispatch_body(httpreq *rq, pending *p) {
    session *s = p->make_session ? new_session(rq) : still_valid(rq, p);
    if (!pass_gates(rq, p, s, !p->csrf_done)) return;
    if (p->row) p->row->fn(rq, s);
    else send_text(rq->fd, 404, "not found\n");
}

void dispatch_stream_end(httpreq *rq, pending *p, body_sink *b) {
    // The gates are passed again: a sign-out while the body was on its way must not let the
    // write through.
    session *s = still_valid(rq, p);
    if (!pass_gates(rq, p, s, true)) {
        durable_drop(&b->file);
        return;
    }
    p->row->end(rq, s, b);
}
