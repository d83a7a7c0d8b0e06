// Panel sessions: the 16-slot table, the cookie, the CSRF token, and the random bytes every
// secret is made of. Nothing here knows the request: callers hand over the texts they found.
#pragma once
#include <stddef.h>
#include <stdint.h>

#define SESS_SLOTS 16
#define SESS_IDLE_MAX 1800
#define SESS_ABS_MAX 43200
// Anonymous sessions one client address may hold; its next one replaces its own oldest.
#define SESS_ANON_PER_ADDR 4

struct session {
    int used;
    int authed;
    int64_t created;
    int64_t last_seen;
    uint32_t ip;  // the client that made or last used it; caps anonymous sessions per address
    uint8_t token[32];
    uint8_t csrf[32];
};

extern session sess[SESS_SLOTS];

// 0 when n bytes came from the random device, -1 otherwise (no retry).
int rand_bytes(void *out, size_t n);
// The random device's path; tests point it at something unreadable to make every read fail.
// Null restores "/dev/urandom".
void rand_set_device(const char *path);

session *sess_find_cookie(const char *cookie, uint32_t ip);
session *sess_new(uint32_t ip);
void sess_upgrade(session *s);
void sess_sweep(void);
void sess_clear(session *s);
// Ends every session but keep (which may be null).
void sess_end_others(const session *keep);

// "Set-Cookie: svk_session=<token hex>; Path=/; HttpOnly; SameSite=Strict\r\n"
void cookie_hdr(char *out, size_t outsz, const session *s);
#define SESS_COOKIE_CLEAR "Set-Cookie: svk_session=; Path=/; Max-Age=0\r\n"

// 1 when tok holds s's CSRF token as 64 hex digits (either case).
int sess_csrf_matches(const session *s, const char *tok);
