// Panel sessions: the 16-slot table, the cookie, the CSRF token, and the small secret helpers
// (random bytes, hex, constant-time comparison) the rest of the program shares.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "http_request.h"

#define SESS_SLOTS 16
#define SESS_IDLE_MAX 1800
#define SESS_ABS_MAX 43200

struct session {
    int used;
    int authed;
    int64_t created;
    int64_t last_seen;
    uint32_t ip;  // recorded only, never compared
    uint8_t token[32];
    uint8_t csrf[32];
};

extern session sess[SESS_SLOTS];

// 0 when n bytes came from the random device, -1 otherwise (no retry).
int rand_bytes(void *out, size_t n);
// The random device's path; tests point it at something unreadable to make every read fail.
// Null restores "/dev/urandom".
void rand_set_device(const char *path);

// Lower-case hex of n bytes into out (2n+1 bytes, NUL-terminated).
void hexs(const uint8_t *in, size_t n, char *out);
// 1 when the n bytes are equal; the running time does not depend on where they differ.
int ct_eq(const void *a, const void *b, size_t n);

session *sess_find_cookie(const char *cookie, uint32_t ip);
session *sess_new(uint32_t ip);
void sess_upgrade(session *s);
void sess_sweep(void);
void sess_clear(session *s);

// "Set-Cookie: svk_session=<token hex>; Path=/; HttpOnly; SameSite=Strict\r\n"
void cookie_hdr(char *out, size_t outsz, const session *s);
#define SESS_COOKIE_CLEAR "Set-Cookie: svk_session=; Path=/; Max-Age=0\r\n"

// 1 when the request carries s's CSRF token (form field "csrf", else the X-SVK-CSRF header).
int csrf_ok(const httpreq *rq, const session *s);

// POST /api/logout
void api_logout(httpreq *rq, session *s);
