// Reading the auth file's lines. Apart from the start-up load it serves the fuzzer, so it needs
// nothing beyond the hex digit reader.
#include <string.h>

#include "auth.h"
#include "text.h"

static unsigned long parse_dec(const char *s) {
    unsigned long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        unsigned long d = (unsigned long)(*s - '0');
        if (v > (~0UL - d) / 10) return ~0UL;  // saturate rather than wrap to a small count
        v = v * 10 + d;
    }
    return v;
}

int auth_read(FILE *f, unsigned long *iter, uint8_t salt[16], uint8_t hash[32]) {
    char line[256];
    unsigned long it = 0;
    int have_salt = 0, have_hash = 0;
    uint8_t tmp[32];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "iter=", 5) == 0) {
            it = parse_dec(line + 5);
        } else if (strncmp(line, "salt=", 5) == 0) {
            if (unhex_bytes(line + 5, tmp, 16)) {
                memcpy(salt, tmp, 16);
                have_salt = 1;
            }
        } else if (strncmp(line, "hash=", 5) == 0) {
            if (unhex_bytes(line + 5, tmp, 32)) {
                memcpy(hash, tmp, 32);
                have_hash = 1;
            }
        }
    }
    if (!have_salt || !have_hash || it < AUTH_ITER_MIN) return 0;
    *iter = it;
    return 1;
}
