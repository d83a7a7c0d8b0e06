#include "route_access.h"

#include <string.h>

#include "auth.h"
#include "http_response.h"
#include "manager_log.h"
#include "page.h"
#include "session.h"
#include "svk_durable.h"
#include "text.h"
#include "throttle.h"

void route_page(httpreq *rq, session *s) {
    if (!s) {
        send_text(rq->fd, 500, "session init failed\n");
        return;
    }
    const char *mode = g_auth_damaged ? "damaged"
                       : !g_have_auth ? "setup"
                                      : (s->authed ? "app" : "login");
    serve_page(rq, mode, s);
}

int csrf_ok(const httpreq *rq, const session *s) {
    char tok[80];
    memset(tok, 0, sizeof tok);
    // A form field wins over the header even when it is wrong: the body is what the form sent.
    if (!(rq->body && get_val(rq->body, "csrf", tok, sizeof tok))) {
        if (!rq->csrf_hdr[0]) return 0;
        svk_copy(tok, sizeof tok, rq->csrf_hdr);
    }
    return sess_csrf_matches(s, tok);
}

// A form field of the body into a zeroed 128-byte buffer; empty when absent or without a body.
static void field(const httpreq *rq, const char *key, char out[128]) {
    memset(out, 0, 128);
    if (rq->body) get_val(rq->body, key, out, 128);
}

// Setup and login answer with the upgraded session's cookie; an upgrade that could not get
// random bytes ended the session, so the browser's cookie is cleared instead.
static void send_with_cookie(httpreq *rq, session *s, int code, const char *json) {
    if (s->used) cookie_hdr(rq->set_cookie, sizeof rq->set_cookie, s);
    else svk_copy(rq->set_cookie, sizeof rq->set_cookie, SESS_COOKIE_CLEAR);
    send_resp_extra(rq->fd, code, "application/json", json, (long)strlen(json), rq->set_cookie);
}

void route_setup(httpreq *rq, session *s) {
    if (g_have_auth) {
        send_json(rq->fd, 403, "{\"error\":\"already configured\"}");
        return;
    }
    if (g_auth_damaged) {
        char body[760];
        auth_damaged_json(body, sizeof body);
        send_json(rq->fd, 403, body);
        return;
    }
    if (!s || !csrf_ok(rq, s)) {
        send_json(rq->fd, 403, CSRF_REFUSAL);
        return;
    }
    if (rl_locked_for(rq->ip) > 0) {
        send_json(rq->fd, 429, "{\"error\":\"too many attempts\",\"retry\":1}");
        return;
    }
    char pw1[128], pw2[128];
    field(rq, "pw1", pw1);
    field(rq, "pw2", pw2);
    if (!pw_policy_ok(pw1) || strcmp(pw1, pw2) != 0) {
        rl_fail(rq->ip);
        send_json(rq->fd, 400, "{\"error\":\"passwords must match, 8-72 printable characters\"}");
        return;
    }
    dur_outcome r = auth_configure(pw1);
    memset(pw1, 0, sizeof pw1);
    memset(pw2, 0, sizeof pw2);
    if (r == DUR_FAILED) {
        send_json(rq->fd, 500, "{\"error\":\"cannot write auth file\"}");
        return;
    }
    rl_ok(rq->ip);
    if (r == DUR_UNCONFIRMED) {
        char ip[16];
        qlog("password configured (durability UNCONFIRMED) ip=%s", ip4_str(rq->ip, ip));
        sess_upgrade(s);
        send_with_cookie(
            rq, s, 500,
            "{\"error\":\"auth written but durability unconfirmed \xe2\x80\x94 the NEW "
            "password is active; repeat setup to confirm it\"}");
        return;
    }
    char ip[16];
    qlog("password configured ip=%s", ip4_str(rq->ip, ip));
    sess_upgrade(s);
    send_with_cookie(rq, s, 200, "{\"ok\":true}");
}

void route_login(httpreq *rq, session *s) {
    if (g_auth_damaged) {
        char body[760];
        auth_damaged_json(body, sizeof body);
        send_json(rq->fd, 403, body);
        return;
    }
    if (!g_have_auth) {
        send_json(rq->fd, 403, "{\"error\":\"not configured\"}");
        return;
    }
    if (!s || !csrf_ok(rq, s)) {
        send_json(rq->fd, 403, CSRF_REFUSAL);
        return;
    }
    // Before the password is even read: a locked address costs no hashing.
    long wait = rl_locked_for(rq->ip);
    if (wait > 0) {
        char body[96];
        svk_fmt(body, sizeof body, "{\"error\":\"locked\",\"retry\":%ld}", wait);
        send_json(rq->fd, 429, body);
        return;
    }
    char pw[128];
    field(rq, "password", pw);
    int good = pw[0] && auth_pw_ok(pw);
    memset(pw, 0, sizeof pw);
    if (!good) {
        rl_fail(rq->ip);
        char ip[16];
        qlog("login fail ip=%s", ip4_str(rq->ip, ip));
        send_json(rq->fd, 401, "{\"error\":\"wrong password\"}");
        return;
    }
    rl_ok(rq->ip);
    char ip[16];
    qlog("login ok ip=%s", ip4_str(rq->ip, ip));
    sess_upgrade(s);
    send_with_cookie(rq, s, 200, "{\"ok\":true}");
}

void route_password(httpreq *rq, session *s) {
    char cur[128], nw[128];
    field(rq, "current", cur);
    field(rq, "new", nw);
    int good = cur[0] && auth_pw_ok(cur);
    memset(cur, 0, sizeof cur);
    if (!good) {
        send_json(rq->fd, 401, "{\"error\":\"wrong current password\"}");
        return;
    }
    if (!pw_policy_ok(nw)) {
        send_json(rq->fd, 400, "{\"error\":\"new password must be 8-72 printable characters\"}");
        return;
    }
    dur_outcome r = auth_configure(nw);
    memset(nw, 0, sizeof nw);
    // Whoever signed in with the old password (perhaps the reason for the change) is signed out
    // as soon as the new one is in force; the browser making the change stays in.
    if (r != DUR_FAILED) sess_end_others(s);
    if (r == DUR_FAILED) {
        send_json(rq->fd, 500, "{\"error\":\"cannot write auth file\"}");
    } else if (r == DUR_UNCONFIRMED) {
        qlog("password changed (durability UNCONFIRMED)");
        send_json(
            rq->fd, 500,
            "{\"error\":\"auth written but durability unconfirmed \xe2\x80\x94 the NEW password "
            "is active; repeat the change to confirm it\"}");
    } else {
        qlog("password changed");
        send_json(rq->fd, 200, "{\"ok\":true}");
    }
}

void route_logout(httpreq *rq, session *s) {
    if (s) sess_clear(s);
    static const char ok[] = "{\"ok\":true}";
    send_resp_extra(rq->fd, 200, "application/json", ok, sizeof ok - 1, SESS_COOKIE_CLEAR);
}
