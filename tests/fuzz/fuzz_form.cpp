// The form and query decoder, and the JSON escaper behind every error answer.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "text.h"

static void check(bool ok) {
    if (!ok) abort();
}

// Where a pair starts with key followed by "=": at the start of the text or after "&".
static bool pair_present(const std::string &src, const std::string &key) {
    std::string pat = key + "=";
    for (size_t p = 0; p <= src.size(); p++) {
        if ((p == 0 || src[p - 1] == '&') && src.compare(p, pat.size(), pat) == 0) return true;
    }
    return false;
}

static void check_escaped(const char *out, size_t len) {
    size_t n = strlen(out);
    check(n < len);
    for (size_t i = 0; i < n; i++) {
        unsigned char c = (unsigned char)out[i];
        check(c >= 0x20);
        if (c == '\\') {
            check(i + 1 < n);
            if (out[i + 1] == 'u') {
                check(i + 5 < n);
                i += 5;
            } else {
                check(out[i + 1] == '"' || out[i + 1] == '\\');
                i++;
            }
        } else {
            check(c != '"');
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    size_t outsz = data[0] % 64 + 1;
    std::string rest((const char *)data + 1, size - 1);
    std::string key = "name", src = rest;
    size_t nul = rest.find('\0');
    if (nul != std::string::npos) {
        key = rest.substr(0, nul);
        src = rest.substr(nul + 1);
        src = src.substr(0, strlen(src.c_str()));
    }

    // Exactly outsz bytes, so that any overrun is caught.
    char *out = (char *)malloc(outsz);
    memset(out, 'U', outsz);
    int found = get_val(src.c_str(), key.c_str(), out, outsz);
    check(found == (pair_present(src, key) ? 1 : 0));
    if (found) {
        check(memchr(out, 0, outsz) != nullptr);
        // The escape buffer may be larger or smaller than what it escapes.
        for (size_t len : {(size_t)1, (size_t)8, outsz, (size_t)96, (size_t)160}) {
            char *esc = (char *)malloc(len);
            json_escape(esc, len, out);
            check_escaped(esc, len);
            free(esc);
        }
    } else {
        for (size_t i = 0; i < outsz; i++) check(out[i] == 'U');
    }
    free(out);

    char esc[160];
    json_escape(esc, sizeof esc, src.c_str());
    check_escaped(esc, sizeof esc);
    return 0;
}
