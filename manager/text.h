// Text helpers every floor shares: bounded copy and format, hex both ways, constant-time
// comparison, JSON escaping, form and query decoding, IPv4 formatting. Pure functions on
// caller buffers; nothing here knows a request, a file or a clock.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Bounded copy: always NUL-terminates, returns 1 when the whole of src fitted.
int svk_copy(char *dst, size_t size, const char *src);
// Bounded formatter: always NUL-terminates, returns 1 when the whole text fitted.
int svk_fmt(char *dst, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Lower-case hex of n bytes into out (2n+1 bytes, NUL-terminated).
void hexs(const uint8_t *in, size_t n, char *out);
// Value of one hex digit, or -1.
int unhex(int c);
// n bytes from 2n hex digits of either case: 1, or 0 when any of them is not a hex digit
// (a NUL ends the text early and so fails too).
int unhex_bytes(const char *s, unsigned char *out, int n);

// 1 when the n bytes are equal; the running time does not depend on where they differ.
int ct_eq(const void *a, const void *b, size_t n);

void json_escape(char *out, size_t len, const char *in);

// Value of key in a query or form text: 1 and out filled (URL-decoded, cut to outsz-1), or 0
// with out untouched. The key counts only where it starts a pair.
int get_val(const char *src, const char *key, char *out, size_t outsz);
// get_val on what follows the first "?" of a URL; 0 when there is none.
int query_val(const char *url, const char *key, char *out, size_t outsz);

// The next line of a text held in memory, as fgets gives it from a file: up to size-1 bytes,
// through the first newline, NUL-terminated; *pos moves past it. 0 at the end of the text.
int text_piece(const char *text, long len, long *pos, char *out, size_t size);

// "a.b.c.d" of an address in host byte order; out must hold 16 bytes. Returns out.
const char *ip4_str(uint32_t ip, char out[16]);
