#include "session.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "config.h"
#include "text.h"

session sess[SESS_SLOTS];

static const char *rand_device = "/dev/urandom";

void rand_set_device(const char *path) { rand_device = path ? path : "/dev/urandom"; }

int rand_bytes(void *out, size_t n) {
    int fd = open(rand_device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    uint8_t *p = (uint8_t *)out;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, p + got, n - got);
        if (r <= 0) {
            close(fd);
            return -1;
        }
        got += (size_t)r;
    }
    close(fd);
    return 0;
}

static int expired(const session *s, int64_t now) {
    return now - s->last_seen > SESS_IDLE_MAX || now - s->created > SESS_ABS_MAX;
}

void sess_clear(session *s) { memset(s, 0, sizeof *s); }

// The value of the first cookie named svk_session. Only a whole cookie name counts, so a cookie
// such as "xsvk_session=..." set by another page on the same host cannot stand in for ours.
static const char *cookie_value(const char *hdr) {
    static const char name[] = "svk_session=";
    const char *p = hdr;
    for (;;) {
        while (*p == ' ' || *p == '\t') p++;
        if (strncmp(p, name, sizeof name - 1) == 0) return p + sizeof name - 1;
        p = strchr(p, ';');
        if (!p) return nullptr;
        p++;
    }
}

session *sess_find_cookie(const char *cookie, uint32_t ip) {
    if (!cookie || !*cookie) return nullptr;
    const char *v = cookie_value(cookie);
    if (!v) return nullptr;
    uint8_t tok[32];
    if (!unhex_bytes(v, tok, 32)) return nullptr;
    session *hit = nullptr;
    for (auto &s : sess) {
        if (!s.used) continue;
        if (ct_eq(s.token, tok, sizeof tok)) {
            hit = &s;
            break;
        }
    }
    if (!hit) return nullptr;
    int64_t now = svk_now();
    if (expired(hit, now)) {
        sess_clear(hit);
        return nullptr;
    }
    hit->last_seen = now;
    hit->ip = ip;
    return hit;
}

static int anon_of(uint32_t ip) {
    int n = 0;
    for (auto &s : sess) n += s.used && !s.authed && s.ip == ip;
    return n;
}

// Which slot a new session of this address takes. Anyone can open anonymous sessions at will,
// so none of that can push out a session of someone else who is signing in: an address at its
// cap gives up its own least recently seen anonymous session, and a full table gives up one of
// the address holding the most of them. An authenticated session goes only when every slot is
// one (the least recently seen).
static session *pick_slot(uint32_t ip) {
    session *own = nullptr;
    for (auto &s : sess)
        if (s.used && !s.authed && s.ip == ip && (!own || s.last_seen < own->last_seen)) own = &s;
    if (own && anon_of(ip) >= SESS_ANON_PER_ADDR) return own;
    for (auto &s : sess)
        if (!s.used) return &s;
    session *best = nullptr;
    int best_n = 0;
    for (auto &s : sess) {
        if (s.authed) continue;
        int n = anon_of(s.ip);
        if (n > best_n || (n == best_n && s.last_seen < best->last_seen)) best = &s, best_n = n;
    }
    if (best) return best;
    for (auto &s : sess)
        if (!best || s.last_seen < best->last_seen) best = &s;
    return best;
}

session *sess_new(uint32_t ip) {
    session *s = pick_slot(ip);
    sess_clear(s);
    if (rand_bytes(s->token, sizeof s->token) != 0 || rand_bytes(s->csrf, sizeof s->csrf) != 0) {
        sess_clear(s);
        return nullptr;
    }
    int64_t now = svk_now();
    s->used = 1;
    s->authed = 0;
    s->created = now;
    s->last_seen = now;
    s->ip = ip;
    return s;
}

void sess_upgrade(session *s) {
    if (rand_bytes(s->token, sizeof s->token) != 0 || rand_bytes(s->csrf, sizeof s->csrf) != 0) {
        sess_clear(s);
        return;
    }
    int64_t now = svk_now();
    s->authed = 1;
    s->created = now;
    s->last_seen = now;
}

void sess_end_others(const session *keep) {
    for (auto &s : sess)
        if (&s != keep && s.used) sess_clear(&s);
}

void sess_sweep(void) {
    int64_t now = svk_now();
    for (auto &s : sess)
        if (s.used && expired(&s, now)) sess_clear(&s);
}

void cookie_hdr(char *out, size_t outsz, const session *s) {
    char hex[65];
    hexs(s->token, sizeof s->token, hex);
    svk_fmt(out, outsz, "Set-Cookie: svk_session=%s; Path=/; HttpOnly; SameSite=Strict\r\n", hex);
}

int sess_csrf_matches(const session *s, const char *tok) {
    uint8_t got[32];
    if (!unhex_bytes(tok, got, 32)) return 0;
    return ct_eq(got, s->csrf, sizeof got);
}
