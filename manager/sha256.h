// SHA-256, HMAC-SHA-256 and PBKDF2-HMAC-SHA-256 (first 32-byte block), one-shot.
#pragma once
#include <stddef.h>
#include <stdint.h>

void sha256(const void *data, size_t len, uint8_t out[32]);
void hmac_sha256(const void *key, size_t keylen, const void *msg, size_t msglen, uint8_t out[32]);
void pbkdf2_hmac_sha256(const char *pass, size_t passlen, const uint8_t *salt, size_t saltlen,
                        unsigned long iterations, uint8_t out[32]);
