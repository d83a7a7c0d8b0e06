/*
 * Every function writes into a caller-sized buffer and cuts rather than overflows; most report
 * through their return value whether anything was lost, so callers can reject cut input.
 */
#include "text.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

int svk_copy(char *dst, size_t size, const char *src) {
    if (size == 0) return 0;
    size_t n = strlen(src);
    // With size 4, "abcd" has n 4, is cut to "abc" and returns 0.
    int whole = n < size;
    if (!whole) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = 0;
    return whole;
}

int svk_fmt(char *dst, size_t size, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(dst, size, fmt, ap);
    va_end(ap);
    // vsnprintf gives the length it would have written, so a value at or above size means the text
    // was cut; a negative value is an encoding error.
    return n >= 0 && (size_t)n < size;
}

void hexs(const uint8_t *in, size_t n, char *out) {
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 15];
    }
    out[2 * n] = 0;
}

int unhex(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int unhex_bytes(const char *s, unsigned char *out, int n) {
    for (int i = 0; i < n; i++) {
        // A NUL fails here or as lo, so reading stops at the string's end and never passes it.
        int hi = unhex((unsigned char)s[2 * i]);
        if (hi < 0) return 0;
        int lo = unhex((unsigned char)s[2 * i + 1]);
        if (lo < 0) return 0;
        out[i] = (unsigned char)(hi << 4 | lo);
    }
    return 1;
}

int ct_eq(const void *a, const void *b, size_t n) {
    const volatile uint8_t *x = (const volatile uint8_t *)a;
    const volatile uint8_t *y = (const volatile uint8_t *)b;
    uint8_t acc = 0;
    // The differences are OR-ed together with no early exit; volatile keeps the compiler from
    // adding one. With n 0 the result is 1.
    for (size_t i = 0; i < n; i++) acc |= (uint8_t)(x[i] ^ y[i]);
    return acc == 0;
}

void json_escape(char *out, size_t len, const char *in) {
    if (len == 0) return;
    size_t o = 0;
    for (const unsigned char *s = (const unsigned char *)in; *s && o + 7 < len; s++) {
        if (*s == '"' || *s == '\\') {
            out[o++] = '\\';
            out[o++] = (char)*s;
        } else if (*s < 0x20) {
            snprintf(out + o, len - o, "\\u%04x", *s);
            o += 6;
        } else {
            out[o++] = (char)*s;
        }
    }
    out[o] = 0;
}

int get_val(const char *src, const char *key, char *out, size_t outsz) {
    if (!src || !key) return 0;
    size_t klen = strlen(key);
    // Only where a pair starts: a key that merely ends a longer field name ("rename" for
    // "name") would let one field stand in for another.
    const char *p = src;
    const char *val = nullptr;
    for (;;) {
        // The key must be followed directly by "=", so "name" does not match "names=x".
        if (strncmp(p, key, klen) == 0 && p[klen] == '=') {
            val = p + klen + 1;
            break;
        }
        p = strchr(p, '&');
        if (!p) return 0;
        p++;
    }
    // With outsz 0 only whether the key is present is reported.
    if (outsz == 0) return 1;
    size_t o = 0;
    for (const char *s = val; *s && *s != '&' && *s != '\r' && *s != '\n' && o + 1 < outsz; s++) {
        if (*s == '+') {
            out[o++] = ' ';
        } else if (*s == '%' && unhex((unsigned char)s[1]) >= 0 &&
                   unhex((unsigned char)s[2]) >= 0) {
            // Only a "%" followed by two hex digits is decoded; "%4z" stays as written.
            out[o++] = (char)(unhex((unsigned char)s[1]) * 16 + unhex((unsigned char)s[2]));
            s += 2;
        } else {
            out[o++] = *s;
        }
    }
    out[o] = 0;
    return 1;
}

int query_val(const char *url, const char *key, char *out, size_t outsz) {
    const char *q = strchr(url, '?');
    if (!q) return 0;
    return get_val(q + 1, key, out, outsz);
}

const char *ip4_str(uint32_t ip, char out[16]) {
    snprintf(out, 16, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    return out;
}

int text_piece(const char *text, long len, long *pos, char *out, size_t size) {
    if (*pos >= len || size < 2) return 0;
    size_t n = 0;
    // A line longer than size-1 bytes comes back in several pieces, only the last ending in the
    // newline.
    while (*pos < len && n < size - 1) {
        char c = text[(*pos)++];
        out[n++] = c;
        if (c == '\n') break;
    }
    out[n] = 0;
    return 1;
}
