// The auth file reader over arbitrary file contents: whatever it accepts must be a count of at
// least 1000 with a salt and a hash, and it must never read outside its line buffer.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // A private copy, so a read past the end is caught by the sanitizer.
    char *copy = (char *)malloc(size);
    memcpy(copy, data, size);
    FILE *f = fmemopen(copy, size, "r");
    if (f) {
        unsigned long iter = 0;
        uint8_t salt[16], hash[32];
        if (auth_read(f, &iter, salt, hash) && iter < AUTH_ITER_MIN) abort();
        fclose(f);
    }
    free(copy);
    return 0;
}
