// SHA-256 (one-shot or in pieces), HMAC-SHA-256 and PBKDF2-HMAC-SHA-256 (first 32-byte block).
#pragma once
#include <stddef.h>
#include <stdint.h>

void sha256(const void *data, size_t len, uint8_t out[32]);

// The same hash over data that arrives in pieces (a program file read a block at a time).
struct sha256_ctx {
    uint32_t st[8];
    uint8_t buf[64];
    size_t have;
    uint64_t total;
};
void sha256_init(sha256_ctx *c);
void sha256_update(sha256_ctx *c, const void *data, size_t len);
void sha256_final(sha256_ctx *c, uint8_t out[32]);
void hmac_sha256(const void *key, size_t keylen, const void *msg, size_t msglen, uint8_t out[32]);
void pbkdf2_hmac_sha256(const char *pass, size_t passlen, const uint8_t *salt, size_t saltlen,
                        unsigned long iterations, uint8_t out[32]);
