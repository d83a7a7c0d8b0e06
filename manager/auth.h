// The panel password: the auth file, the password policy, checking and changing it.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "svk_durable.h"

#define AUTH_ITER_NEW 50000UL
#define AUTH_ITER_MIN 1000UL

extern int g_have_auth;
// The auth file is on the card but is not a valid one (torn by a power cut, edited, unreadable):
// setup stays closed, as the password it held may still be the owner's, and only deleting the
// file from the card reopens it.
extern int g_auth_damaged;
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
// The JSON error body that setup and login answer while the auth file is damaged.
void auth_damaged_json(char *out, size_t len);

int pw_policy_ok(const char *pw);
int auth_pw_ok(const char *pw);
// DUR_OK stored and active; DUR_UNCONFIRMED active but its durability unconfirmed;
// DUR_FAILED nothing changed.
dur_outcome auth_configure(const char *pw);
