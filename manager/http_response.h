// Writing answers, and the text helpers every route shares.
#pragma once
#include <stddef.h>
#include "http_request.h"

void send_all(int fd, const void *buf, size_t len);
void send_resp_extra(int fd, int code, const char *ctype, const void *body, long blen,
                     const char *extra);
void send_resp(int fd, int code, const char *ctype, const void *body, long blen);
void send_text(int fd, int code, const char *text);
void send_json(int fd, int code, const char *json);
// 400 {"error":"<text escaped>"}
void send_err(int fd, const char *text);
// 200 {"ok":true}
void send_ok(int fd);

// Value of key in a query or form text: 1 and out filled (URL-decoded, cut to outsz-1), or 0
// with out untouched. The key counts only where it starts a pair.
int get_val(const char *src, const char *key, char *out, size_t outsz);
int get_query(const httpreq *rq, const char *key, char *out, size_t outsz);
void json_escape(char *out, size_t len, const char *in);

// Value of one hex digit, or -1.
int unhex(int c);
// n bytes from 2n hex digits of either case: 1, or 0 when any of them is not a hex digit
// (a NUL ends the text early and so fails too).
int unhex_bytes(const char *s, unsigned char *out, int n);
