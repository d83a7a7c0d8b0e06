// The panel password: the auth file, the password policy, and the setup, login and
// password-change routes.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include "http_request.h"

#define AUTH_ITER_NEW 50000UL
#define AUTH_ITER_MIN 1000UL

struct session;

extern int g_have_auth;
extern unsigned long g_auth_iter;
extern uint8_t g_auth_salt[16];
extern uint8_t g_auth_hash[32];

// "<data dir>/auth" into a 300-byte buffer.
void auth_path(char out[300]);

// Reads an auth file's lines; 1 with iter, salt and hash filled when it is complete and its
// iteration count is at least 1000, else 0.
int auth_read(FILE *f, unsigned long *iter, uint8_t salt[16], uint8_t hash[32]);

// Start-up: the in-memory password state from the auth file.
void auth_load(void);

int pw_policy_ok(const char *pw);
int auth_pw_ok(const char *pw);
// 0 stored and active; 1 active but durability unconfirmed; -1 failed, nothing changed.
int auth_configure(const char *pw);

void api_setup(httpreq *rq, session *s);
void api_login(httpreq *rq, session *s);
void api_password(httpreq *rq, session *s);
