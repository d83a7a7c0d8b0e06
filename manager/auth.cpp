#include "auth.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "config.h"
#include "http_response.h"
#include "service_loop.h"
#include "session.h"
#include "sha256.h"
#include "svk_durable.h"
#include "throttle.h"

int g_have_auth = 0;
unsigned long g_auth_iter = AUTH_ITER_NEW;
uint8_t g_auth_salt[16];
uint8_t g_auth_hash[32];

#define IP4(ip) (ip) >> 24, ((ip) >> 16) & 255, ((ip) >> 8) & 255, (ip)&255

static const char BAD_CSRF[] = "{\"error\":\"bad csrf; reload the page\"}";

void auth_path(char out[300]) { svk_fmt(out, 300, "%s/auth", g_data_dir); }

void auth_load(void) {
    char path[300];
    auth_path(path);
    g_have_auth = 0;
    FILE *f = fopen(path, "re");
    if (!f) return;
    unsigned long it;
    uint8_t salt[16], hash[32];
    int ok = auth_read(f, &it, salt, hash);
    fclose(f);
    if (!ok) {
        qlog("auth file malformed; treating as unconfigured");
        return;
    }
    g_auth_iter = it;
    memcpy(g_auth_salt, salt, sizeof salt);
    memcpy(g_auth_hash, hash, sizeof hash);
    g_have_auth = 1;
}

int pw_policy_ok(const char *pw) {
    size_t n = strlen(pw);
    if (n < 8 || n > 72) return 0;
    for (size_t i = 0; i < n; i++)
        if ((unsigned char)pw[i] < 0x20 || (unsigned char)pw[i] > 0x7e) return 0;
    return 1;
}

int auth_pw_ok(const char *pw) {
    uint8_t out[32];
    pbkdf2_hmac_sha256(pw, strlen(pw), g_auth_salt, sizeof g_auth_salt, g_auth_iter, out);
    return ct_eq(out, g_auth_hash, sizeof out);
}

int auth_configure(const char *pw) {
    uint8_t salt[16], hash[32];
    if (rand_bytes(salt, sizeof salt) != 0) return -1;
    pbkdf2_hmac_sha256(pw, strlen(pw), salt, sizeof salt, AUTH_ITER_NEW, hash);

    char path[300];
    auth_path(path);
    struct stat st;
    if (stat(g_data_dir, &st) != 0) {
        if (errno != ENOENT || mkdir(g_data_dir, 0700) != 0) return -1;
    }
    if (sync_dir(g_data_dir) != 0 || sync_parent_of(g_data_dir) != 0) return -1;

    char salt_hex[33], hash_hex[65], text[256];
    hexs(salt, sizeof salt, salt_hex);
    hexs(hash, sizeof hash, hash_hex);
    if (!svk_fmt(text, sizeof text,
                 "# SARVIK manager auth v1 (managed file)\nscheme=pbkdf2-hmac-sha256\niter=%lu\n"
                 "salt=%s\nhash=%s\n",
                 AUTH_ITER_NEW, salt_hex, hash_hex))
        return -1;
    int r = write_file_durable_mode(path, text, (long)strlen(text), 0600);
    if (r == DUR_FAILED) return -1;
    g_auth_iter = AUTH_ITER_NEW;
    memcpy(g_auth_salt, salt, sizeof salt);
    memcpy(g_auth_hash, hash, sizeof hash);
    g_have_auth = 1;
    return r == DUR_UNCONFIRMED ? 1 : 0;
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

void api_setup(httpreq *rq, session *s) {
    if (g_have_auth) {
        send_json(rq->fd, 403, "{\"error\":\"already configured\"}");
        return;
    }
    if (!s || !csrf_ok(rq, s)) {
        send_json(rq->fd, 403, BAD_CSRF);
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
    int r = auth_configure(pw1);
    memset(pw1, 0, sizeof pw1);
    memset(pw2, 0, sizeof pw2);
    if (r < 0) {
        send_json(rq->fd, 500, "{\"error\":\"cannot write auth file\"}");
        return;
    }
    rl_ok(rq->ip);
    if (r == 1) {
        qlog("password configured (durability UNCONFIRMED) ip=%u.%u.%u.%u", IP4(rq->ip));
        sess_upgrade(s);
        send_with_cookie(
            rq, s, 500,
            "{\"error\":\"auth written but durability unconfirmed \xe2\x80\x94 the NEW "
            "password is active; repeat setup to confirm it\"}");
        return;
    }
    qlog("password configured ip=%u.%u.%u.%u", IP4(rq->ip));
    sess_upgrade(s);
    send_with_cookie(rq, s, 200, "{\"ok\":true}");
}

void api_login(httpreq *rq, session *s) {
    if (!g_have_auth) {
        send_json(rq->fd, 403, "{\"error\":\"not configured\"}");
        return;
    }
    if (!s || !csrf_ok(rq, s)) {
        send_json(rq->fd, 403, BAD_CSRF);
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
        qlog("login fail ip=%u.%u.%u.%u", IP4(rq->ip));
        send_json(rq->fd, 401, "{\"error\":\"wrong password\"}");
        return;
    }
    rl_ok(rq->ip);
    qlog("login ok ip=%u.%u.%u.%u", IP4(rq->ip));
    sess_upgrade(s);
    send_with_cookie(rq, s, 200, "{\"ok\":true}");
}

void api_password(httpreq *rq, session *s) {
    (void)s;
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
    int r = auth_configure(nw);
    memset(nw, 0, sizeof nw);
    if (r < 0) {
        send_json(rq->fd, 500, "{\"error\":\"cannot write auth file\"}");
    } else if (r == 1) {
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
